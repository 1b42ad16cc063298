// SPDX-License-Identifier: MIT
#include "sim/daemon/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/eintr.h"
#include "sim/daemon/session.h"
#include "sim/protocol.h"

namespace dispmw::sim {
namespace {

std::string errno_text(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

std::string directory_of(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string octal_mode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool socket_address(const std::string &path, sockaddr_un *address, std::string *error)
{
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address->sun_path) {
        *error = "socket path of " + std::to_string(path.size()) + " bytes: it must have 1 to " +
                 std::to_string(sizeof address->sun_path - 1);
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A refused peer gets a frame that says why, at once, and is closed; no
// thread waits on it.  A socket closed with a packet of the peer's unread
// resets the connection, and the peer would miss the reason: so the socket
// is shut down first (after which the peer can send nothing more: EPIPE),
// then what it sent already is read and dropped.
void turn_away(int fd, const std::string &why)
{
    FrameHeader h;
    h.type = FrameType::Error;
    h.arg = static_cast<int32_t>(Status::Refused);
    h.length = static_cast<uint32_t>(why.size());
    iovec parts[2] = {{&h, sizeof h}, {const_cast<char *>(why.data()), why.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    (void)sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(fd, SHUT_RDWR);
    // After the shutdown an empty queue reads as 0 too: a bounded drain.
    uint8_t discard[64];
    for (int i = 0; i < 64 && recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
    }
}

} // namespace

bool prepare_directory(const std::string &socket_path, std::string *error)
{
    const std::string dir = directory_of(socket_path);
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            *error = errno_text(dir);
            return false;
        }
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = errno_text("cannot create " + dir);
            return false;
        }
        if (lstat(dir.c_str(), &st) != 0) {
            *error = errno_text(dir);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = dir + " is not a directory";
        return false;
    }
    if (st.st_uid != geteuid()) {
        *error = dir + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user (" +
                 std::to_string(geteuid()) + ")";
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        *error = dir + " is open to others (mode " + octal_mode(st.st_mode) + "): the socket's directory must be 0700";
        return false;
    }
    return true;
}

std::optional<Listener> listen_at(const std::string &path, std::string *error)
{
    sockaddr_un address;
    if (!socket_address(path, &address, error) || !prepare_directory(path, error))
        return std::nullopt;

    Listener l;
    l.path = path;
    const std::string lock_path = path + ".lock";
    l.lock = UniqueFd(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!l.lock) {
        *error = errno_text(lock_path);
        return std::nullopt;
    }
    if (flock(l.lock.get(), LOCK_EX | LOCK_NB) != 0) {
        char pid[32] = {};
        const ssize_t n = pread(l.lock.get(), pid, sizeof pid - 1, 0);
        *error = "another dispsimd" + (n > 0 ? " (pid " + std::string(pid, static_cast<std::size_t>(n)) + ")" : "") +
                 " is listening on " + path;
        return std::nullopt;
    }
    const std::string pid = std::to_string(getpid());
    if (ftruncate(l.lock.get(), 0) != 0 ||
        pwrite(l.lock.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        *error = errno_text(lock_path);
        return std::nullopt;
    }

    // The lock is ours, so whatever socket is there is a dead daemon's.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = path + " exists and is not a socket";
            return std::nullopt;
        }
        if (unlink(path.c_str()) != 0) {
            *error = errno_text("cannot remove the stale socket " + path);
            return std::nullopt;
        }
    }

    l.socket = UniqueFd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!l.socket) {
        *error = errno_text("socket");
        return std::nullopt;
    }
    // Created 0600 from the start: no moment at which others could connect.
    const mode_t old_mask = umask(0177);
    const int bound = bind(l.socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
    umask(old_mask);
    if (bound != 0) {
        *error = errno_text("bind " + path);
        return std::nullopt;
    }
    if (chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &st) != 0 || listen(l.socket.get(), SOMAXCONN) != 0) {
        *error = errno_text(path);
        unlink(path.c_str());
        return std::nullopt;
    }
    l.device = st.st_dev;
    l.inode = st.st_ino;
    return l;
}

void remove_socket(const Listener &listener)
{
    struct stat st {};
    if (!listener.path.empty() && lstat(listener.path.c_str(), &st) == 0 && st.st_dev == listener.device &&
        st.st_ino == listener.inode)
        unlink(listener.path.c_str());
}

bool peer_allowed(int fd, Peer *peer, std::string *why)
{
    ucred cred{};
    socklen_t size = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
        *why = errno_text("SO_PEERCRED");
        return false;
    }
    peer->pid = cred.pid;
    peer->uid = cred.uid;
    if (cred.uid != geteuid()) {
        *why = "uid " + std::to_string(cred.uid) + " is not the daemon's (" + std::to_string(geteuid()) + ")";
        return false;
    }
    return true;
}

Server::Server(Driver &driver, Listener listener, std::chrono::milliseconds greeting_timeout)
    : driver_(driver), listener_(std::move(listener)), greeting_timeout_(greeting_timeout),
      ended_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    driver_.set_socket_path(listener_.path);
}

Server::~Server()
{
    stop_all();
    remove_socket(listener_);
}

void Server::reap()
{
    uint64_t count = 0;
    if (ended_)
        (void)read(ended_.get(), &count, sizeof count);
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->done) {
            it->thread.join(); // it has ended, or is just returning
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::refuse(UniqueFd fd, const Peer &peer, const std::string &why)
{
    driver_.refused(peer, why);
    turn_away(fd.get(), why);
}

void Server::accept_one()
{
    UniqueFd fd(accept4(listener_.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
        // The peer went away first, or no descriptor is left: the next one
        // may do, after a pause that keeps poll() from spinning meanwhile.
        if (errno == EMFILE || errno == ENFILE)
            usleep(10000);
        return;
    }
    Peer peer;
    std::string why;
    // Another user is turned away before it counts against the bound.
    if (!peer_allowed(fd.get(), &peer, &why)) {
        refuse(std::move(fd), peer, why);
        return;
    }
    reap();
    std::unique_lock lock(mutex_);
    if (connections_.size() >= kMaxConnections) {
        lock.unlock();
        refuse(std::move(fd), peer, "too many connections (" + std::to_string(kMaxConnections) + ")");
        return;
    }
    peer.connection = next_connection_++;
    Connection &c = connections_.emplace_back();
    c.fd = std::move(fd);
    try {
        c.thread = std::thread([this, &c, peer] {
            serve(driver_, c.fd.get(), peer, greeting_timeout_);
            {
                std::lock_guard done(mutex_);
                c.fd.reset();
                c.done = true;
            }
            const uint64_t one = 1;
            (void)!write(ended_.get(), &one, sizeof one);
        });
    } catch (const std::system_error &) {
        // No thread to be had: this peer is let go, the daemon goes on.
        UniqueFd lost = std::move(c.fd);
        connections_.pop_back();
        lock.unlock();
        refuse(std::move(lost), peer, "no thread to serve the connection");
    }
}

void Server::run(int stop_fd)
{
    pollfd fds[3] = {{listener_.socket.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}, {ended_.get(), POLLIN, 0}};
    for (;;) {
        if (common::retry_eintr([&] { return poll(fds, 3, -1); }) < 0)
            break;
        if (fds[1].revents != 0)
            break;
        if (fds[2].revents & POLLIN)
            reap();
        if (fds[0].revents & POLLIN)
            accept_one();
    }
    stop_all();
}

void Server::stop_all()
{
    std::unique_lock lock(mutex_);
    // Shutting a socket down ends its thread's recvmsg() at once.
    for (Connection &c : connections_)
        if (c.fd)
            shutdown(c.fd.get(), SHUT_RDWR);
    // Joined without the lock, which each ending thread takes; only this
    // thread changes the list.
    lock.unlock();
    for (Connection &c : connections_)
        if (c.thread.joinable())
            c.thread.join();
    lock.lock();
    connections_.clear();
}

} // namespace dispmw::sim
