// SPDX-License-Identifier: MIT
// The host's driver IPC library: each IPC_FunctionCall goes to the driver
// simulator (dispsimd) and returns its answer, the message as the simulated
// driver left it.  Without a daemon a call fails (a negative result), so the
// display library takes its standard failure path; DRVIPC_DRY_RUN=1 brings
// back the dry-run transport, which prints each message and answers 0.
//
// Each thread talks to the daemon over a connection of its own, made at its
// first call: no lock is shared between calls and a call allocates nothing.
// A connection found dead (the daemon restarted) is replaced at the next
// call; a message that never left is sent again on the new one, one that the
// daemon took with it is not.
#include "channel/drvipc.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "dryrun.h"
#include "sim/client/client.h"

namespace {

using dispmw::sim::Connection;

// What a call returns when no daemon can be reached.
constexpr int32_t kNoSimulator = -ENOTCONN;

// Bumped in the child of every fork: a connection made before it is a copy
// of the parent's socket, and the two processes' answers would cross.
std::atomic<unsigned> fork_generation{0};
// The missing daemon is reported once per process.
std::atomic<bool> reported{false};

struct ThreadConnection {
    std::optional<Connection> connection;
    unsigned generation = 0;
};
thread_local ThreadConnection mine;

void forked_child()
{
    fork_generation.fetch_add(1, std::memory_order_relaxed);
}

__attribute__((constructor)) void watch_forks()
{
    pthread_atfork(nullptr, nullptr, forked_child);
}

bool dry_run()
{
    static const bool on = [] {
        const char *value = std::getenv("DRVIPC_DRY_RUN");
        return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
    }();
    return on;
}

void report(const std::string &path, const std::string &error)
{
    if (reported.exchange(true))
        return;
    if (error.rfind("no driver simulator", 0) == 0)
        std::fprintf(stderr, "drvipc: no driver simulator at %s (start dispsimd)\n", path.c_str());
    else
        std::fprintf(stderr, "drvipc: %s\n", error.c_str());
}

// This thread's connection, opened when it has none that works.
Connection *connection()
{
    const unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (mine.connection && (mine.generation != generation || !mine.connection->usable()))
        mine.connection.reset();
    if (!mine.connection) {
        const std::string path = dispmw::sim::socket_path();
        std::string error;
        mine.connection = Connection::open(path, &error);
        if (!mine.connection) {
            report(path, error);
            return nullptr;
        }
        mine.generation = generation;
    }
    return &*mine.connection;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t IPC_FunctionCall(uint32_t dService, void *pMsg,
                                                                           uint32_t dLength)
{
    if (dry_run())
        return drvipc_dry_run(dService, pMsg, dLength);
    for (int attempt = 0; attempt < 2; ++attempt) {
        Connection *c = connection();
        if (c == nullptr)
            return kNoSimulator;
        const int32_t result = c->call(dService, pMsg, dLength);
        if (c->failure() != Connection::Failure::NotSent)
            return result;
    }
    return dispmw::sim::kDaemonGone;
}
