// SPDX-License-Identifier: MIT
// dispsim replay and dispsim diff: a recording (docs/recording.md) sent to
// the simulator call by call, and two recordings side by side.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dispmw::sim {

struct ReplayRequest {
    std::string file;
    std::string socket;            // the daemon's; empty: the usual places
    std::optional<uint64_t> until; // the last event to replay (of the first process replayed)
    std::optional<long> pid;       // only this process's events; none: every process's, in file order
    bool step = false;             // wait for Enter before each call
    std::string snapshot_dir;      // a PNG after each call that changed the model
};

// 0 every answer as recorded, 1 a difference (one line each on stdout), a
// snapshot not written or lines of the recording that could not be read
// (what could was replayed), 2 a usage error, an unreadable recording or no
// daemon.
int replay_recording(const ReplayRequest &request);

struct DiffRequest {
    std::string a;
    std::string b;
    bool json = false;
};

// 0 the same settings by the same changes, 1 they differ, 2 a recording
// that cannot be read.
int diff_recordings(const DiffRequest &request);

} // namespace dispmw::sim
