// SPDX-License-Identifier: MIT
// dispsimd --answer-from FILE: the driver answers from a recording.  Each
// request is matched to the recorded call with the same service, command
// and keys (the catalogue's Key fields; for a tool transfer the tool, the
// header's selector and direction; for the PQ entry and the debug records
// the selector and whether it reads), in recorded order per key.  A match
// gives back the recorded result and reply bytes, and a tool READ the
// recorded header and payload in its chunk; the model is left as it is.
// What matches nothing is answered by the model and counted, or refused
// with --strict.  Safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "catalogue/catalogue.h"
#include "sim/recording/recording.h"

namespace dispmw::sim {

class AnswerFrom {
public:
    // The result a request that matches nothing gets with --strict (-ENOMSG).
    static constexpr int32_t kUnmatched = -42;

    // nullptr with the reason in *error (the reader's line).
    static std::unique_ptr<AnswerFrom> load(const std::string &path, bool strict, std::string *error);

    struct Answer {
        int32_t result = 0;
        uint64_t recorded = 0; // the recorded event's number; 0: refused (--strict)
    };
    // A display, PQ entry or debug message (`message` answered in place), or
    // a tool transfer whose chunk is `chunk` (empty for any other message).
    // nullopt: no match, for the model to answer.
    std::optional<Answer> answer(uint32_t service, const catalogue::Command *command, std::span<uint8_t> message,
                                 std::span<uint8_t> chunk);

    [[nodiscard]] nlohmann::json status_json() const;
    [[nodiscard]] std::string status_text() const;

    [[nodiscard]] bool strict() const noexcept { return strict_; }
    // Every recorded call may answer again, from the first; the counts start over.
    void rewind();
    // True once, when the last recorded call has answered (for one warning).
    bool just_used_up();

private:
    AnswerFrom() = default;
    void fill(); // by_key_ from the recording; mutex_ held or not yet shared

    std::string path_;
    bool strict_ = false;
    recording::Recording recording_;
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<const recording::Event *>> by_key_;
    std::size_t matched_ = 0;
    std::size_t unmatched_ = 0;
    std::size_t left_ = 0; // recorded calls not yet answered
    bool used_up_said_ = false;
};

} // namespace dispmw::sim
