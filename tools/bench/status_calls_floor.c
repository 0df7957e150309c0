/* The system calls of status and nothing else, linked as the bridge is (static and
   position-independent, so it is relocated at start-up as the bridge is): no parsing, no choices,
   a fixed line. It keeps a secret out of a core file, reads standard input, walks to the root from
   "/" checking each directory on its own descriptor, opens the root and looks for its mark, reads
   the store, and reads the tunnel state and the provider status file below the root's
   descriptor with every link refused. With no root it stops where the walk finds nothing, as
   status does. A program that does what status must do makes at least these calls, in this form.

   usage: status-calls-floor ROOT STATUS-FILE   (STATUS-FILE relative to ROOT; ROOT absolute) */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static int openBeneath(int directory, const char* relative)
{
    struct open_how how = {
        .flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC,
        .resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH,
    };
    return (int)syscall(SYS_openat2, directory, relative, &how, sizeof how);
}

/* The whole file into one buffer of its size, as a reader that parses it must hold it. */
static void readWhole(int fd)
{
    struct stat info;
    if (fd < 0) return;
    if (fstatat(fd, "", &info, AT_EMPTY_PATH) == 0 && info.st_size >= 0) {
        char* bytes = malloc((size_t)info.st_size + 1);
        if (bytes) {
            /* A regular file's short read is its end. */
            if (read(fd, bytes, (size_t)info.st_size + 1) < 0) bytes[0] = 0;
            free(bytes);
        }
    }
    close(fd);
}

static int answer(void)
{
    static const char line[] = "{\"command\":\"status\",\"ok\":true,\"result\":{\"enabled\":false,\"installed\":false,"
                               "\"status\":\"disconnected\",\"statusCode\":1},\"stage\":\"load-all-preferences\"}\n";
    return write(1, line, sizeof line - 1) == (ssize_t)(sizeof line - 1) ? 0 : 1;
}

int main(int argc, char** argv)
{
    if (argc != 3 || argv[1][0] != '/') return 2;
    signal(SIGPIPE, SIG_IGN);
    const struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    char buffer[4096];
    while (read(0, buffer, sizeof buffer) > 0) {
    }

    struct stat info;
    if (stat("/", &info) != 0) return 1;
    char* path = strdup(argv[1]);
    if (!path) return 1;
    /* Every ancestor as a path-only descriptor, checked on it; the root itself opened for reading. */
    int directory = -1;
    for (char* name = path + 1; *name;) {
        char* slash = strchr(name, '/');
        if (slash) *slash = '\0';
        const int last = !slash || slash[1] == '\0';
        const int flags = O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY | (last ? O_RDONLY : O_PATH);
        int next = directory < 0 ? openat(AT_FDCWD, name - 1, flags) : openat(directory, name, flags);
        if (next < 0) return answer();
        fstatat(next, "", &info, AT_EMPTY_PATH);
        if (directory >= 0) close(directory);
        directory = next;
        if (last) break;
        name = slash + 1;
    }
    if (directory < 0) return 2;
    faccessat(directory, ".netext-sim", F_OK, AT_SYMLINK_NOFOLLOW);
    readWhole(openat(directory, "preferences.json", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    readWhole(openBeneath(directory, "tunnel.json"));
    readWhole(openBeneath(directory, argv[2]));
    free(path);
    return answer();
}
