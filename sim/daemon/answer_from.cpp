// SPDX-License-Identifier: MIT
#include "sim/daemon/answer_from.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "sim/daemon/tool_convention.h"
#include "wire/services.h"
#include "wire/tool_block.h"
#include "wire/tools.h"

namespace dispmw::sim {

namespace {

// Answers calls from a recording in place of the model. load() queues each recorded call that has
// a key under the text key_of() makes, in recorded order; answer() makes the same key for a live
// call and uses up the oldest one left. Both sides must go through key_of(), or nothing would
// match. The queues and counters change under mutex_. Words that lie past the end of a message
// read as 0.
uint32_t word(std::span<const uint8_t> bytes, std::size_t index)
{
    uint32_t w = 0;
    if (bytes.size() >= (index + 1) * 4)
        std::memcpy(&w, bytes.data() + index * 4, 4);
    return w;
}

// The exact length tells a tool transfer from the other messages of the same service; null means
// an ordinary message, answered in place.
const wire::Tool *tool_of(uint32_t service, std::size_t length)
{
    if (length != wire::kToolMessageLength)
        return nullptr;
    if (service == IPC_SVC_PANEL_TOOL)
        return &wire::kPanelTool;
    if (service == IPC_SVC_PQ)
        return &wire::kPqTool;
    return nullptr;
}

// The key a call is matched by; empty for one that cannot be matched.
// `header` is a tool transfer's chunk header (before the call).
std::string key_of(uint32_t service, const catalogue::Command *command, std::span<const uint8_t> message,
                   std::span<const uint8_t> header)
{
    // Without a known command there is no key: load() leaves such a call out, and answer() counts
    // it as unmatched.
    if (command == nullptr)
        return {};
    std::string key = std::to_string(service);
    key += ' ';
    key += command->name;
    // A selector and a direction: the tools, the PQ entry and the debug records.
    const auto selected = [&key](uint32_t selector, bool read) {
        // For selector 5 this adds " sel=5 read" or " sel=5 write", so reads and writes of one
        // selector queue apart.
        key += " sel=";
        key += std::to_string(selector);
        key += read ? " read" : " write";
        return key;
    };
    if (tool_of(service, message.size()) != nullptr) {
        // A cut header is refused, since word() would give 0 for what is missing and could match
        // another selector's calls.
        if (header.size() < wire::kToolHeaderSize)
            return {};
        return selected(word(header, wire::kToolSelectorWord),
                        word(header, wire::kToolDirectionWord) == wire::kToolRead);
    }
    // The direction is a single byte here, and 0 is the read.
    if (service == IPC_SVC_PQ && message.size() == wire::kPqEntryLength)
        return selected(word(message, 0), message[convention::kPqEntryDirectionByte] == 0);
    // The offset is in bytes while word() counts words, hence the division.
    if (service == IPC_SVC_SDEBUG)
        return selected(word(message, 0),
                        word(message, convention::kDebugDirectionOffset / 4) == convention::kToolRead);
    // Only Key fields tell calls apart; calls that differ in other fields share a queue and are
    // answered in recorded order.
    for (const catalogue::Field &f : command->fields) {
        if (f.kind != catalogue::Kind::Key)
            continue;
        key += ' ';
        key += f.name;
        key += '=';
        key += std::to_string(catalogue::unsigned_value(f, message));
    }
    return key;
}

} // namespace

std::unique_ptr<AnswerFrom> AnswerFrom::load(const std::string &path, bool strict, std::string *error)
{
    std::optional<recording::Recording> rec = recording::read_file(path, error);
    if (!rec)
        return nullptr;
    std::unique_ptr<AnswerFrom> a(new AnswerFrom);
    a->path_ = path;
    a->strict_ = strict;
    a->recording_ = std::move(*rec);
    a->fill();
    return a;
}

void AnswerFrom::fill()
{
    by_key_.clear();
    left_ = 0;
    for (const recording::Event &e : recording_.events) {
        if (e.kind != recording::Event::Kind::Call)
            continue;
        const catalogue::Decoded d = catalogue::decode(e.service, e.request.data(), e.request.size());
        const std::string key = key_of(e.service, d.command, e.request, e.before);
        if (!key.empty()) {
            by_key_[key].push_back(&e);
            ++left_;
        }
    }
}

void AnswerFrom::rewind()
{
    const std::lock_guard lock(mutex_);
    fill();
    matched_ = 0;
    unmatched_ = 0;
    used_up_said_ = false;
}

bool AnswerFrom::just_used_up()
{
    const std::lock_guard lock(mutex_);
    if (left_ != 0 || used_up_said_ || matched_ == 0)
        return false;
    used_up_said_ = true;
    return true;
}

std::optional<AnswerFrom::Answer> AnswerFrom::answer(uint32_t service, const catalogue::Command *command,
                                                     std::span<uint8_t> message, std::span<uint8_t> chunk)
{
    const std::string key = key_of(service, command, message, chunk);
    const std::lock_guard lock(mutex_);
    const auto it = key.empty() ? by_key_.end() : by_key_.find(key);
    if (it == by_key_.end() || it->second.empty()) {
        ++unmatched_;
        if (strict_)
            return Answer{kUnmatched, 0};
        return std::nullopt;
    }
    const recording::Event &e = *it->second.front();
    it->second.pop_front();
    ++matched_;
    --left_;
    const wire::Tool *tool = tool_of(service, message.size());
    if (tool == nullptr) {
        if (e.reply.size() == message.size())
            std::memcpy(message.data(), e.reply.data(), message.size());
    } else if (recording::succeeded(e) && word(e.before, wire::kToolDirectionWord) == wire::kToolRead) {
        // A READ: the recorded header and payload, as far as this chunk
        // holds them; a length word past the chunk is cut to its room, so
        // the library copies out no byte beyond it.
        const std::size_t n = std::min(chunk.size(), e.after.size());
        std::memcpy(chunk.data(), e.after.data(), n);
        const std::size_t length_at = tool->length_word * sizeof(uint32_t);
        if (n >= wire::kToolHeaderSize && word(chunk, tool->length_word) > n - wire::kToolHeaderSize) {
            const auto room = static_cast<uint32_t>(n - wire::kToolHeaderSize);
            std::memcpy(chunk.data() + length_at, &room, sizeof room);
        }
    }
    return Answer{e.result, e.n};
}

nlohmann::json AnswerFrom::status_json() const
{
    const std::lock_guard lock(mutex_);
    nlohmann::json out = {{"file", path_},           {"strict", strict_}, {"matched", matched_},
                          {"unmatched", unmatched_}, {"left", left_},     {"used_up", left_ == 0}};
    // Lines of the recording that could not be read: answers it cannot give.
    if (const std::string lost = recording_.losses(); !lost.empty())
        out["lost"] = lost;
    return out;
}

std::string AnswerFrom::status_text() const
{
    const nlohmann::json s = status_json();
    return "answer-from: " + path_ + ", " + std::to_string(s["matched"].get<std::size_t>()) + " matched, " +
           std::to_string(s["unmatched"].get<std::size_t>()) +
           (strict_ ? " unmatched (refused: --strict)" : " unmatched (answered by the model)") + ", " +
           std::to_string(s["left"].get<std::size_t>()) + " recorded calls left" +
           (s.contains("lost") ? "; the recording lost " + s["lost"].get<std::string>() : std::string()) +
           (s["used_up"].get<bool>() ? " (used up: 'dispsim rewind' starts it again)" : "") + "\n";
}

} // namespace dispmw::sim
