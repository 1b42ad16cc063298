// SPDX-License-Identifier: MIT
// The C library overrides that route /dev/chunkmem to a fake device.
//
// chunkmem_overrides.cpp defines open (and the names the C library may route
// it through: open64, __open_2, __open64_2), ioctl (and __ioctl_time64) and
// close in the test program itself.  The program exports them, so they take
// over the display library's calls.  A call on the path "/dev/chunkmem", or
// on a descriptor the device claims, goes to the device; every other call
// goes on to the C library.
//
// The device is the program's choice: each program links exactly one fake
// that defines the four functions below (tests/support/fake_chunkmem.cpp,
// journalled and single-threaded; tests/quality/thread_chunkmem.cpp, per
// thread and allocation-free).
#pragma once

namespace dispmw::test::chunkmem {

// Supplied by the device.
bool claims_fd(int fd);
int device_open(int flags);
int device_ioctl(int fd, unsigned long request, void *arg);
int device_close(int fd);

// The C library's own functions, for the device's real descriptors.  They
// are looked up before main, so no lookup (which may allocate) happens
// while a test counts allocations.
struct CLibrary {
    int (*open)(const char *, int, ...);
    int (*open64)(const char *, int, ...);
    int (*open_2)(const char *, int);
    int (*open64_2)(const char *, int);
    int (*ioctl)(int, unsigned long, ...);
    int (*ioctl_time64)(int, unsigned long, ...);
    int (*close)(int);
};
const CLibrary &c_library();

} // namespace dispmw::test::chunkmem
