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
//
// No call waits for ever: each has DRVIPC_TIMEOUT_MS (default 5000; 0 waits
// as long as it takes) for its connection and its answer, and then answers
// -ETIMEDOUT; its connection is given up, so a late answer is never read as
// the next call's.  A signal handler that runs meanwhile does not end the
// wait (it goes on for the time left) unless DRVIPC_INTERRUPTIBLE=1, which
// makes the call answer -EINTR at once.
#include "channel/drvipc.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "dryrun.h"
#include "sim/client/client.h"

namespace {

using dispmw::sim::Connection;
using dispmw::sim::Wait;

// What a call returns when no daemon can be reached.
constexpr int32_t kNoSimulator = -ENOTCONN;

// Bumped in the child of every fork: a connection made before it is a copy
// of the parent's socket, and the two processes' answers would cross.
std::atomic<unsigned> fork_generation{0};
// The missing daemon is reported once per process, and so is one that
// does not answer in time.
std::atomic<bool> reported{false};
std::atomic<bool> reported_timeout{false};

constexpr uint32_t kDefaultTimeoutMs = 5000;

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

bool switched_on(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

bool dry_run()
{
    static const bool on = switched_on("DRVIPC_DRY_RUN");
    return on;
}

// DRVIPC_TIMEOUT_MS, read once: milliseconds, 0 for no bound.
uint32_t timeout_ms()
{
    static const uint32_t ms = [] {
        const char *value = std::getenv("DRVIPC_TIMEOUT_MS");
        if (value == nullptr || *value == '\0')
            return kDefaultTimeoutMs;
        uint32_t parsed = 0;
        const char *end = value + std::strlen(value);
        const auto [at, ec] = std::from_chars(value, end, parsed);
        if (ec != std::errc{} || at != end) {
            std::fprintf(stderr, "drvipc: DRVIPC_TIMEOUT_MS=%s is not a number of milliseconds: %u ms it is\n", value,
                         kDefaultTimeoutMs);
            return kDefaultTimeoutMs;
        }
        return parsed;
    }();
    return ms;
}

bool interruptible()
{
    static const bool on = switched_on("DRVIPC_INTERRUPTIBLE");
    return on;
}

void report_timeout(const std::string &path)
{
    if (reported_timeout.exchange(true))
        return;
    std::fprintf(stderr, "drvipc: dispsimd at %s did not answer within %u ms (DRVIPC_TIMEOUT_MS)\n", path.c_str(),
                 timeout_ms());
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

// This thread's connection, opened within the call's wait when it has none
// that works; nullptr with the call's result in *result when it cannot be.
Connection *connection(const Wait &wait, int32_t *result)
{
    const unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (mine.connection && (mine.generation != generation || !mine.connection->usable()))
        mine.connection.reset();
    if (!mine.connection) {
        const std::string path = dispmw::sim::socket_path();
        std::string error;
        mine.connection = Connection::open(path, &error, wait, result);
        if (!mine.connection) {
            if (*result == dispmw::sim::kTimedOut)
                report_timeout(path);
            else if (*result != dispmw::sim::kInterrupted)
                report(path, error);
            if (*result == dispmw::sim::kDaemonGone)
                *result = kNoSimulator;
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
    // One bound for the whole call, a second connection included.
    const Wait wait = Wait::up_to(timeout_ms(), interruptible());
    for (int attempt = 0; attempt < 2; ++attempt) {
        int32_t result = kNoSimulator;
        Connection *c = connection(wait, &result);
        if (c == nullptr)
            return result;
        result = c->call(dService, pMsg, dLength, wait);
        if (c->failure() == Connection::Failure::TimedOut)
            report_timeout(c->path());
        if (c->failure() != Connection::Failure::NotSent)
            return result;
    }
    return dispmw::sim::kDaemonGone;
}
