// SPDX-License-Identifier: MIT
// How a test runs one of the built programs in a child: natively, or under
// the emulator in the ARM build.  The variables meant for the program reach
// it past the emulator (qemu's -E), so that the emulator itself runs with
// none of the program's preloads or library path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

extern char **environ;

namespace dispmw::test {

// Whether an environment entry ("NAME=value") sets NAME.
inline bool variable_of(std::string_view entry, std::string_view name)
{
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

struct ProgramCommand {
    std::vector<std::string> argv;
    std::vector<std::string> env;

    // NULL-ended arrays for execve, into the strings above.
    std::vector<char *> argv_pointers() { return pointers(argv); }
    std::vector<char *> env_pointers() { return pointers(env); }

private:
    static std::vector<char *> pointers(std::vector<std::string> &strings)
    {
        std::vector<char *> p;
        for (std::string &s : strings)
            p.push_back(s.data());
        p.push_back(nullptr);
        return p;
    }
};

// `program args...` with `variables` ("NAME=value") given to it, under
// `emulator` (a NULL-ended command line, empty for a native run).  The rest
// of the environment is ours, less any preload or sanitizer options of ours,
// the emulated program's library path, and what `drop` refuses.
template <typename Drop>
ProgramCommand program_command(const char *const *emulator, const std::string &program,
                               const std::vector<std::string> &args, const std::vector<std::string> &variables,
                               Drop drop)
{
    const bool emulated = emulator[0] != nullptr;
    ProgramCommand c;
    for (const char *const *e = emulator; *e != nullptr; ++e)
        c.argv.emplace_back(*e);
    if (emulated) {
        for (const std::string &v : variables) {
            c.argv.emplace_back("-E");
            c.argv.push_back(v);
        }
    }
    c.argv.push_back(program);
    c.argv.insert(c.argv.end(), args.begin(), args.end());

    bool preload = false;
    for (const std::string &v : variables)
        preload = preload || variable_of(v, "LD_PRELOAD");
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (variable_of(entry, "LD_PRELOAD") || variable_of(entry, "ASAN_OPTIONS") ||
            (emulated && variable_of(entry, "LD_LIBRARY_PATH")) || drop(entry))
            continue;
        c.env.emplace_back(entry);
    }
    if (!emulated) {
        c.env.insert(c.env.end(), variables.begin(), variables.end());
#if defined(__SANITIZE_ADDRESS__)
        // A preload comes before the sanitizer's runtime, which it needs too.
        if (preload)
            c.env.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
    }
    static_cast<void>(preload);
    return c;
}

} // namespace dispmw::test
