/* The floor of read-log: a static C program that reads standard input to the end, then reads a
   file and writes it to standard output.

   usage: copy-floor FILE */
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    static char buffer[1 << 17];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t written = 0, step; written < got; written += step)
            if ((step = write(1, buffer + written, (size_t)(got - written))) <= 0) return 1;
    }
    return got == 0 ? 0 : 1;
}
