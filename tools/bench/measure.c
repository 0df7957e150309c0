/* Times whole processes from outside: wall time from posix_spawn to reaping, and the peak resident
   memory the kernel accounts to the finished child. Every round runs each command once, in an order
   shuffled anew, so that neither a command's place in the round nor the machine's drift favours
   one; each ratio is taken within a round, and reported by its median and quartiles.

   usage: measure [--in-order] ROUNDS INPUT-FILE -- [NAME=VALUE...] A... [--vs [NAME=VALUE...] B...]...

   The NAME=VALUE words before a command are added to its environment; each command reads
   INPUT-FILE as its standard input. --in-order keeps the order as given, for commands that must
   follow one another (a start after a stop). Prints the load average, then one line per command:
   median, quartiles, minimum and maximum wall milliseconds and the median peak KiB; then for each
   command after the first the median and quartiles of the per-round ratios A / that command.
   Static and small, so that a child inherits little peak memory from it before its exec. */

#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { maximumCommands = 26 };

struct Command {
    char** argv;
    char** envp;
};

static double nowMilliseconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6;
}

static void runOnce(const struct Command* command, const char* input, double* milliseconds, long* peakKiB)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const double started = nowMilliseconds();
    pid_t pid;
    if (posix_spawn(&pid, command->argv[0], &actions, NULL, command->argv, command->envp) != 0) {
        fprintf(stderr, "measure: cannot start %s\n", command->argv[0]);
        exit(1);
    }
    int status = 0;
    struct rusage usage;
    memset(&usage, 0, sizeof usage);
    if (wait4(pid, &status, 0, &usage) != pid) {
        fprintf(stderr, "measure: cannot wait for %s\n", command->argv[0]);
        exit(1);
    }
    const double ended = nowMilliseconds();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        /* A failing command measures its failure, not the work. */
        fprintf(stderr, "measure: %s did not succeed\n", command->argv[0]);
        exit(1);
    }
    *milliseconds = ended - started;
    *peakKiB = usage.ru_maxrss;
}

static int compareDoubles(const void* a, const void* b)
{
    const double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

/* The value at fraction `at` of the sorted values, between the two nearest ranks. */
static double quantile(const double* sorted, int count, double at)
{
    const double position = at * (count - 1);
    const int below = (int)position;
    if (below + 1 >= count) return sorted[count - 1];
    return sorted[below] + (position - below) * (sorted[below + 1] - sorted[below]);
}

static void summarise(double* values, int count, double* median, double* p25, double* p75)
{
    qsort(values, (size_t)count, sizeof *values, compareDoubles);
    *median = quantile(values, count, 0.5);
    *p25 = quantile(values, count, 0.25);
    *p75 = quantile(values, count, 0.75);
}

static uint64_t randomState;

static uint64_t nextRandom(void)
{
    randomState ^= randomState << 13;
    randomState ^= randomState >> 7;
    randomState ^= randomState << 17;
    return randomState;
}

static void printLoad(void)
{
    double load[3];
    if (getloadavg(load, 3) == 3) printf("load %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

static void* allocate(size_t size)
{
    void* memory = calloc(size, 1);
    if (!memory) {
        fprintf(stderr, "measure: out of memory\n");
        exit(1);
    }
    return memory;
}

int main(int argc, char** argv)
{
    int first = 1;
    int inOrder = 0;
    if (argc > 1 && strcmp(argv[1], "--in-order") == 0) {
        inOrder = 1;
        first = 2;
    }
    if (argc - first < 4 || strcmp(argv[first + 2], "--") != 0) {
        fprintf(stderr, "usage: measure [--in-order] ROUNDS INPUT-FILE -- A... [--vs B...]...\n");
        return 2;
    }
    const int rounds = atoi(argv[first]);
    const char* input = argv[first + 1];
    size_t environmentSize = 0;
    while (environ[environmentSize]) ++environmentSize;

    struct Command commands[maximumCommands];
    int count = 0;
    for (int i = first + 3; i < argc;) {
        if (count == maximumCommands) {
            fprintf(stderr, "measure: at most %d commands\n", maximumCommands);
            return 2;
        }
        int end = i;
        while (end < argc && strcmp(argv[end], "--vs") != 0) ++end;
        int assignments = 0;
        while (i + assignments < end && argv[i + assignments][0] != '/' && strchr(argv[i + assignments], '='))
            ++assignments;
        if (end - i - assignments < 1) {
            fprintf(stderr, "measure: empty command\n");
            return 2;
        }
        struct Command* command = &commands[count++];
        command->argv = allocate(sizeof(char*) * (size_t)(end - i - assignments + 1));
        memcpy(command->argv, argv + i + assignments, sizeof(char*) * (size_t)(end - i - assignments));
        /* The given variables first: the first of a name is the one a program sees. */
        command->envp = allocate(sizeof(char*) * ((size_t)assignments + environmentSize + 1));
        memcpy(command->envp, argv + i, sizeof(char*) * (size_t)assignments);
        memcpy(command->envp + assignments, environ, sizeof(char*) * environmentSize);
        i = end + 1;
    }
    if (rounds < 1 || count < 1) {
        fprintf(stderr, "measure: ROUNDS must be at least 1, with at least one command\n");
        return 2;
    }

    double* times = allocate(sizeof(double) * (size_t)(rounds * count));
    double* peaks = allocate(sizeof(double) * (size_t)(rounds * count));
    randomState = (((uint64_t)time(NULL) * 2654435761u) ^ ((uint64_t)getpid() << 32)) | 1;
    printLoad();
    /* One warm-up run each, so the page cache holds every program. */
    for (int c = 0; c < count; ++c) {
        double milliseconds;
        long peak;
        runOnce(&commands[c], input, &milliseconds, &peak);
    }
    int order[maximumCommands];
    for (int round = 0; round < rounds; ++round) {
        for (int c = 0; c < count; ++c) order[c] = c;
        for (int c = count - 1; c > 0 && !inOrder; --c) {
            const int other = (int)(nextRandom() % (uint64_t)(c + 1));
            const int kept = order[c];
            order[c] = order[other];
            order[other] = kept;
        }
        for (int step = 0; step < count; ++step) {
            const int c = order[step];
            long peak;
            runOnce(&commands[c], input, &times[c * rounds + round], &peak);
            peaks[c * rounds + round] = (double)peak;
        }
    }

    double* ratios = allocate(sizeof(double) * (size_t)rounds);
    for (int c = 1; c < count; ++c) {
        for (int round = 0; round < rounds; ++round) ratios[round] = times[round] / times[c * rounds + round];
        double median, p25, p75;
        summarise(ratios, rounds, &median, &p25, &p75);
        printf("ratio %c median=%.3f p25=%.3f p75=%.3f\n", 'A' + c, median, p25, p75);
    }
    for (int c = 0; c < count; ++c) {
        double* own = &times[c * rounds];
        double median, p25, p75, peak, peak25, peak75;
        summarise(own, rounds, &median, &p25, &p75);
        summarise(&peaks[c * rounds], rounds, &peak, &peak25, &peak75);
        printf("%c median_ms=%.3f p25_ms=%.3f p75_ms=%.3f min_ms=%.3f max_ms=%.3f peak_kib=%.0f\n", 'A' + c, median,
               p25, p75, own[0], own[rounds - 1], peak);
    }
    printLoad();
    return 0;
}
