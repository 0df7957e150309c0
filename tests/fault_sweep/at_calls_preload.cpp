// The calls relative to a directory descriptor, which libfiu's POSIX preload does not wrap, as
// failure points of their own (openat2 fails as openat does): the simulated system reaches
// everything below its root through them. Each failure sets errno to the point's failinfo (EIO
// when none is given).
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// libfiu is loaded by its run-time preload; without it, nothing fails.
int (*fiuFail)(const char*) = nullptr;
void* (*fiuFailinfo)() = nullptr;
thread_local bool inside = false;

template <class Function>
Function real(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// True when the point fails now; errno is set then.
bool failsNow(const char* point)
{
    if (inside) return false;
    inside = true;
    if (!fiuFail) {
        fiuFail = reinterpret_cast<int (*)(const char*)>(::dlsym(RTLD_DEFAULT, "fiu_fail"));
        fiuFailinfo = reinterpret_cast<void* (*)()>(::dlsym(RTLD_DEFAULT, "fiu_failinfo"));
    }
    bool fails = fiuFail && fiuFail(point) != 0;
    if (fails) {
        auto info = reinterpret_cast<std::intptr_t>(fiuFailinfo ? fiuFailinfo() : nullptr);
        errno = info ? static_cast<int>(info) : EIO;
    }
    inside = false;
    return fails;
}

}  // namespace

extern "C" {

int openat(int directory, const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    if (failsNow("posix/io/oc/openat")) return -1;
    static auto next = real<int (*)(int, const char*, int, ...)>("openat");
    return next(directory, path, flags, mode);
}

// The same function by its large-file name.
int openat64(int directory, const char* path, int flags, ...) __attribute__((alias("openat")));

// openat2 has no function of its own in the C library: it is reached through syscall(), whose
// arguments are passed on as the six words the kernel takes at most.
long syscall(long number, ...)
{
    va_list arguments;
    va_start(arguments, number);
    long words[6];
    for (long& word : words) word = va_arg(arguments, long);
    va_end(arguments);
    if (number == SYS_openat2 && failsNow("posix/io/oc/openat")) return -1;
    static auto next = real<long (*)(long, ...)>("syscall");
    return next(number, words[0], words[1], words[2], words[3], words[4], words[5]);
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to)
{
    if (failsNow("posix/io/dir/renameat")) return -1;
    static auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
    return next(fromDirectory, from, toDirectory, to);
}

int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to, unsigned flags)
{
    if (failsNow("posix/io/dir/renameat")) return -1;
    static auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return next(fromDirectory, from, toDirectory, to, flags);
}

int mkdirat(int directory, const char* path, mode_t mode)
{
    if (failsNow("posix/io/dir/mkdirat")) return -1;
    static auto next = real<int (*)(int, const char*, mode_t)>("mkdirat");
    return next(directory, path, mode);
}

int unlinkat(int directory, const char* path, int flags)
{
    if (failsNow("posix/io/dir/unlinkat")) return -1;
    static auto next = real<int (*)(int, const char*, int)>("unlinkat");
    return next(directory, path, flags);
}

}  // extern "C"
