// SPDX-License-Identifier: MIT
// `dispsim run`: a program against a driver simulator of its own.
//
// Without a socket named, a dispsimd is started through the simulator's
// launcher on a socket in a fresh private (0700) temporary directory, and
// the program runs once the daemon answers, with $DISPSIM_SOCKET set to it
// and the chunk memory stand-in added to $LD_PRELOAD; then the daemon is
// stopped (as at SIGTERM) and the directory removed, whatever happened.  SIGINT, SIGTERM and SIGHUP that
// dispsim gets are passed on to the program.  An ARM program (ELF machine
// 40) runs under qemu-arm, where dispsim itself is not ARM, with the ARM
// stand-in named by --preload or $DISPSIM_CHUNKMEM.  --trace - sends the
// daemon's trace to dispsim's standard error; --snapshot FILE takes the
// frame when the program ends, before the daemon stops.
//
// dispsimd and the stand-in are found beside dispsim's own executable, in a
// build tree (sim/dispsimd, sim/chunkmem/) and installed (bin/dispsimd,
// LIBDIR/dispmw/); $DISPSIM_DAEMON and $DISPSIM_CHUNKMEM win.
#pragma once

#include <string>
#include <vector>

namespace dispmw::sim {

// dispsim's own failures, apart from its program's statuses (as env(1)).
inline constexpr int kRunFailed = 125;     // the daemon did not start, no stand-in, ...
inline constexpr int kRunCannotExec = 126; // the program is there but cannot be run
inline constexpr int kRunNoProgram = 127;  // no such program

struct RunRequest {
    std::string trace;   // the daemon's --trace FILE, "-" for standard error; empty: no trace
    std::string socket;  // a daemon already listening there; empty: one of its own
    std::string preload; // the stand-in; empty: $DISPSIM_CHUNKMEM or beside dispsim
    // The scene, for a daemon of run's own: its --faults, --answer-from
    // [--strict] and --hardware.
    std::string faults;
    std::string answer_from;
    bool strict = false;
    std::string hardware;
    std::string snapshot; // the frame as PNG when the program has ended; empty: none
    std::vector<std::string> argv;
};

// Whether `program` (as execvp finds it) is run under the emulator, and
// with which stand-in; the one place that decides it.
bool needs_emulator(const std::string &program);

// The program's exit status, 128 + N when signal N ended it, or one of
// kRun* when it could not be run.
int run_program(const RunRequest &request);

} // namespace dispmw::sim
