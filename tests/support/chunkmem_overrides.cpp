// SPDX-License-Identifier: MIT
// The C library overrides that route /dev/chunkmem to the program's fake
// device.  See chunkmem_overrides.h.
#include "chunkmem_overrides.h"

#include <dlfcn.h>
#include <fcntl.h>

#include <cstdarg>
#include <cstring>

namespace dispmw::test::chunkmem {
namespace {

// The next definition of `name` after this program's own: the C library's
// (or a sanitizer's in front of it).
template <typename Fn>
Fn next_definition(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// A name this C library lacks falls back on the plain function: open64 on
// open, __ioctl_time64 (only 32-bit C libraries with 64-bit time have it) on
// ioctl; __open_2 and __open64_2 stay null and the overrides fall back on
// open and open64 at the call.
template <typename Fn>
Fn or_else(Fn fn, Fn fallback)
{
    return fn != nullptr ? fn : fallback;
}

CLibrary resolve()
{
    CLibrary c{};
    c.open = next_definition<decltype(c.open)>("open");
    c.open64 = or_else(next_definition<decltype(c.open64)>("open64"), c.open);
    c.open_2 = next_definition<decltype(c.open_2)>("__open_2");
    c.open64_2 = next_definition<decltype(c.open64_2)>("__open64_2");
    c.ioctl = next_definition<decltype(c.ioctl)>("ioctl");
    c.ioctl_time64 = or_else(next_definition<decltype(c.ioctl_time64)>("__ioctl_time64"), c.ioctl);
    c.close = next_definition<decltype(c.close)>("close");
    return c;
}

[[maybe_unused]] const CLibrary &resolved_before_main = c_library();

bool is_device(const char *path)
{
    return path != nullptr && std::strcmp(path, "/dev/chunkmem") == 0;
}

bool takes_mode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

} // namespace

const CLibrary &c_library()
{
    static const CLibrary c = resolve();
    return c;
}

// The overrides.  Their C++ names are our own and their symbol names are
// given by asm labels, so they stay these exact symbols whatever the C
// library's headers redirect (large-file or 64-bit-time builds, fortified
// open).
extern "C" {
int override_open(const char *path, int flags, ...) __asm__("open");
int override_open64(const char *path, int flags, ...) __asm__("open64");
int override_open_2(const char *path, int flags) __asm__("__open_2");
int override_open64_2(const char *path, int flags) __asm__("__open64_2");
int override_ioctl(int fd, unsigned long request, ...) __asm__("ioctl");
int override_ioctl_time64(int fd, unsigned long request, ...) __asm__("__ioctl_time64");
int override_close(int fd) __asm__("close");
}

int override_open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const unsigned mode = takes_mode(flags) ? va_arg(ap, unsigned) : 0u;
    va_end(ap);
    return is_device(path) ? device_open(flags) : c_library().open(path, flags, mode);
}

int override_open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const unsigned mode = takes_mode(flags) ? va_arg(ap, unsigned) : 0u;
    va_end(ap);
    return is_device(path) ? device_open(flags) : c_library().open64(path, flags, mode);
}

int override_open_2(const char *path, int flags)
{
    if (is_device(path))
        return device_open(flags);
    const CLibrary &c = c_library();
    return c.open_2 != nullptr ? c.open_2(path, flags) : c.open(path, flags);
}

int override_open64_2(const char *path, int flags)
{
    if (is_device(path))
        return device_open(flags);
    const CLibrary &c = c_library();
    return c.open64_2 != nullptr ? c.open64_2(path, flags) : c.open64(path, flags);
}

int override_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return claims_fd(fd) ? device_ioctl(fd, request, arg) : c_library().ioctl(fd, request, arg);
}

int override_ioctl_time64(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return claims_fd(fd) ? device_ioctl(fd, request, arg) : c_library().ioctl_time64(fd, request, arg);
}

int override_close(int fd)
{
    return claims_fd(fd) ? device_close(fd) : c_library().close(fd);
}

} // namespace dispmw::test::chunkmem
