// SPDX-License-Identifier: MIT
// The last word of every program about its standard output: whatever it
// printed -- results, a dump, help, a version -- either reached the output,
// or the exit status says it did not.  A full disk or a closed pipe must not
// pass for a result.
//
// Each main calls finish_output once, around everything it does:
//     int main(int argc, char **argv) { return dispmw::common::finish_output("dispsim", run(argc, argv)); }
// A program that writes its output with the C++ streams only calls
// own_stdout() first: std::cout then keeps the reason of a write that failed
// early (stdio does not; its failures are named when the last flush fails).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <streambuf>
#include <string_view>

#include "common/write_all.h"

namespace dispmw::common {

// The status of a program that did its work but could not write it out.
inline constexpr int kCannotWriteOutput = 1;

// Descriptor 1 behind std::cout: its own buffer, written whole with
// write(2), and the errno of the first write that failed.
class StdoutBuffer final : public std::streambuf {
public:
    StdoutBuffer() noexcept { setp(room_, room_ + sizeof room_); }
    [[nodiscard]] int error() const noexcept { return error_; }

protected:
    int_type overflow(int_type c) override
    {
        if (drain() != 0)
            return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain(); }

private:
    int drain() noexcept
    {
        const bool whole = write_all(STDOUT_FILENO, pbase(), static_cast<std::size_t>(pptr() - pbase()));
        if (!whole && error_ == 0)
            error_ = errno;
        setp(room_, room_ + sizeof room_);
        return whole ? 0 : -1;
    }

    char room_[8192];
    int error_ = 0;
};

// The one StdoutBuffer, never destroyed: the C++ library flushes std::cout
// after every static object has gone.
inline StdoutBuffer *stdout_buffer(bool make = false) noexcept
{
    alignas(StdoutBuffer) static unsigned char storage[sizeof(StdoutBuffer)];
    static StdoutBuffer *made = nullptr;
    if (made == nullptr && make)
        made = ::new (storage) StdoutBuffer();
    return made;
}

// std::cout writes through the StdoutBuffer from now on, past stdio.
inline void own_stdout() noexcept
{
    std::cout.rdbuf(stdout_buffer(true));
}

// Flushes standard output, the C++ stream's buffer and then stdio's, and
// answers the program's exit status: `status` when everything written went
// out; otherwise, after one line on standard error ("PROGRAM: cannot write
// the output: REASON"), `failed` in place of a status of 0 (a status that
// already tells of a failure is kept).  The reason is named when the write
// that failed is known, which it is whenever the output was still buffered.
[[nodiscard]] inline int finish_output(std::string_view program, int status, int failed = kCannotWriteOutput) noexcept
{
    int reason = 0;
    bool lost = false;
    try {
        // A stream that failed earlier is cleared so that what its buffer
        // still holds is tried once more: the same fault then names itself.
        lost = !std::cout.good();
        std::cout.clear();
        errno = 0;
        std::cout.flush();
        if (!std::cout.good()) {
            lost = true;
            reason = errno;
        }
    } catch (...) {
        lost = true;
    }
    if (const StdoutBuffer *own = stdout_buffer(); own != nullptr && own->error() != 0) {
        lost = true;
        reason = own->error();
    }
    lost = lost || std::ferror(stdout) != 0;
    errno = 0;
    if (std::fflush(stdout) != 0) {
        lost = true;
        if (reason == 0)
            reason = errno;
    }
    if (!lost)
        return status;
    if (reason != 0)
        std::fprintf(stderr, "%.*s: cannot write the output: %s\n", static_cast<int>(program.size()), program.data(),
                     std::strerror(reason));
    else
        std::fprintf(stderr, "%.*s: cannot write the output (a write to it failed)\n", static_cast<int>(program.size()),
                     program.data());
    return status != 0 ? status : failed;
}

} // namespace dispmw::common
