/* The lowest floor for start-up: a static C program that reads its standard input to the end and
   writes one line, as the bridge does. */
#include <unistd.h>

int main(void)
{
    char buffer[4096];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    static const char line[] = "{\"ok\":true}\n";
    return write(1, line, sizeof line - 1) == (ssize_t)(sizeof line - 1) ? 0 : 1;
}
