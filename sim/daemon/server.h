// SPDX-License-Identifier: MIT
// dispsimd's socket: a private directory, one daemon per path, and a thread
// per connection.
//
// Why a thread per connection: every client is synchronous (one request,
// then its answer), so a thread that blocks in recvmsg() answers with the
// same two system calls as a raw socket ping-pong, with no poll() and no
// hand-over between threads on the way; a client that stalls or floods
// holds up its own thread only.  The model, blocks and chunks take their
// own short locks.
//
// Who takes a thread: a peer of the daemon's own user, up to
// kMaxConnections at once.  Any other is refused in the accept loop itself
// (an Error frame, then closed), before it takes a slot, so another user who
// can reach the socket cannot crowd the daemon's own user out.  A connection
// that has not greeted within kGreetingTimeout is closed (session.h).  A
// connection's thread closes its descriptor when it ends, and wakes the
// accept loop to join it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sim/client/unique_fd.h"
#include "sim/daemon/driver.h"
#include "sim/daemon/session.h"

namespace dispmw::sim {

// The directory of a socket path must be a real directory of ours that no
// one else may enter (0700); a missing one is created so.  False with the
// reason in *error.
bool prepare_directory(const std::string &socket_path, std::string *error);

// A bound, listening socket and the lock that makes it ours.
struct Listener {
    UniqueFd socket;
    UniqueFd lock; // flock()ed for the daemon's life: a second daemon on the path is refused
    std::string path;
    dev_t device = 0;
    ino_t inode = 0; // of the socket file, so that only ours is removed
};

// Claims `path`: the directory as above, the lock (held by a live daemon:
// refused, with its pid), a stale socket replaced, the new one bound with
// mode 0600 and listening.
std::optional<Listener> listen_at(const std::string &path, std::string *error);
// Removes the socket file if it is still the listener's own.
void remove_socket(const Listener &listener);

// Whether a connected peer may talk to the daemon: its uid must be ours.
// Fills *peer from SO_PEERCRED either way.
bool peer_allowed(int fd, Peer *peer, std::string *why);

class Server {
public:
    static constexpr std::size_t kMaxConnections = 256;

    Server(Driver &driver, Listener listener, std::chrono::milliseconds greeting_timeout = kGreetingTimeout);
    ~Server(); // stops, and removes the socket

    // Accepts and serves until `stop_fd` becomes readable (a signalfd, an
    // eventfd), then shuts every connection down and waits for its thread.
    void run(int stop_fd);

    [[nodiscard]] const std::string &path() const noexcept { return listener_.path; }

private:
    struct Connection {
        UniqueFd fd; // closed by its thread as it ends (under mutex_)
        std::thread thread;
        bool done = false; // under mutex_
    };
    void accept_one();
    void reap(); // joins the threads of ended connections
    void stop_all();
    void refuse(UniqueFd fd, const Peer &peer, const std::string &why);

    Driver &driver_;
    Listener listener_;
    const std::chrono::milliseconds greeting_timeout_;
    UniqueFd ended_; // an eventfd: a connection's thread has ended
    std::mutex mutex_;
    std::list<Connection> connections_;
    uint64_t next_connection_ = 1;
};

} // namespace dispmw::sim
