// SPDX-License-Identifier: MIT
// dispctl -f FILE: a batch of command lines, read whole and bounded, every
// line checked before the first one runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "call.h"
#include "common/eintr.h"
#include "parser.h"
#include "shared.h"
#include "values.h"

namespace dispmw::dispctl {
namespace {

// A batch is bounded, so that a file without an end (/dev/zero) or a line
// without one cannot hold dispctl and its memory for ever.
constexpr std::size_t kLargestBatch = 16u << 20;
constexpr std::size_t kLongestLine = 64u << 10;

// A batch that cannot be run: "-f PATH: why", exit 2.
struct BatchError {
    std::string why;
};

// Reads a batch file whole: a regular file of at most kLargestBatch bytes.
// It is opened without blocking (a FIFO with no writer would block open())
// and checked on its descriptor, so what is read is what was checked.
std::string read_batch_file(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw BatchError{std::string("cannot read it: ") + std::strerror(errno)};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw BatchError{std::string("cannot read it: ") + std::strerror(errno)};
    if (!S_ISREG(st.st_mode))
        throw BatchError{"not a regular file"};
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kLargestBatch)
        throw BatchError{"larger than 16 MiB (" + std::to_string(st.st_size) + " bytes)"};
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) {
            if (used > kLargestBatch)
                throw BatchError{"larger than 16 MiB (it grew while it was read)"};
            text.resize(std::min(kLargestBatch + 1, text.size() * 2));
        }
        const ssize_t n = common::retry_eintr([&] { return ::read(fd, text.data() + used, text.size() - used); });
        if (n < 0)
            throw BatchError{std::string("cannot read it: ") + std::strerror(errno)};
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    if (used > kLargestBatch)
        throw BatchError{"larger than 16 MiB (it grew while it was read)"};
    text.resize(used);
    return text;
}

// Standard input as a batch's text.  Lines longer than kLongestLine, and
// more than kLargestBatch bytes in all, are refused as they are read.
std::string read_batch_stream(std::istream &in)
{
    std::string text;
    std::streambuf *buf = in.rdbuf();
    std::size_t line = 1, column = 0;
    for (;;) {
        const int c = buf != nullptr ? buf->sbumpc() : std::char_traits<char>::eof();
        if (c == std::char_traits<char>::eof())
            break;
        if (text.size() == kLargestBatch)
            throw BatchError{"larger than 16 MiB"};
        if (c == '\n') {
            ++line;
            column = 0;
        } else if (column++ == kLongestLine) {
            throw BatchError{"line " + std::to_string(line) + " is longer than 64 KiB"};
        }
        text += static_cast<char>(c);
    }
    if (in.bad())
        throw BatchError{"cannot read it"};
    return text;
}

// The next line of a batch's text from *at, without its newline; false at
// the end.
bool next_line(std::string_view text, std::size_t *at, std::string_view *line)
{
    if (*at >= text.size())
        return false;
    const std::size_t end = std::min(text.find('\n', *at), text.size());
    *line = text.substr(*at, end - *at);
    *at = end + 1;
    return true;
}

// Calls a batch's first pass keeps for its second, in all: beyond, a line
// is parsed again, so that a batch of many short lines costs memory in
// proportion to its size, not to its count of lines.
constexpr std::size_t kKeptTotal = 2u << 20;

// CLI11 keeps the order of what each parse took (App::parse_order_) and
// clear() leaves it: a parser reused for every line would grow by each
// line's arguments.  So a fresh one takes over after this many lines.
constexpr std::size_t kLinesPerParser = 1u << 16;

// The parser for each line a batch parses: the given one, then a fresh
// one after each kLinesPerParser lines.
class LineParsers {
public:
    explicit LineParsers(Parser &first) : first_(first) {}
    Parser &next()
    {
        if (++used_ > kLinesPerParser) {
            fresh_.reset();
            fresh_ = std::make_unique<Parser>();
            used_ = 1;
        }
        return fresh_ ? *fresh_ : first_;
    }

private:
    Parser &first_;
    std::unique_ptr<Parser> fresh_;
    std::size_t used_ = 0;
};

} // namespace

int run_batch(const Context &ctx, Parser &parser)
{
    const auto refuse = [&](const std::string &why) { return usage(ctx, "-f " + ctx.flags.file + ": " + why); };
    // The whole batch is read and bounded first, standard input too; it is
    // kept as its text alone, and each line taken from it as it comes.
    std::string text;
    try {
        text = ctx.flags.file != "-" ? read_batch_file(ctx.flags.file) : read_batch_stream(ctx.io.in);
        std::string_view line;
        std::size_t n = 1;
        for (std::size_t at = 0; next_line(text, &at, &line); ++n)
            if (line.size() > kLongestLine)
                throw BatchError{"line " + std::to_string(n) + " is longer than 64 KiB"};
    } catch (const BatchError &e) {
        return refuse(e.why);
    }

    // A line's messages name the file too: "-f bring-up.dispctl: line 5: ".
    const auto where_of = [&](std::size_t n) {
        return ctx.where + "-f " + ctx.flags.file + ": line " + std::to_string(n) + ": ";
    };
    Context line_ctx{ctx.io, ctx.flags, "", true, ctx.flags.file == "-"};
    line_ctx.flags.file.clear();
    // First every line is parsed and checked, and nothing runs if one is
    // wrong: a batch never stops half-applied at a typo.
    line_ctx.check = true;
    std::size_t wrong = 0, first_wrong = 0, lines = 0, kept_bytes = 0;
    std::deque<std::pair<std::size_t, std::unique_ptr<Call>>> kept;
    LineParsers parsers(parser);
    std::string_view line;
    for (std::size_t at = 0, n = 1; next_line(text, &at, &line); ++n) {
        lines = n;
        line_ctx.where = where_of(n);
        line_ctx.line = n;
        std::unique_ptr<Call> call;
        line_ctx.keep = kept_bytes < kKeptTotal ? &call : nullptr;
        int rc;
        try {
            const std::vector<std::string> words = split_words(line);
            rc = words.empty() ? 0 : run_line(words, line_ctx, parsers.next());
        } catch (const UsageError &e) {
            rc = usage(line_ctx, e.what());
        }
        if (rc != 0 && wrong++ == 0)
            first_wrong = n;
        if (call) {
            kept_bytes += call->footprint();
            kept.emplace_back(n, std::move(call));
        }
    }
    if (wrong > 0) {
        ctx.io.err << "dispctl: " << ctx.where << "-f " << ctx.flags.file << ": nothing was run: "
                   << (wrong == 1 ? "line " + std::to_string(first_wrong) + " is wrong"
                                  : std::to_string(wrong) + " lines are wrong, the first is line " +
                                        std::to_string(first_wrong))
                   << '\n';
        return kUsage;
    }

    line_ctx.check = false;
    line_ctx.keep = nullptr;
    int first_failure = 0, failures = 0;
    std::size_t first_line = 0;
    for (std::size_t at = 0, n = 1; n <= lines && next_line(text, &at, &line); ++n) {
        std::unique_ptr<Call> call;
        if (!kept.empty() && kept.front().first == n) {
            call = std::move(kept.front().second);
            kept.pop_front();
        }
        line_ctx.where = where_of(n);
        line_ctx.line = n;
        int rc;
        try {
            if (call) {
                rc = call->make(line_ctx);
            } else {
                const std::vector<std::string> words = split_words(line);
                if (words.empty())
                    continue;
                rc = run_line(words, line_ctx, parsers.next());
            }
        } catch (const UsageError &e) {
            rc = usage(line_ctx, call ? std::string(call->command()) + ": " + e.what() : e.what());
        }
        if (rc == 0)
            continue;
        ++failures;
        if (first_failure == 0) {
            first_failure = rc;
            first_line = n;
        }
        if (!ctx.flags.keep_going)
            return rc;
    }
    if (failures > 1)
        ctx.io.err << "dispctl: " << ctx.where << failures << " lines failed, the first at line " << first_line << '\n';
    return first_failure;
}

} // namespace dispmw::dispctl
