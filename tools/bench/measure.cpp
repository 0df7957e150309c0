// Times whole processes from outside: wall time from start to reaping, and the peak resident
// memory the kernel accounts to the finished child. Commands A and B run in turn, A B A B, so the
// ratio of each pair stays meaningful while the machine's speed drifts.
//
// usage: measure RUNS INPUT-FILE -- A... [--vs B...]
// prints one line per command: median, min and max wall milliseconds and median peak KiB, then the
// median of the pairwise ratios A/B.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Sample {
    double milliseconds;
    long peakKiB;
};

Sample runOnce(const std::vector<char*>& command, const char* input)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto started = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, command[0], &actions, nullptr, command.data(), environ) != 0) {
        std::fprintf(stderr, "measure: cannot start %s\n", command[0]);
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    auto ended = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    return {std::chrono::duration<double, std::milli>(ended - started).count(), usage.ru_maxrss};
}

template <class T>
T median(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void report(const char* label, const std::vector<Sample>& samples)
{
    std::vector<double> times;
    std::vector<long> peaks;
    for (const auto& sample : samples) {
        times.push_back(sample.milliseconds);
        peaks.push_back(sample.peakKiB);
    }
    std::printf("%s median_ms=%.3f min_ms=%.3f max_ms=%.3f peak_kib=%ld\n", label, median(times),
                *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()),
                median(peaks));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5 || std::string(argv[3]) != "--") {
        std::fprintf(stderr, "usage: measure RUNS INPUT-FILE -- A... [--vs B...]\n");
        return 2;
    }
    int runs = std::atoi(argv[1]);
    const char* input = argv[2];
    std::vector<char*> a, b;
    std::vector<char*>* current = &a;
    for (int i = 4; i < argc; ++i) {
        if (std::string(argv[i]) == "--vs") {
            current = &b;
            continue;
        }
        current->push_back(argv[i]);
    }
    a.push_back(nullptr);
    if (!b.empty()) b.push_back(nullptr);
    runOnce(a, input);
    if (!b.empty()) runOnce(b, input);
    std::vector<Sample> samplesA, samplesB;
    std::vector<double> ratios;
    for (int i = 0; i < runs; ++i) {
        samplesA.push_back(runOnce(a, input));
        if (!b.empty()) {
            samplesB.push_back(runOnce(b, input));
            ratios.push_back(samplesA.back().milliseconds / samplesB.back().milliseconds);
        }
    }
    report("A", samplesA);
    if (!b.empty()) {
        report("B", samplesB);
        std::printf("ratio median=%.3f min=%.3f max=%.3f\n", median(ratios),
                    *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    }
}
