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

#include <nlohmann/json.hpp>

#include "sim/client/unique_fd.h"
#include "sim/daemon/blocks.h"
#include "sim/daemon/model.h"
#include "sim/protocol.h"

namespace dispmw::sim {

// Reads and writes bounded text files and turns the Model and Blocks into saved-state text and
// back. The file functions know nothing of JSON and the state functions touch no file; a string is
// what passes between them. Reading checks the opened descriptor, not the path, so the file
// checked is the file read, and *text may hold a partial file after a failure. Writing fills a
// temporary file and renames it over the target. Loading tries the text on scratch objects before
// the real ones. Failures return false with the reason in *why.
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
    // Gives false so that callers can return it directly. The limit is shown in KiB: a max of
    // 1048576 reads as 1024 KiB.
    const auto too_big = [&](uint64_t size) {
        *why = "is " + std::to_string(size) + " bytes, more than the " + std::to_string(max >> 10) + " KiB " +
               std::string(what) + " may have";
        return false;
    };
    if (static_cast<uint64_t>(st.st_size) > max)
        return too_big(static_cast<uint64_t>(st.st_size));
    // It may grow meanwhile: the reading stops once past the bound.
    text->clear();
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (error_number != nullptr)
                *error_number = errno;
            *why = std::strerror(errno);
            return false;
        }
        if (n == 0)
            return true;
        text->append(buffer, static_cast<std::size_t>(n));
        // Checked after each read, so the text passes the bound by at most one buffer: with a max
        // of 20000, a second full read makes it 32768 and ends the reading. A file of exactly max
        // bytes is accepted.
        if (text->size() > max)
            return too_big(text->size());
    }
}

bool write_file_atomically(const std::string &path, std::string_view content, std::string *why)
{
    // Beside the target, because rename() works only within one file system. mkostemp() writes the
    // chosen name over the X's, and the later steps use that name.
    std::string temporary = path + ".XXXXXX";
    // mkstemp creates it 0600, whatever the umask.
    UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) {
        *why = "cannot create a file beside it: " + std::string(std::strerror(errno));
        return false;
    }
    // The reason is taken from errno before unlink(), which may overwrite it.
    const auto fail = [&](const std::string &what) {
        *why = what + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    };
    if (fchmod(fd.get(), 0600) != 0)
        return fail("chmod");
    // write() may take fewer bytes than asked, so the loop goes on from `done`. Empty content
    // skips it and leaves an empty file.
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail("write");
        done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename; otherwise a crash could leave the target's name
    // on a file without its content.
    if (fsync(fd.get()) != 0)
        return fail("fsync");
    // release() gives up the descriptor first, so that UniqueFd does not close it a second time.
    // The result matters, since some file systems report a failed write only at close().
    if (close(fd.release()) != 0)
        return fail("close");
    // Replaces the target in one step: whoever opens the path finds the old content or the new,
    // not a mixture.
    if (rename(temporary.c_str(), path.c_str()) != 0)
        return fail("rename");
    return true;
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
    nlohmann::json s;
    try {
        s = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error &e) {
        *why = "not JSON (at byte " + std::to_string(e.byte) + ")";
        return false;
    }
    // The order matters: s["format"] throws if the JSON is an array or a number, and would insert
    // a null for a missing member.
    if (!s.is_object() || !s.contains("format") || s["format"] != kStateFormat) {
        *why = "not a saved dispsim state (no \"format\": \"dispsim-state\")";
        return false;
    }
    // dump() shows the version as JSON, so one saved as a string appears in its quotes; a missing
    // one is reported as none.
    if (!s.contains("version") || s["version"] != kStateVersion) {
        *why = "a state of version " + (s.contains("version") ? s["version"].dump() : std::string("none")) +
               ", this build reads version " + std::to_string(kStateVersion);
        return false;
    }
    if (!s.contains("states")) {
        *why = "no \"states\"";
        return false;
    }
    // A state without "blocks" loads as if it had an empty object there.
    const nlohmann::json no_blocks = nlohmann::json::object();
    const nlohmann::json &kept = s.contains("blocks") ? s["blocks"] : no_blocks;
    // Both tried on scratch copies first: all or nothing.
    {
        Model trial;
        Blocks trial_blocks;
        if (!trial.load_json(s["states"], why)) {
            *why = "states: " + *why;
            return false;
        }
        if (!trial_blocks.load_json(kept, why)) {
            *why = "blocks: " + *why;
            return false;
        }
    }
    // Loads the same JSON the scratch objects have just accepted, the model first and the blocks
    // only if that succeeded.
    return model.load_json(s["states"], why) && blocks.load_json(kept, why);
}

} // namespace dispmw::sim
