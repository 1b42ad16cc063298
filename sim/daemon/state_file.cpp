// SPDX-License-Identifier: MIT
#include "sim/daemon/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/eintr.h"
#include "sim/client/unique_fd.h"
#include "sim/daemon/blocks.h"
#include "sim/daemon/model.h"
#include "sim/protocol.h"

namespace dispmw::sim {

bool read_bounded_file(const std::string &path, uint64_t max, std::string_view what, std::string *text,
                       std::string *why, int *error_number)
{
    if (error_number != nullptr)
        *error_number = 0;
    // O_NONBLOCK: opening a FIFO does not wait for a writer.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) {
        if (error_number != nullptr)
            *error_number = errno;
        *why = std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *why = "is a directory, not a file";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = S_ISFIFO(st.st_mode)  ? "is a FIFO, not a regular file"
               : S_ISCHR(st.st_mode) ? "is a device, not a regular file"
               : S_ISBLK(st.st_mode) ? "is a device, not a regular file"
                                     : "is not a regular file";
        return false;
    }
    const auto too_big = [&](uint64_t size) {
        *why = "is " + std::to_string(size) + " bytes, more than the " + std::to_string(max >> 10) + " KiB " +
               std::string(what) + " may have";
        return false;
    };
    if (static_cast<uint64_t>(st.st_size) > max)
        return too_big(static_cast<uint64_t>(st.st_size));
    // It may grow meanwhile: the reading stops once past the bound.
    text->clear();
    text->reserve(static_cast<std::size_t>(st.st_size));
    char buffer[16384];
    for (;;) {
        const ssize_t n = common::retry_eintr([&] { return read(fd.get(), buffer, sizeof buffer); });
        if (n < 0) {
            if (error_number != nullptr)
                *error_number = errno;
            *why = std::strerror(errno);
            return false;
        }
        if (n == 0)
            return true;
        text->append(buffer, static_cast<std::size_t>(n));
        if (text->size() > max)
            return too_big(text->size());
    }
}

std::string state_text(const Model &model, const Blocks &blocks)
{
    nlohmann::json s = model.to_json();
    // load_state_text() checks these two members before it reads anything else.
    s["format"] = kStateFormat;
    s["version"] = kStateVersion;
    s["blocks"] = blocks.to_json(true);
    // Pretty when a control reply carries it, compact beyond.
    std::string text = s.dump(2) + "\n";
    // Both forms hold the same JSON, so either can be loaded again.
    if (text.size() > kMaxFramePayload)
        text = s.dump() + "\n";
    return text;
}

bool load_state_text(std::string_view text, Model &model, Blocks &blocks, std::string *why)
{
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        *why = "empty: not a saved dispsim state";
        return false;
    }
    nlohmann::json s;
    std::string error;
    if (!common::parse_bounded_json(text, s, error, common::kMaxJsonDepth, kMaxStateValues)) {
        *why = error;
        return false;
    }
    if (!s.is_object() || !s.contains("format") || s["format"] != kStateFormat) {
        *why = "not a saved dispsim state (no \"format\": \"dispsim-state\")";
        return false;
    }
    if (!s.contains("version") || s["version"] != kStateVersion) {
        *why = "a state of version " +
               (s.contains("version") ? common::json_excerpt(s["version"]) : std::string("none")) +
               ", this build reads version " + std::to_string(kStateVersion);
        return false;
    }
    if (std::string unknown =
            common::unknown_member(s, {"format", "version", "changes", "settings", "states", "blocks"});
        !unknown.empty()) {
        *why = std::move(unknown);
        return false;
    }
    if (!s.contains("states")) {
        *why = "no \"states\"";
        return false;
    }
    const nlohmann::json no_blocks = nlohmann::json::object();
    const nlohmann::json &kept = s.contains("blocks") ? s["blocks"] : no_blocks;
    // Both tried on scratch copies first: all or nothing.
    {
        Model trial;
        Blocks trial_blocks;
        trial_blocks.set_max_kept_bytes(blocks.max_kept_bytes());
        if (!trial.load_json(s["states"], why)) {
            *why = "states: " + *why;
            return false;
        }
        if (!trial_blocks.load_json(kept, why)) {
            *why = "blocks: " + *why;
            return false;
        }
    }
    return model.load_json(s["states"], why) && blocks.load_json(kept, why);
}

} // namespace dispmw::sim
