// SPDX-License-Identifier: MIT
// The simulated driver: what dispsimd does with each message a client
// sends -- the display commands against the model, the tool and debug
// messages against the blocks and the chunks, fault rules first -- and the
// trace line it writes for each.
//
// One Driver serves every connection; its members are safe to call from
// any thread.  A call goes through without allocating: the trace line and
// the copy of the request it shows live in the caller's Scratch.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "catalogue/catalogue.h"
#include "sim/daemon/blocks.h"
#include "sim/daemon/chunks.h"
#include "sim/daemon/faults.h"
#include "sim/daemon/hardware.h"
#include "sim/daemon/kernel_chunks.h"
#include "sim/daemon/misbehave.h"
#include "sim/daemon/model.h"
#include "sim/daemon/trace.h"
#include "sim/protocol.h"

namespace dispmw::sim {

class AnswerFrom;

// Who is on the other end of a connection, as the kernel says (SO_PEERCRED).
struct Peer {
    long pid = 0;
    uint32_t uid = 0;
    uint64_t connection = 0; // unique in the daemon's life
};

// The negative results of messages the driver refuses (as errno values).
namespace refusal {
inline constexpr int32_t kMalformed = -22; // -EINVAL: unknown service or code, wrong length
inline constexpr int32_t kNoChunk = -2;    // -ENOENT: no chunk of that reference
inline constexpr int32_t kNotHeld = -13;   // -EACCES: another process's chunk
inline constexpr int32_t kTooLong = -90;   // -EMSGSIZE: a block that does not fit its chunk
inline constexpr int32_t kFull = -28;      // -ENOSPC: the model or the blocks are full
inline constexpr int32_t kNoDevice = -19;  // -ENODEV: a selector of nothing the TV has (Hardware)
} // namespace refusal

class Driver {
public:
    // Per connection: room for one trace line and the request it shows.
    struct Scratch {
        std::array<char, catalogue::kLineRoom + 512> line;
        std::array<uint8_t, kMaxCallPayload> request;
    };

    Driver(std::unique_ptr<ChunkPool> chunks, bool faults_enabled, Trace &trace);

    // One driver call; the reply is written into `message` (at most
    // kMaxCallPayload bytes).  Returns the driver's result.
    int32_t call(const Peer &peer, uint32_t service, std::span<uint8_t> message, Scratch &scratch);
    // The chunk memory device's two ioctls: 0, or a negative errno.
    int32_t allocate_chunk(const Peer &peer, uint32_t size, ChunkGrant *grant, Scratch &scratch);
    int32_t free_chunk(const Peer &peer, const ChunkGrant &grant, Scratch &scratch);
    // A dispsim command line: status [--json], state [--json], reset,
    // fault RULES (one a line), faults, clear, snapshot [overlay] (the
    // frame as PNG bytes), save (the state as JSON), load JSON (replaces
    // the state), clear-block panel|pq SELECTOR, rewind (--answer-from's
    // recording from its start).
    Status control(const Peer &peer, std::string_view line, std::string *reply);

    void greeted(const Peer &peer);
    // A connection closed: its chunks go back.
    void closed(const Peer &peer, bool was_greeted);
    // A frame that carried no message, or a peer turned away.
    void refused(const Peer &peer, std::string_view why);

    void set_socket_path(std::string path) { socket_path_ = std::move(path); }
    // Tool chunks from the kernel's chunk memory driver too, looked up there first.
    void use_kernel_chunks(std::unique_ptr<KernelChunks> kernel) noexcept { kernel_ = std::move(kernel); }
    [[nodiscard]] const KernelChunks *kernel_chunks() const noexcept { return kernel_.get(); }
    // Answer from a recording first (dispsimd --answer-from); it outlives the driver's calls.
    void set_answer_from(AnswerFrom *answer_from) noexcept { answer_from_ = answer_from; }
    // What the simulated TV has (dispsimd --hardware); set before the first call.
    void set_hardware(Hardware hardware) { hardware_ = std::move(hardware); }
    [[nodiscard]] const Hardware &hardware() const noexcept { return hardware_; }

    [[nodiscard]] Model &model() noexcept { return model_; }
    [[nodiscard]] Blocks &blocks() noexcept { return blocks_; }
    [[nodiscard]] Faults &faults() noexcept { return faults_; }
    [[nodiscard]] ChunkPool &chunks() noexcept { return *chunks_; }
    [[nodiscard]] Trace &trace() noexcept { return trace_; }
    [[nodiscard]] Misbehave &misbehave() noexcept { return misbehave_; }

private:
    struct Note;
    ChunkPool::Access find_chunk(uint32_t ref, long pid, std::span<uint8_t> *chunk, KernelChunks::View *view) const;
    int32_t tool_call(const Peer &peer, const wire::Tool &tool, std::span<uint8_t> message, Note *note);
    void trace_call(const Peer &peer, uint32_t service, std::span<const uint8_t> request,
                    std::span<const uint8_t> reply, int32_t result, const Note &note, Scratch &scratch);
    [[nodiscard]] std::string status(bool json) const;
    [[nodiscard]] std::string state(bool json) const;
    Status snapshot(bool overlay, std::string *reply) const;
    // --answer-from: true when the recording answers (or, --strict, refuses) the call.
    bool answer_recorded(const Peer &peer, uint32_t service, const catalogue::Command *command,
                         std::span<uint8_t> message, int32_t *result, uint64_t *recorded);
    Status clear_block(std::string_view words, std::string *reply);

    std::unique_ptr<ChunkPool> chunks_;
    std::unique_ptr<KernelChunks> kernel_;
    Trace &trace_;
    Model model_;
    Blocks blocks_;
    Faults faults_;
    Misbehave misbehave_;
    Hardware hardware_;
    std::string socket_path_;
    AnswerFrom *answer_from_ = nullptr;
    std::atomic<uint64_t> calls_{0};
    std::atomic<uint64_t> connections_{0};
    std::atomic<uint64_t> open_{0};
};

} // namespace dispmw::sim
