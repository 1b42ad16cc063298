// SPDX-License-Identifier: MIT
// Files we write (a saved state, a trace, a snapshot, a tool's --out):
// created 0600 and opened without following a link.  A regular file is
// replaced whole, through a temporary file beside it renamed over it, and
// only when the path is absent or a regular file of this user; a FIFO, a
// character device or a terminal is written in place, never renamed or
// replaced; anything else (a link, a directory, a block device, a socket,
// another user's file) is refused with the reason.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "common/write_all.h"

namespace dispmw::common {

enum class OwnTarget : unsigned char {
    Absent,  // nothing there: created
    Regular, // a regular file of ours: replaced (or appended to)
    InPlace, // a FIFO, a character device, a terminal: written as it is
};

// What `path` is as a place to write; false with the reason in *why.
inline bool own_target(const std::string &path, OwnTarget *target, std::string *why)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            *target = OwnTarget::Absent;
            return true;
        }
        *why = std::strerror(errno);
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        if (st.st_uid != geteuid()) {
            *why = "belongs to uid " + std::to_string(st.st_uid) + ", not to this user: not replaced";
            return false;
        }
        *target = OwnTarget::Regular;
        return true;
    }
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        *target = OwnTarget::InPlace;
        return true;
    }
    *why = S_ISLNK(st.st_mode)    ? "is a symbolic link: not followed, give the file it names"
           : S_ISDIR(st.st_mode)  ? "is a directory"
           : S_ISBLK(st.st_mode)  ? "is a block device: not written"
           : S_ISSOCK(st.st_mode) ? "is a socket: not written"
                                  : "is not a file that may be written";
    return false;
}

namespace own_file_detail {

// A FIFO or a character device, opened as it is: a FIFO with no reader
// is refused at once rather than waited for.
inline bool write_in_place(const std::string &path, std::string_view content, std::string *why)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *why = errno == ENXIO ? std::string("is a FIFO that no one reads") : std::string(std::strerror(errno));
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
    if (!ok)
        *why = "changed while it was opened: not written";
    const int flags = ok ? fcntl(fd, F_GETFL) : -1;
    if (ok &&
        (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || !write_all(fd, content.data(), content.size()))) {
        *why = std::string("write: ") + std::strerror(errno);
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        *why = std::string("close: ") + std::strerror(errno);
        ok = false;
    }
    return ok;
}

} // namespace own_file_detail

// Writes `content` as the whole of `path`: absent or a regular file of
// ours, through a 0600 temporary file beside it, synced and renamed over
// it (a reader finds the old file or the new one, and a failed write
// leaves the old one); a FIFO or a character device in place.  False with
// the reason, and nothing of ours left behind.
inline bool write_own_file(const std::string &path, std::string_view content, std::string *why)
{
    OwnTarget target = OwnTarget::Absent;
    if (!own_target(path, &target, why))
        return false;
    if (target == OwnTarget::InPlace)
        return own_file_detail::write_in_place(path, content, why);

    std::string temporary = path + ".XXXXXX";
    // mkostemp creates it 0600 and exclusively, whatever the umask.
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot create a file beside it: ") + std::strerror(errno);
        return false;
    }
    const auto fail = [&](const char *what, bool open) {
        *why = std::string(what) + ": " + std::strerror(errno);
        if (open)
            ::close(fd);
        unlink(temporary.c_str());
        return false;
    };
    if (fchmod(fd, 0600) != 0)
        return fail("chmod", true);
    if (!write_all(fd, content.data(), content.size()))
        return fail("write", true);
    if (fsync(fd) != 0)
        return fail("fsync", true);
    if (::close(fd) != 0)
        return fail("close", false);
    // Looked at again just before: what came meanwhile is not replaced.
    OwnTarget now = OwnTarget::Absent;
    if (!own_target(path, &now, why) || now == OwnTarget::InPlace) {
        if (now == OwnTarget::InPlace)
            *why = "is no longer a regular file: not replaced";
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0)
        return fail("rename", false);
    return true;
}

// Whether write_own_file(path) could be done now (a check at a program's
// start, so that a file it writes at its end is not found unwritable only
// then): the kind of file, and for a regular one whether a file can be
// made beside it.  False with the reason.
inline bool may_write_own_file(const std::string &path, std::string *why)
{
    OwnTarget target = OwnTarget::Absent;
    if (!own_target(path, &target, why))
        return false;
    if (target == OwnTarget::InPlace)
        return true;
    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot create a file beside it: ") + std::strerror(errno);
        return false;
    }
    ::close(fd);
    unlink(temporary.c_str());
    return true;
}

// Opens `path` to append to (a trace): created 0600 when absent, a regular
// file of ours made 0600, a FIFO or a character device as it is (a FIFO
// waits for its reader).  The descriptor, or -1 with the reason; *regular
// says whether it is a regular file, the only kind that may be rotated.
inline int open_own_append(const std::string &path, bool *regular, std::string *why)
{
    OwnTarget target = OwnTarget::Absent;
    if (!own_target(path, &target, why))
        return -1;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && (st.st_uid != geteuid() || fchmod(fd, 0600) != 0)) ||
        !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        *why = "changed while it was opened: not written";
        ::close(fd);
        return -1;
    }
    *regular = S_ISREG(st.st_mode);
    return fd;
}

} // namespace dispmw::common
