// SPDX-License-Identifier: MIT
// How a test runs one of the built programs in a child: natively, or under
// the emulator in the ARM build.  The variables meant for the program reach
// it past the emulator (qemu's -E), so that the emulator itself runs with
// none of the program's preloads or library path.  Whether the emulator is
// needed is found when the program starts, not when the build was
// configured: the program is started directly first, and only a kernel that
// cannot run it (ENOEXEC: an ARM program on the build machine) gets the
// emulator's command -- on an ARM machine the ARM build's programs run as
// they are.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

extern char **environ;

namespace dispmw::test {

// The emulator's command line of a native run: none.
inline constexpr const char *kNative[] = {nullptr};

// Whether an environment entry ("NAME=value") sets NAME.
inline bool variable_of(std::string_view entry, std::string_view name)
{
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

struct ProgramCommand {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    // The same under the emulator, for a kernel that cannot run it; empty
    // when no emulator was given.
    std::vector<std::string> emulated_argv;
    std::vector<std::string> emulated_env;

    // NULL-ended arrays for execve, into the strings above.
    std::vector<char *> argv_pointers() { return pointers(argv); }
    std::vector<char *> env_pointers() { return pointers(env); }
    std::vector<char *> emulated_argv_pointers() { return pointers(emulated_argv); }
    std::vector<char *> emulated_env_pointers() { return pointers(emulated_env); }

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
// `emulator` (a NULL-ended command line, kNative for a native run).  The
// rest of the environment is ours, less any preload of ours, the emulated
// program's library path, and what `drop` refuses.
// One form of the command: under `emulator`, or directly (kNative).
template <typename Drop>
void command_form(const char *const *emulator, const std::string &program, const std::vector<std::string> &args,
                  const std::vector<std::string> &variables, Drop drop, std::vector<std::string> *argv,
                  std::vector<std::string> *env)
{
    const bool emulated = emulator[0] != nullptr;
    for (const char *const *e = emulator; *e != nullptr; ++e)
        argv->emplace_back(*e);
    if (emulated) {
        for (const std::string &v : variables) {
            argv->emplace_back("-E");
            argv->push_back(v);
        }
    }
    argv->push_back(program);
    argv->insert(argv->end(), args.begin(), args.end());

    bool preload = false;
    for (const std::string &v : variables)
        preload = preload || variable_of(v, "LD_PRELOAD");
#if defined(__SANITIZE_ADDRESS__)
    // A native preload comes before the sanitizer's runtime, which it needs too.
    const bool own_asan_options = preload && !emulated;
#else
    const bool own_asan_options = false;
#endif
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (variable_of(entry, "LD_PRELOAD") || (own_asan_options && variable_of(entry, "ASAN_OPTIONS")) ||
            (emulated && variable_of(entry, "LD_LIBRARY_PATH")) || drop(entry))
            continue;
        env->emplace_back(entry);
    }
    if (!emulated)
        env->insert(env->end(), variables.begin(), variables.end());
    if (own_asan_options)
        env->emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
}

// `program args...` with `variables` ("NAME=value") given to it, directly
// and, when `emulator` is a command line (not kNative), under it.  The rest
// of the environment is ours, less any preload of ours, the emulated
// program's library path, and what `drop` refuses.
template <typename Drop>
ProgramCommand program_command(const char *const *emulator, const std::string &program,
                               const std::vector<std::string> &args, const std::vector<std::string> &variables,
                               Drop drop)
{
    ProgramCommand c;
    command_form(kNative, program, args, variables, drop, &c.argv, &c.env);
    if (emulator[0] != nullptr)
        command_form(emulator, program, args, variables, drop, &c.emulated_argv, &c.emulated_env);
    return c;
}

// In a forked child: stdin from `in` (left as it is when null), stdout and
// stderr to `out` and `err` (made 0600), then the program -- under the
// emulator's command (`emulated_argv`, `emulated_env`, when given) if this
// kernel cannot run it.  Answers only when that fails: 126 when a file
// cannot be set up, 127 when the program cannot be run.  The arrays are
// NULL-ended and made before the fork.
inline int exec_redirected(char *const *argv, char *const *env, const char *in, const char *out, const char *err,
                           char *const *emulated_argv = nullptr, char *const *emulated_env = nullptr) noexcept
{
    const int in_fd = in == nullptr ? STDIN_FILENO : ::open(in, O_RDONLY);
    const int out_fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = ::open(err, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::dup2(in_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
        ::dup2(err_fd, STDERR_FILENO) < 0)
        return 126;
    ::execve(argv[0], argv, env);
    if (errno == ENOEXEC && emulated_argv != nullptr && emulated_argv[0] != nullptr)
        ::execve(emulated_argv[0], emulated_argv, emulated_env);
    return 127;
}

} // namespace dispmw::test
