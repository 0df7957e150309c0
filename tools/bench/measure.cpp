// Times whole processes from outside: wall time from start to reaping, and the peak resident
// memory the kernel accounts to the finished child. The commands run in turn, A B C A B C, so the
// ratio of each pair stays meaningful while the machine's speed drifts.
//
// usage: measure RUNS INPUT-FILE -- [NAME=VALUE...] A... [--vs [NAME=VALUE...] B...]...
// The NAME=VALUE words before a command are added to its environment. Prints one line per command:
// median, min and max wall milliseconds and median peak KiB, then for each command after the first
// the median of the run-by-run ratios A/that command.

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

struct Command {
    std::vector<std::string> environment;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

struct Sample {
    double milliseconds;
    long peakKiB;
};

Sample runOnce(const Command& command, const char* input)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto started = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, command.argv[0], &actions, nullptr, command.argv.data(),
                    const_cast<char**>(command.envp.data())) != 0) {
        std::fprintf(stderr, "measure: cannot start %s\n", command.argv[0]);
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    auto ended = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // A failing command measures its failure, not the work.
        std::fprintf(stderr, "measure: %s did not succeed\n", command.argv[0]);
        std::exit(1);
    }
    return {std::chrono::duration<double, std::milli>(ended - started).count(), usage.ru_maxrss};
}

template <class T>
T median(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void report(char label, const std::vector<Sample>& samples)
{
    std::vector<double> times;
    std::vector<long> peaks;
    for (const auto& sample : samples) {
        times.push_back(sample.milliseconds);
        peaks.push_back(sample.peakKiB);
    }
    std::printf("%c median_ms=%.3f min_ms=%.3f max_ms=%.3f peak_kib=%ld\n", label, median(times),
                *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()),
                median(peaks));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5 || std::string(argv[3]) != "--") {
        std::fprintf(stderr, "usage: measure RUNS INPUT-FILE -- A... [--vs B...]...\n");
        return 2;
    }
    int runs = std::atoi(argv[1]);
    const char* input = argv[2];
    std::vector<Command> commands(1);
    for (int i = 4; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--vs") {
            commands.emplace_back();
            continue;
        }
        Command& command = commands.back();
        if (command.argv.empty() && word.find('=') != std::string::npos && word[0] != '/')
            command.environment.push_back(word);
        else
            command.argv.push_back(argv[i]);
    }
    if (runs < 1 || commands.size() > 26) {
        std::fprintf(stderr, "measure: RUNS must be at least 1, and at most 26 commands\n");
        return 2;
    }
    for (auto& command : commands) {
        if (command.argv.empty()) {
            std::fprintf(stderr, "measure: empty command\n");
            return 2;
        }
        command.argv.push_back(nullptr);
        // The given variables first: the first of a name is the one a program sees.
        for (auto& entry : command.environment) command.envp.push_back(entry.data());
        for (char** entry = environ; *entry; ++entry) command.envp.push_back(*entry);
        command.envp.push_back(nullptr);
    }
    // One warm-up run each, so the page cache holds every program.
    for (const auto& command : commands) runOnce(command, input);
    std::vector<std::vector<Sample>> samples(commands.size());
    std::vector<std::vector<double>> ratios(commands.size());
    for (int i = 0; i < runs; ++i) {
        for (size_t c = 0; c < commands.size(); ++c) samples[c].push_back(runOnce(commands[c], input));
        for (size_t c = 1; c < commands.size(); ++c)
            ratios[c].push_back(samples[0].back().milliseconds / samples[c].back().milliseconds);
    }
    for (size_t c = 0; c < commands.size(); ++c) report(static_cast<char>('A' + c), samples[c]);
    for (size_t c = 1; c < commands.size(); ++c)
        std::printf("ratio %c median=%.3f min=%.3f max=%.3f\n", static_cast<char>('A' + c), median(ratios[c]),
                    *std::min_element(ratios[c].begin(), ratios[c].end()),
                    *std::max_element(ratios[c].begin(), ratios[c].end()));
}
