/* The physical floor of status: what it cannot do without. It reads standard input to the end,
   reads the store, takes and releases a shared lock on the store's lock file, reads the provider
   status file and writes one line.

   usage: status-floor STORE LOCK-FILE STATUS-FILE   (a file that is missing is skipped) */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

/* The whole file into one buffer of its size, as a reader that parses it must hold it. */
static void readWhole(const char* path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info;
    if (fstat(fd, &info) == 0 && info.st_size > 0) {
        char* bytes = malloc((size_t)info.st_size);
        if (bytes) {
            size_t have = 0;
            ssize_t got;
            while (have < (size_t)info.st_size && (got = read(fd, bytes + have, (size_t)info.st_size - have)) > 0)
                have += (size_t)got;
            free(bytes);
        }
    }
    close(fd);
}

int main(int argc, char** argv)
{
    if (argc != 4) return 2;
    char buffer[4096];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    readWhole(argv[1]);
    int lock = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (lock >= 0) {
        flock(lock, LOCK_SH);
        flock(lock, LOCK_UN);
        close(lock);
    }
    readWhole(argv[3]);
    static const char line[] = "{\"ok\":true}\n";
    return write(1, line, sizeof line - 1) == (ssize_t)(sizeof line - 1) ? 0 : 1;
}
