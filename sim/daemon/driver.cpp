// SPDX-License-Identifier: MIT
#include "sim/daemon/driver.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "common/bounded_json.h"
#include "common/json_text.h"
#include "common/results.h"
#include "sim/daemon/answer_from.h"
#include "sim/daemon/snapshot.h"
#include "sim/daemon/state_file.h"
#include "sim/screen/png.h"
#include "wire/services.h"
#include "wire/tool_block.h"
#include "wire/tools.h"

namespace dispmw::sim {

using catalogue::Command;

// What a trace line says after the call itself.
struct Driver::Note {
    enum class Kind : uint8_t { None, Fault, Refused, Block, Recorded };
    Kind kind = Kind::None;
    uint64_t recorded = 0; // Recorded: the recording's event
    char why[256] = {};    // Refused
    Blocks::Outcome block;

    // Sets the kind as well, so a refusal found late replaces Block or Recorded. A reason beyond
    // 127 characters is cut.
    void refuse(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        kind = Kind::Refused;
        va_list args;
        va_start(args, format);
        std::vsnprintf(why, sizeof why, format, args);
        va_end(args);
    }
};

namespace {

// Appends to the rest of a fixed line buffer; what does not fit is dropped.
class Appender {
public:
    // `used` is the number of characters already in the buffer. It must not exceed room.size() -
    // 1, because put() subtracts it from that without a check.
    Appender(std::span<char> room, std::size_t used) : room_(room), used_(used) {}

    void put(std::string_view s)
    {
        // One byte is held back, so that after a cut print() still has room for the terminator
        // vsnprintf() writes.
        const std::size_t n = std::min(s.size(), room_.size() - 1 - used_);
        std::memcpy(room_.data() + used_, s.data(), n);
        used_ += n;
    }

    void print(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(room_.data() + used_, room_.size() - used_, format, args);
        va_end(args);
        // vsnprintf() returns the length the whole text would have had. With 10 bytes free and a
        // result of 25, 9 characters were written, so used_ stops at room_.size() - 1. An error,
        // which is negative, leaves used_ as it was.
        if (n > 0)
            used_ = std::min(used_ + static_cast<std::size_t>(n), room_.size() - 1);
    }

    // Takes back the closing brace of a JSON object to add members.
    void reopen()
    {
        if (used_ > 0 && room_[used_ - 1] == '}')
            --used_;
    }

    [[nodiscard]] std::string_view text() const { return {room_.data(), used_}; }

private:
    std::span<char> room_;
    std::size_t used_;
};

// A message shorter than four bytes is padded with zero bytes, and an empty one gives 0, instead
// of a read past its end.
uint32_t first_word(std::span<const uint8_t> message)
{
    uint32_t w = 0;
    std::memcpy(&w, message.data(), std::min(message.size(), sizeof w));
    return w;
}

std::string json_string(std::string_view s)
{
    return common::json_string(s);
}

// A tool exchange in the words the call tracer uses for it too.
using BlockFormatter = std::size_t (*)(const wire::ToolBlock &, std::span<char>) noexcept;
// The view points into `room`, which the caller must keep until the text has been copied.
std::string_view block_text(const Blocks::Outcome &b, BlockFormatter format, std::span<char> room)
{
    const wire::ToolBlock block{b.read, b.selector, b.length, b.found};
    return {room.data(), format(block, room)};
}

} // namespace

Driver::Driver(std::unique_ptr<ChunkPool> chunks, bool faults_enabled, Trace &trace)
    : chunks_(std::move(chunks)), trace_(trace), faults_(faults_enabled)
{
}

ChunkPool::Access Driver::find_chunk(uint32_t ref, long pid, std::span<uint8_t> *chunk, KernelChunks::View *view) const
{
    // A program that opened the kernel's device itself holds its chunks
    // there; one served by the stand-in, in the carve-out.
    if (kernel_) {
        const ChunkPool::Access access = kernel_->find(ref, pid, view);
        if (access != ChunkPool::Access::Unknown) {
            *chunk = view->bytes();
            return access;
        }
    }
    return chunks_->find(ref, pid, chunk);
}

int32_t Driver::tool_call(const Peer &peer, const wire::Tool &tool, std::span<uint8_t> message, Note *note)
{
    const uint32_t ref = first_word(message);
    std::span<uint8_t> chunk;
    KernelChunks::View view;
    switch (find_chunk(ref, peer.pid, &chunk, &view)) {
    case ChunkPool::Access::Unknown:
        note->refuse("unknown chunk 0x%x", ref);
        return refusal::kNoChunk;
    case ChunkPool::Access::NotHeld:
        note->refuse("chunk 0x%x is not this process's", ref);
        return refusal::kNotHeld;
    case ChunkPool::Access::Held:
        break;
    }
    note->block = blocks_.tool(tool, chunk);
    note->kind = Note::Kind::Block;
    return note->block.result;
}

// A tool transfer is matched by the header in its chunk, which must be the caller's.
bool Driver::answer_recorded(const Peer &peer, uint32_t service, const catalogue::Command *command,
                             std::span<uint8_t> message, int32_t *result, uint64_t *recorded)
{
    std::span<uint8_t> chunk;
    KernelChunks::View view;
    if ((service == IPC_SVC_PANEL_TOOL || service == IPC_SVC_PQ) && message.size() == wire::kToolMessageLength &&
        find_chunk(first_word(message), peer.pid, &chunk, &view) != ChunkPool::Access::Held)
        return false; // the model refuses it as it would
    const std::optional<AnswerFrom::Answer> answer = answer_from_->answer(service, command, message, chunk);
    if (!answer)
        return false;
    *result = answer->result;
    *recorded = answer->recorded;
    if (answer->recorded != 0 && answer_from_->just_used_up() && trace_.on()) {
        // Said once: what comes next is the model's (or, --strict, refused).
        if (trace_.format() == Trace::Format::Json)
            trace_.write("{\"answer_from\":\"used up\",\"strict\":" +
                         std::string(answer_from_->strict() ? "true" : "false") + "}");
        else
            trace_.write("answer-from: the recording is used up: every later call is " +
                         std::string(answer_from_->strict() ? "refused (--strict)" : "answered by the model") +
                         "; 'dispsim rewind' starts it again");
    }
    return true;
}

int32_t Driver::call(const Peer &peer, uint32_t service, std::span<uint8_t> message, Scratch &scratch)
{
    calls_.fetch_add(1, std::memory_order_relaxed);
    std::span<const uint8_t> request;
    if (trace_.on()) {
        const std::size_t n = std::min(message.size(), scratch.request.size());
        std::memcpy(scratch.request.data(), message.data(), n);
        request = std::span(scratch.request.data(), n);
    }

    const catalogue::Decoded decoded = catalogue::decode(service, message.data(), message.size());
    const Command *command = decoded.command;
    Note note;
    int32_t result = 0;
    if (const std::optional<int32_t> fault = faults_.fail_call(service, command)) {
        result = *fault;
        note.kind = Note::Kind::Fault;
    } else if (answer_from_ != nullptr && answer_recorded(peer, service, command, message, &result, &note.recorded)) {
        note.kind = Note::Kind::Recorded;
        if (note.recorded == 0)
            note.refuse("no recorded call matches (--strict)");
    } else if (command == nullptr) {
        const std::string_view why = catalogue::describe(decoded.problem);
        note.refuse("%.*s", static_cast<int>(why.size()), why.data());
        result = refusal::kMalformed;
    } else if (service == IPC_SVC_DISP && !hardware_.admits(*command, message, note.why, sizeof note.why)) {
        note.kind = Note::Kind::Refused;
        result = refusal::kNoDevice;
    } else if (service == IPC_SVC_DISP) {
        if (!misbehave_.drops(*command) && model_.apply(*command, message) == Model::Outcome::Full) {
            note.refuse("model full (%zu settings)", Model::kMaxSettings);
            result = refusal::kFull;
        }
    } else if (service == IPC_SVC_PANEL_TOOL) {
        result = tool_call(peer, wire::kPanelTool, message, &note);
    } else if (service == IPC_SVC_PQ && message.size() == wire::kToolMessageLength) {
        result = tool_call(peer, wire::kPqTool, message, &note);
    } else if (service == IPC_SVC_PQ) {
        note.block = blocks_.pq_entry(message);
        note.kind = Note::Kind::Block;
        result = note.block.result;
    } else if (service == IPC_SVC_SDEBUG) {
        note.block = blocks_.debug(message);
        note.kind = Note::Kind::Block;
        result = note.block.result;
    }
    if (note.kind == Note::Kind::Block && note.block.result < 0)
        note.refuse("%s", note.block.why);

    // A query that the driver answered may answer what a rule says instead.
    if (command != nullptr && note.kind != Note::Kind::Fault && note.kind != Note::Kind::Refused && command->query() &&
        command->succeeded(result) && faults_.answer(*command, message))
        note.kind = Note::Kind::Fault;
    if (command != nullptr && note.kind != Note::Kind::Refused && command->query() && command->succeeded(result))
        misbehave_.answer(peer.connection, *command, message);

    if (trace_.on())
        trace_call(peer, service, request, message, result, note, scratch);
    return result;
}

void Driver::trace_call(const Peer &peer, uint32_t service, std::span<const uint8_t> request,
                        std::span<const uint8_t> reply, int32_t result, const Note &note, Scratch &scratch)
{
    const catalogue::Call call{peer.pid, service, request, reply, result};
    const std::span<char> room(scratch.line);
    const bool json = trace_.format() == Trace::Format::Json;
    const std::size_t n = json ? catalogue::format_call_json(call, room.first(catalogue::kLineRoom))
                               : catalogue::format_call_text(call, room.first(catalogue::kLineRoom));
    Appender line(room, n);
    const Blocks::Outcome &b = note.block;
    char block[96];
    if (json) {
        line.reopen();
        switch (note.kind) {
        case Note::Kind::None:
            break;
        case Note::Kind::Fault:
            line.put(",\"fault\":true");
            break;
        case Note::Kind::Refused:
            line.print(",\"refused\":\"%s\"", note.why);
            if (const std::string_view name = common::result_name(result); !name.empty())
                line.print(",\"result_name\":\"%.*s\"", static_cast<int>(name.size()), name.data());
            break;
        case Note::Kind::Block:
            line.put(block_text(b, wire::format_tool_block_json, block));
            break;
        case Note::Kind::Recorded:
            line.print(",\"recorded\":%llu", static_cast<unsigned long long>(note.recorded));
            break;
        }
        line.put("}");
    } else {
        switch (note.kind) {
        case Note::Kind::None:
            break;
        case Note::Kind::Fault:
            line.put(" [fault]");
            break;
        case Note::Kind::Refused:
            // The result's name beside its number; a fault rule's result is its own.
            if (const std::string_view name = common::result_name(result); !name.empty())
                line.print(" (%.*s)", static_cast<int>(name.size()), name.data());
            line.print(" [refused: %s]", note.why);
            break;
        case Note::Kind::Block:
            line.put(block_text(b, wire::format_tool_block_text, block));
            break;
        case Note::Kind::Recorded:
            line.print(" [recorded #%llu]", static_cast<unsigned long long>(note.recorded));
            break;
        }
    }
    trace_.write(line.text());
}

int32_t Driver::allocate_chunk(const Peer &peer, uint32_t size, ChunkGrant *grant, Scratch &scratch)
{
    // A fault rule takes the pool's place: allocate() is not called, so an injected failure
    // reserves nothing that would have to be given back.
    const std::optional<int32_t> fault = faults_.fail_chunk(FaultRule::Target::ChunkAlloc);
    const int32_t result = fault ? *fault : chunks_->allocate(size, peer.pid, peer.connection, grant);
    // Whatever *grant held before must not go out with a failure.
    if (result != 0)
        *grant = ChunkGrant{};
    if (!trace_.on())
        return result;
    Appender line(scratch.line, 0);
    if (trace_.format() == Trace::Format::Json) {
        // The object is left open here; the put() after the optional members closes it, with or
        // without the fault mark.
        line.print("{\"pid\":%ld,\"chunk\":\"alloc\",\"size\":%u,\"result\":%d", peer.pid, size, result);
        if (result == 0)
            line.print(",\"ref\":%u,\"offset\":%llu", grant->ref, static_cast<unsigned long long>(grant->offset));
        line.put(fault ? ",\"fault\":true}" : "}");
    } else {
        line.print("[%ld] chunk-alloc size=%u -> %d", peer.pid, size, result);
        // -ENOMEM gets its own words because here it means that no free range of the carve-out is
        // large enough, not that the host has run out of memory.
        if (result == 0)
            line.print(" ref=0x%x offset=0x%llx", grant->ref, static_cast<unsigned long long>(grant->offset));
        else if (fault)
            line.put(" [fault]");
        else
            line.print(" [refused: %s]", result == -ENOMEM ? "no room in the carve-out" : std::strerror(-result));
    }
    trace_.write(line.text());
    return result;
}

int32_t Driver::free_chunk(const Peer &peer, const ChunkGrant &grant, Scratch &scratch)
{
    const std::optional<int32_t> fault = faults_.fail_chunk(FaultRule::Target::ChunkFree);
    // A failed free keeps the chunk, as the device would.
    const int32_t result = fault ? *fault : chunks_->release(grant.ref, peer.pid);
    if (!trace_.on())
        return result;
    Appender line(scratch.line, 0);
    if (trace_.format() == Trace::Format::Json) {
        line.print("{\"pid\":%ld,\"chunk\":\"free\",\"ref\":%u,\"result\":%d", peer.pid, grant.ref, result);
        line.put(fault ? ",\"fault\":true}" : "}");
    } else {
        line.print("[%ld] chunk-free ref=0x%x -> %d", peer.pid, grant.ref, result);
        // The fault is tested first, because an injected result may be the same errno as a real
        // refusal.
        if (fault)
            line.put(" [fault]");
        else if (result == -ENOENT)
            line.put(" [refused: unknown chunk]");
        else if (result == -EACCES)
            line.put(" [refused: not this process's chunk]");
    }
    trace_.write(line.text());
    return result;
}

void Driver::greeted(const Peer &peer)
{
    // closed() takes down only `open_`, so `connections_` stays the total since start that
    // status() prints.
    connections_.fetch_add(1, std::memory_order_relaxed);
    open_.fetch_add(1, std::memory_order_relaxed);
    if (!trace_.on())
        return;
    char text[160];
    if (trace_.format() == Trace::Format::Json)
        std::snprintf(text, sizeof text, "{\"pid\":%ld,\"hello\":{\"uid\":%u,\"version\":%u}}", peer.pid, peer.uid,
                      unsigned{kVersion});
    else
        std::snprintf(text, sizeof text, "[%ld] hello uid=%u version=%u", peer.pid, peer.uid, unsigned{kVersion});
    trace_.write(text);
}

void Driver::closed(const Peer &peer, bool was_greeted)
{
    // A peer that left before its greeting was not added to `open_`, so subtracting for it would
    // make the count too low.
    if (was_greeted)
        open_.fetch_sub(1, std::memory_order_relaxed);
    // Comes before the tracing check, because the connection's chunks must go back to the
    // carve-out whether or not anything is traced.
    const std::size_t released = chunks_->release_connection(peer.connection);
    // A peer that neither greeted nor held a chunk leaves no line.
    if (!trace_.on() || (!was_greeted && released == 0))
        return;
    char text[160];
    if (trace_.format() == Trace::Format::Json)
        std::snprintf(text, sizeof text, "{\"pid\":%ld,\"closed\":{\"chunks_released\":%zu}}", peer.pid, released);
    else if (released != 0)
        std::snprintf(text, sizeof text, "[%ld] closed, %zu chunk%s released", peer.pid, released,
                      released == 1 ? "" : "s");
    else
        std::snprintf(text, sizeof text, "[%ld] closed", peer.pid);
    trace_.write(text);
}

void Driver::refused(const Peer &peer, std::string_view why)
{
    if (!trace_.on())
        return;
    // The reason is escaped in either form, so that a line break in it cannot start a trace line
    // of its own.
    if (trace_.format() == Trace::Format::Json)
        trace_.write("{\"pid\":" + std::to_string(peer.pid) + ",\"refused\":" + json_string(why) + "}");
    else
        trace_.write("[" + std::to_string(peer.pid) + "] [refused: " + escape_peer_text(why, 1024) + "]");
}

// ---------------------------------------------------------------------------
// Control

namespace {

// The first word of a command line and the rest.
std::pair<std::string_view, std::string_view> split_command(std::string_view line)
{
    // Blanks inside the rest are kept: "  fault a  b " followed by a newline gives "fault" and "a
    // b". Both views point into `line`, and both are empty when it holds only blanks.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!line.empty() && blank(line.front()))
        line.remove_prefix(1);
    std::size_t end = 0;
    while (end < line.size() && !blank(line[end]))
        ++end;
    std::string_view rest = line.substr(end);
    while (!rest.empty() && blank(rest.front()))
        rest.remove_prefix(1);
    while (!rest.empty() && blank(rest.back()))
        rest.remove_suffix(1);
    return {line.substr(0, end), rest};
}

} // namespace

std::string Driver::status(bool json) const
{
    const ChunkPool::Usage usage = chunks_->usage();
    nlohmann::json s = {
        {"pid", static_cast<long>(getpid())},
        {"protocol", kVersion},
        {"socket", socket_path_},
        {"connections", {{"open", open_.load()}, {"total", connections_.load()}}},
        {"calls", calls_.load()},
        {"carveout", {{"size", chunks_->size()}, {"chunks", usage.chunks}, {"bytes", usage.bytes}}},
        {"model", {{"settings", model_.size()}, {"changes", model_.changes()}}},
        {"blocks", {{"bytes", blocks_.kept_bytes()}}},
        {"faults", {{"enabled", faults_.enabled()}, {"rules", faults_.size()}}},
        {"hardware", hardware_.to_json()},
    };
    if (answer_from_ != nullptr)
        s["answer_from"] = answer_from_->status_json();
    if (kernel_)
        s["chunk_device"] = kernel_->path();
    if (json)
        return s.dump(2) + "\n";
    std::string out;
    out += "dispsimd: pid " + std::to_string(getpid()) + ", protocol " + std::to_string(kVersion) + "\n";
    out += "socket: " + socket_path_ + "\n";
    out += "connections: " + std::to_string(open_.load()) + " open, " + std::to_string(connections_.load()) +
           " since start\n";
    out += "calls: " + std::to_string(calls_.load()) + "\n";
    out += "carve-out: " + std::to_string(chunks_->size()) + " bytes, " + std::to_string(usage.chunks) +
           " chunks held (" + std::to_string(usage.bytes) + " bytes)\n";
    if (kernel_)
        out += "chunk device: " + kernel_->path() + " (the kernel's, looked up first)\n";
    out += "model: " + std::to_string(model_.size()) + " settings, " + std::to_string(model_.changes()) + " changes\n";
    out += "blocks: " + std::to_string(blocks_.kept_bytes()) + " bytes kept\n";
    out += "faults: " + std::to_string(faults_.size()) + " rules" +
           (faults_.enabled() ? "" : " (injection off: --no-faults)") + "\n";
    out += hardware_.to_text();
    if (answer_from_ != nullptr)
        out += answer_from_->status_text();
    return out;
}

std::string Driver::state(bool json) const
{
    if (json) {
        // The blocks become one more member of the model's object. to_json() is called without
        // `whole`, so they are not given in full hex as "bytes".
        nlohmann::json s = model_.to_json();
        s["blocks"] = blocks_.to_json();
        // Pretty when it fits a frame; a model filled to its bounds goes compact.
        std::string text = s.dump(2) + "\n";
        if (text.size() > kMaxFramePayload)
            text = s.dump() + "\n";
        return text;
    }
    std::string out = model_.to_text() + blocks_.to_text();
    return out.empty() ? "nothing set: every query answers its default\n" : out;
}

// The frame as PNG bytes, which the client writes where it likes: the
// daemon writes no file at a client's word.
Status Driver::snapshot(bool overlay, std::string *reply) const
{
    Picture picture;
    std::string error;
    if (!snapshot_png(model_, overlay, screen::PngCompression::Small, &picture, &error)) {
        *reply = "snapshot: " + error;
        return Status::Refused;
    }
    if (picture.png.size() > kMaxFramePayload) {
        *reply = "snapshot: the PNG is " + std::to_string(picture.png.size()) + " bytes, more than a frame carries (" +
                 std::to_string(kMaxFramePayload) + ")";
        return Status::Refused;
    }
    // On success the reply is raw PNG bytes, on a refusal it is text; the status tells the client
    // which it got.
    reply->assign(picture.png.begin(), picture.png.end());
    return Status::Ok;
}

// "panel 0x7", "pq 12": one tool block forgotten.
Status Driver::clear_block(std::string_view words, std::string *reply)
{
    const auto [kind, rest] = split_command(words);
    const wire::Tool *tool = kind == "panel" ? &wire::kPanelTool : kind == "pq" ? &wire::kPqTool : nullptr;
    uint32_t selector = 0;
    // from_chars() accepts no prefix, so it is taken off here and picks the base: "10" is selector
    // ten, "0x10" sixteen.
    const bool hex = rest.starts_with("0x") || rest.starts_with("0X");
    const std::string_view digits = hex ? rest.substr(2) : rest;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), selector, hex ? 16 : 10);
    // from_chars() stops at the first character that does not fit, so its end is compared too:
    // "12x" parses as 12 but is refused. A sign or a value beyond 32 bits fails as well, and a
    // bare "0x" leaves no digits.
    if (tool == nullptr || digits.empty() || r.ec != std::errc{} || r.ptr != digits.data() + digits.size()) {
        *reply = "clear-block takes panel|pq and a selector (decimal or 0x hex), not '" + std::string(words) + "'";
        return Status::Refused;
    }
    if (!blocks_.clear_tool_block(*tool, selector)) {
        *reply = "no " + std::string(kind) + " tool block is kept under selector " + std::string(rest);
        return Status::Refused;
    }
    return Status::Ok;
}

Status Driver::control(const Peer &peer, std::string_view line, std::string *reply)
{
    const auto [command, rest] = split_command(line);
    Status status = Status::Ok;
    reply->clear();
    const bool json = rest == "--json";
    if ((command == "status" || command == "state") && (rest.empty() || json)) {
        *reply = command == "status" ? this->status(json) : state(json);
    } else if (command == "reset" && rest.empty()) {
        model_.reset();
        blocks_.reset();
    } else if (command == "fault" && !rest.empty()) {
        if (!faults_.add(rest, reply))
            status = Status::Refused;
    } else if (command == "faults" && rest.empty()) {
        *reply = faults_.list();
    } else if (command == "clear" && rest.empty()) {
        faults_.clear();
    } else if (command == "snapshot" && (rest.empty() || rest == "overlay")) {
        status = snapshot(rest == "overlay", reply);
    } else if (command == "save" && rest.empty()) {
        *reply = state_text(model_, blocks_);
        if (reply->size() > kMaxFramePayload) {
            *reply = "the state is " + std::to_string(reply->size()) + " bytes, more than a control reply carries (" +
                     std::to_string(kMaxFramePayload) + "): start dispsimd with --state FILE to keep it";
            status = Status::Refused;
        }
    } else if (command == "load") {
        if (!load_state_text(rest, model_, blocks_, reply))
            status = Status::Refused;
    } else if (command == "rewind" && rest.empty()) {
        if (answer_from_ == nullptr) {
            *reply = "rewind starts a recording again: this daemon answers from none (dispsimd --answer-from FILE)";
            status = Status::Refused;
        } else {
            answer_from_->rewind();
        }
    } else if (command == "clear-block") {
        status = clear_block(rest, reply);
    } else {
        *reply = command.empty() ? "empty command" : "unknown command: " + common::quoted_excerpt(line);
        status = Status::Refused;
    }
    // A refusal may quote what the peer sent (a rule's words, the line):
    // escaped, so that it can neither forge trace lines nor reach a
    // terminal as control codes.
    if (status != Status::Ok)
        *reply = escape_peer_text(*reply, 1024);

    if (trace_.on()) {
        const char *said = status == Status::Ok ? "ok" : "refused";
        if (trace_.format() == Trace::Format::Json) {
            // JSON escapes control characters itself; a long line is cut.
            std::string shown(line.substr(0, 512));
            if (line.size() > shown.size())
                shown += "...";
            std::string text = "{\"pid\":" + std::to_string(peer.pid) + ",\"control\":" + json_string(shown) +
                               ",\"status\":\"" + said + "\"";
            if (status != Status::Ok)
                text += ",\"reason\":" + json_string(*reply);
            trace_.write(text + "}");
        } else {
            std::string text =
                "[" + std::to_string(peer.pid) + "] control \"" + escape_peer_text(line) + "\" -> " + said;
            if (status != Status::Ok)
                text += ": " + *reply;
            trace_.write(text);
        }
    }
    return status;
}

} // namespace dispmw::sim
