// SPDX-License-Identifier: MIT
// dispsim replay: the recorded requests, in order, to the simulator, through
// the same client the stand-ins use.  A call that failed when it was
// recorded is not sent (the driver refused it, so it changed nothing).  A
// tool transfer's chunk is made again: a chunk of the recorded size from
// the daemon, the recorded header and payload written into it, its new
// reference sent in place of the recorded one.
#include "sim/ctl/replay.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "common/write_all.h"
#include "sim/client/client.h"
#include "sim/recording/recording.h"
#include "wire/services.h"
#include "wire/tools.h"

namespace dispmw::sim {

namespace {

using recording::Event;

// Sends a recording's events to the daemon one by one and reports where its answers part from the
// recorded ones. replay_recording() reads the file, connects and maps the shared chunk memory;
// Replay::run() then hands each event to alloc(), release() or call(). chunks_ links the three:
// alloc() files the daemon's grant under the recorded reference, call() looks it up to fill the
// chunk and patch the message, and release() drops it. A difference is printed and counted without
// ending the run, while a lost connection or a stop at the prompt ends it.
int fail(int status, const std::string &message)
{
    std::fprintf(stderr, "dispsim: replay: %s\n", message.c_str());
    return status;
}

// Service and length must both match. A message of another length on the same service gives
// nullptr and is replayed as a plain call, with its reply compared.
const wire::Tool *tool_of(const Event &e)
{
    if (e.request.size() != wire::kToolMessageLength)
        return nullptr;
    if (e.service == IPC_SVC_PANEL_TOOL)
        return &wire::kPanelTool;
    if (e.service == IPC_SVC_PQ)
        return &wire::kPqTool;
    return nullptr;
}

std::string shown(uint32_t service, std::span<const uint8_t> bytes, unsigned parts)
{
    return catalogue::to_text(catalogue::decode(service, bytes.data(), bytes.size()), parts);
}

std::string call_line(const Event &e)
{
    char line[catalogue::kLineRoom];
    const catalogue::Call call{-1, e.service, e.request, e.reply, e.result};
    return {line, catalogue::format_call_text(call, line)};
}

// The model's change counter, to tell which calls changed the screen.
std::optional<uint64_t> model_changes(Connection &c)
{
    std::string reply;
    if (c.control("status --json", &reply) != Status::Ok)
        return std::nullopt;
    // Parsed without exceptions: bad JSON comes back as a discarded value and ends as nullopt,
    // like a refused request.
    const nlohmann::json s = nlohmann::json::parse(reply, nullptr, false);
    if (s.is_discarded() || !s.contains("model"))
        return std::nullopt;
    return s["model"].value("changes", uint64_t{0});
}

bool write_png(Connection &c, const std::string &path, std::string *error)
{
    std::string png;
    if (c.control("snapshot", &png) != Status::Ok) {
        *error = png;
        return false;
    }
    // Only a regular file of ours is replaced: emptied on its descriptor, after the check.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        *error = path + ": not a regular file of this user's";
        return false;
    }
    const bool written = common::write_all(fd, png.data(), png.size());
    const int write_error = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed)
        *error = path + ": " + std::strerror(written ? errno : write_error);
    return written && closed;
}

// The chunk bytes that a recorded copy covers: the header and the payload
// its length word names, within the chunk.
std::span<const uint8_t> chunk_bytes(const uint8_t *chunk, uint32_t size, const wire::Tool &tool)
{
    uint32_t header[wire::kToolHeaderWords];
    std::memcpy(header, chunk, sizeof header);
    // The length word comes from the chunk, so it is held to the room there is: 64 in a chunk with
    // room for 40 counts as 40. The chunk must hold at least a header, which is read first.
    const std::size_t payload = std::min<std::size_t>(header[tool.length_word], wire::tool_payload_room(size));
    return {chunk, std::min<std::size_t>(wire::kToolHeaderSize + payload, recording::kMaxChunkBytes)};
}

// `most` counts bytes, not digits: 20 bytes with the default 16 give 32 digits and "..".
std::string hex(std::span<const uint8_t> bytes, std::size_t most = 16)
{
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < bytes.size() && i < most; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    if (bytes.size() > most)
        out += "..";
    return out;
}

class Replay {
public:
    Replay(const ReplayRequest &r, Connection &c, uint8_t *carveout) : r_(r), c_(c), carveout_(carveout) {}

    int run(const recording::Recording &rec)
    {
        header_pid_ = rec.header.pid;
        lost_ = !rec.losses().empty();
        const long first = r_.pid.value_or(rec.header.pid);
        for (const recording::Process &p : rec.processes)
            if (!r_.pid || p.pid == *r_.pid)
                sent_by_.push_back({p.pid, 0});
        std::optional<uint64_t> changes;
        if (!r_.snapshot_dir.empty())
            changes = model_changes(c_);
        for (const Event &e : rec.events) {
            if (r_.pid && e.pid != *r_.pid)
                continue;
            if (r_.until && e.pid == first && e.n > *r_.until)
                break;
            if (!c_.usable())
                return fail(2, "the daemon went away at event " + std::to_string(e.n));
            switch (e.kind) {
            case Event::Kind::ChunkAlloc:
                alloc(e);
                break;
            case Event::Kind::ChunkFree:
                release(e);
                break;
            case Event::Kind::Call:
                if (!call(e))
                    return finish();
                if (changes) {
                    const std::optional<uint64_t> now = model_changes(c_);
                    if (now && *now != *changes)
                        snapshot(e.n);
                    if (now)
                        changes = now;
                }
                break;
            }
        }
        return finish();
    }

private:
    int finish()
    {
        std::string of;
        if (sent_by_.size() > 1) {
            of = " of " + std::to_string(sent_by_.size()) + " processes (";
            for (std::size_t i = 0; i < sent_by_.size(); ++i)
                of += (i == 0 ? "" : ", ") + std::to_string(sent_by_[i].first) + ": " +
                      std::to_string(sent_by_[i].second);
            of += ")";
        }
        std::printf("replayed %zu calls%s: %zu recorded failures not applied, %zu differences\n", sent_, of.c_str(),
                    skipped_, differences_);
        return differences_ != 0 || snapshot_failed_ || lost_ ? 1 : 0;
    }

    // "call 6 SetHue", or "process 4712 call 6 SetHue" for another process.
    std::string name(const Event &e) const
    {
        std::string out = e.pid == header_pid_ ? "" : "process " + std::to_string(e.pid) + " ";
        return out + "call " + std::to_string(e.n) + " " + recording::command_name(e);
    }

    std::string event(const Event &e) const
    {
        return (e.pid == header_pid_ ? "" : "process " + std::to_string(e.pid) + " ") + "event " + std::to_string(e.n);
    }

    void differ(const std::string &line)
    {
        ++differences_;
        std::printf("%s\n", line.c_str());
    }

    void alloc(const Event &e)
    {
        if (e.result != 0)
            return; // the device refused it: nothing to make again
        // The device handed out a reference it holds already (the recorder
        // missed its free): the chunk made for the earlier grant goes back
        // first, as on the device.
        if (const auto it = chunks_.find(e.chunk_ref); it != chunks_.end()) {
            (void)c_.free_chunk(it->second);
            chunks_.erase(it);
        }
        ChunkGrant grant;
        const int32_t rc = c_.alloc_chunk(e.chunk_size, &grant);
        if (rc != 0) {
            differ(event(e) + " chunk-alloc size=" + std::to_string(e.chunk_size) + ": result " + std::to_string(rc) +
                   ", recorded 0");
            return;
        }
        chunks_[e.chunk_ref] = grant;
    }

    void release(const Event &e)
    {
        const auto it = chunks_.find(e.chunk_ref);
        if (it == chunks_.end() || e.result != 0)
            return; // a failed free left the chunk with the program
        const int32_t rc = c_.free_chunk(it->second);
        chunks_.erase(it);
        if (rc != 0)
            differ(event(e) + " chunk-free: result " + std::to_string(rc) + ", recorded 0");
    }

    // false: stop here (--step said so).
    bool call(const Event &e)
    {
        if (!recording::succeeded(e)) {
            ++skipped_;
            return true;
        }
        if (r_.step) {
            std::printf("call %" PRIu64 ": %s\n[Enter: send it, q: stop] ", e.n, call_line(e).c_str());
            std::fflush(stdout);
            std::string answer;
            if (!std::getline(std::cin, answer) || answer == "q")
                return false;
        }
        const std::string what = name(e);
        std::vector<uint8_t> message = e.request;
        const wire::Tool *tool = tool_of(e);
        ChunkGrant grant;
        bool own_chunk = false;
        if (tool != nullptr) {
            if (!e.chunk) {
                ++skipped_;
                std::printf("%s: not replayed: the recording has no copy of its chunk\n", what.c_str());
                return true;
            }
            if (const auto it = chunks_.find(e.chunk_ref); it != chunks_.end()) {
                grant = it->second;
            } else if (c_.alloc_chunk(e.chunk_size, &grant) == 0) {
                own_chunk = true; // granted before the recorder was in front of the device
            } else {
                differ(what + ": no chunk of " + std::to_string(e.chunk_size) + " bytes to be had");
                return true;
            }
            std::memcpy(carveout_ + grant.offset, e.before.data(), std::min<std::size_t>(e.before.size(), grant.size));
            std::memcpy(message.data(), &grant.ref, sizeof grant.ref);
        }
        const int32_t rc = c_.call(e.service, message.data(), static_cast<uint32_t>(message.size()));
        ++sent_;
        for (auto &[pid, sent] : sent_by_)
            if (pid == e.pid)
                ++sent;
        if (rc != e.result) {
            differ(what + ": result " + std::to_string(rc) + ", recorded " + std::to_string(e.result));
        } else if (tool != nullptr) {
            const std::span<const uint8_t> now = chunk_bytes(carveout_ + grant.offset, grant.size, *tool);
            if (!std::equal(now.begin(), now.end(), e.after.begin(), e.after.end()))
                differ(what + ": the chunk after it holds " + std::to_string(now.size()) + " bytes " + hex(now, 32) +
                       ", recorded " + std::to_string(e.after.size()) + " bytes " + hex(e.after, 32));
        } else if (message != e.reply) {
            differ(what + ": reply " + shown(e.service, message, catalogue::kReply) + ", recorded " +
                   shown(e.service, e.reply, catalogue::kReply));
        }
        if (own_chunk)
            (void)c_.free_chunk(grant);
        return true;
    }

    void snapshot(uint64_t n)
    {
        char name[32];
        // Event 42 becomes "/000042.png". Six digits are a minimum, and even the 20 of the largest
        // 64-bit number fit the buffer.
        std::snprintf(name, sizeof name, "/%06" PRIu64 ".png", n);
        std::string error;
        if (!write_png(c_, r_.snapshot_dir + name, &error)) {
            // Remembered, not fatal: the remaining calls are still sent and finish() turns the
            // result into 1.
            snapshot_failed_ = true;
            std::fprintf(stderr, "dispsim: replay: snapshot after call %" PRIu64 ": %s\n", n, error.c_str());
        }
    }

    const ReplayRequest &r_;
    Connection &c_;
    uint8_t *carveout_;
    std::unordered_map<uint32_t, ChunkGrant> chunks_; // by the recorded reference
    long header_pid_ = 0;
    bool lost_ = false;
    std::vector<std::pair<long, std::size_t>> sent_by_; // calls sent, by process
    std::size_t sent_ = 0;
    std::size_t skipped_ = 0;
    std::size_t differences_ = 0;
    bool snapshot_failed_ = false;
};

} // namespace

int replay_recording(const ReplayRequest &r)
{
    std::string error;
    const std::optional<recording::Recording> rec = recording::read_file(r.file, &error);
    if (!rec)
        return fail(2, error);
    if (!rec->ended)
        std::fprintf(stderr, "dispsim: replay: %s: %s\n", r.file.c_str(), rec->cut_short().c_str());
    if (const std::string lost = rec->losses(); !lost.empty())
        std::fprintf(stderr, "dispsim: replay: %s: %s\n", r.file.c_str(), lost.c_str());
    if (const std::string counts = rec->process_counts(); !counts.empty())
        std::fprintf(stderr, "dispsim: replay: %s: %s\n", r.file.c_str(), counts.c_str());
    if (const std::string unknown = rec->unknown(); !unknown.empty())
        std::fprintf(stderr, "dispsim: replay: %s: %s\n", r.file.c_str(), unknown.c_str());
    if (r.pid && std::none_of(rec->processes.begin(), rec->processes.end(),
                              [&r](const recording::Process &p) { return p.pid == *r.pid; }))
        return fail(2, "--pid " + std::to_string(*r.pid) + ": no such process in " + r.file);
    if (!r.snapshot_dir.empty()) {
        struct stat st {};
        if (::stat(r.snapshot_dir.c_str(), &st) != 0)
            return fail(2, "--snapshot-each " + r.snapshot_dir + ": " + std::strerror(errno) +
                               (errno == ENOENT ? " (make the folder first)" : ""));
        if (!S_ISDIR(st.st_mode))
            return fail(2, "--snapshot-each " + r.snapshot_dir + ": not a directory");
    }
    std::optional<Connection> c = Connection::open(socket_path(r.socket), &error);
    if (!c)
        return fail(2, error);
    if (c->carveout_size() > SIZE_MAX)
        return fail(2, "the daemon's chunk memory is larger than this process can map");
    const auto carveout_size = static_cast<std::size_t>(c->carveout_size());
    void *base = ::mmap(nullptr, carveout_size, PROT_READ | PROT_WRITE, MAP_SHARED, c->carveout_fd(), 0);
    if (base == MAP_FAILED)
        return fail(2, std::string("cannot map the daemon's chunk memory: ") + std::strerror(errno));
    Replay replay(r, *c, static_cast<uint8_t *>(base));
    const int status = replay.run(*rec);
    ::munmap(base, carveout_size);
    return status;
}

} // namespace dispmw::sim
