// SPDX-License-Identifier: MIT
#include "sim/recording/recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "common/bounded_json.h"
#include "common/eintr.h"
#include "common/hex.h"

namespace dispmw::recording {

namespace {

using nlohmann::json;

// Thrown by the helpers below and caught in parse, which puts the line number in front of the
// text; a caller of parse only ever sees nullopt and *error.
struct Bad {
    std::string why;
};

// The pointer leads into the object, so it is good only while the parsed line lives. Null means
// the key is absent; a key holding a JSON null still gives a pointer, and the callers' type checks
// then refuse or ignore it.
const json *member(const json &object, const char *name)
{
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::vector<uint8_t> bytes_of(const json &object, const char *name, std::size_t most)
{
    const json *v = member(object, name);
    if (v == nullptr || !v->is_string())
        throw Bad{std::string("\"") + name + "\" is not a string of hex digits"};
    const std::string &s = v->get_ref<const std::string &>();
    if (s.size() % 2 != 0)
        throw Bad{std::string("\"") + name + "\" has an odd number of hex digits"};
    if (s.size() / 2 > most)
        throw Bad{std::string("\"") + name + "\" holds more than " + std::to_string(most) + " bytes"};
    std::vector<uint8_t> out(s.size() / 2);
    if (const std::size_t bad = common::decode_hex(s, out.data()); bad != std::string_view::npos)
        throw Bad{std::string("\"") + name + "\" is not hex (at digit " + std::to_string(bad) + ")"};
    return out;
}

// A missing key gives the fallback unless it is required, but a key that is present must be an
// integer within T's range even when it is optional.
template <typename T>
T integer(const json &object, const char *name, bool required = true, T fallback = 0)
{
    const json *v = member(object, name);
    if (v == nullptr) {
        if (required)
            throw Bad{std::string("no \"") + name + "\""};
        return fallback;
    }
    // A number written with a fraction or exponent, such as 1.0, is stored as floating point and
    // refused here.
    if (!v->is_number_integer())
        throw Bad{std::string("\"") + name + "\" is not an integer"};
    // The parser keeps a plain 12 as unsigned and -12 as signed, hence two branches. Comparing in
    // uint64_t keeps large values intact: for int32_t, 2147483647 passes and 2147483648 is refused
    // before the cast could wrap it.
    if (v->is_number_unsigned()) {
        const auto u = v->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
            throw Bad{std::string("\"") + name + "\" is out of range"};
        return static_cast<T>(u);
    }
    // For an unsigned T the minimum is 0, so -1 is refused. The s > 0 guard matters for a signed
    // T: without it -5 would turn into a huge unsigned number and be called out of range.
    const auto s = v->get<int64_t>();
    if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        throw Bad{std::string("\"") + name + "\" is out of range"};
    return static_cast<T>(s);
}

// Lenient, unlike integer: a missing key and a value of another type both read as an empty string.
// read_header relies on that, since an empty format or version fails its checks.
std::string text(const json &object, const char *name)
{
    const json *v = member(object, name);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// "1.0" -> {1, 0}; nullopt when it is no version.
std::optional<std::pair<unsigned, unsigned>> version_of(const std::string &v)
{
    unsigned major = 0;
    unsigned minor = 0;
    const char *end = v.data() + v.size();
    auto r = std::from_chars(v.data(), end, major);
    // The end test comes before the character is read, so "1" stops here without looking past its
    // last digit.
    if (r.ec != std::errc{} || r.ptr == end || *r.ptr != '.')
        return std::nullopt;
    r = std::from_chars(r.ptr + 1, end, minor);
    // The minor number must use up the string: "1.0.2" is refused, and "1." already fails for want
    // of a digit.
    if (r.ec != std::errc{} || r.ptr != end)
        return std::nullopt;
    return std::pair{major, minor};
}

Header read_header(const json &line)
{
    if (!line.is_object() || text(line, "format") != kFormatName)
        throw Bad{"not a dispmw recording (the first line names no \"format\":\"dispmw-recording\")"};
    Header h;
    const json *version = member(line, "version");
    if (version == nullptr)
        throw Bad{"its header has no \"version\""};
    if (!version->is_string())
        throw Bad{"its \"version\" is " + common::quoted_excerpt(version->dump()) + ", not a string \"MAJOR.MINOR\""};
    h.version = version->get<std::string>();
    const auto v = version_of(h.version);
    if (!v)
        throw Bad{"its version \"" + common::quoted_excerpt(h.version) + "\" is not MAJOR.MINOR"};
    if (v->first > kMajor)
        throw Bad{"recording format " + common::quoted_excerpt(h.version) + " is newer than this reader's " +
                  std::to_string(kMajor) + ".x: read it with a newer dispsim"};
    if (v->first < kMajor)
        throw Bad{"recording format " + common::quoted_excerpt(h.version) + " is older than any this reader knows"};
    h.library = text(line, "library");
    h.arch = text(line, "arch");
    h.program = text(line, "program");
    if (const json *args = member(line, "args"); args != nullptr && args->is_array())
        for (const json &a : *args)
            if (a.is_string())
                h.args.push_back(a.get<std::string>());
    h.pid = integer<long>(line, "pid");
    h.start = text(line, "start");
    return h;
}

void read_chunk(const json &chunk, Event *e)
{
    if (!chunk.is_object())
        throw Bad{"\"chunk\" is not an object"};
    e->chunk = true;
    e->chunk_ref = integer<uint32_t>(chunk, "ref");
    e->chunk_size = integer<uint32_t>(chunk, "size");
    e->before = bytes_of(chunk, "before", kMaxChunkBytes);
    e->after = bytes_of(chunk, "after", kMaxChunkBytes);
    // Each copy is checked by itself; the two may differ in length. With a size of 4096, anything
    // from 16 to 4096 bytes passes, and a size below 16 can never pass.
    for (const std::vector<uint8_t> *b : {&e->before, &e->after})
        if (b->size() < 16 || b->size() > e->chunk_size)
            throw Bad{"a chunk's bytes are its 16-byte header and at most its size"};
}

// One event line; false for a line kind this reader does not know.
bool read_event(const json &line, Event *e)
{
    e->n = integer<uint64_t>(line, "n");
    e->pid = integer<long>(line, "pid");
    e->t = integer<uint64_t>(line, "t", false);
    e->tid = integer<long>(line, "tid", false);
    if (const json *alloc = member(line, "chunk_alloc")) {
        if (!alloc->is_object())
            throw Bad{"\"chunk_alloc\" is not an object"};
        e->kind = Event::Kind::ChunkAlloc;
        e->chunk_size = integer<uint32_t>(*alloc, "size");
        e->result = integer<int32_t>(*alloc, "result");
        e->chunk_ref = integer<uint32_t>(*alloc, "ref", e->result == 0);
        return true;
    }
    if (const json *free = member(line, "chunk_free")) {
        if (!free->is_object())
            throw Bad{"\"chunk_free\" is not an object"};
        e->kind = Event::Kind::ChunkFree;
        e->chunk_ref = integer<uint32_t>(*free, "ref");
        e->result = integer<int32_t>(*free, "result");
        return true;
    }
    if (member(line, "service") == nullptr)
        return false;
    e->kind = Event::Kind::Call;
    e->service = integer<uint32_t>(line, "service");
    e->request = bytes_of(line, "request", 4096);
    // No reply: the message came back as it went.
    e->reply = member(line, "reply") != nullptr ? bytes_of(line, "reply", 4096) : e->request;
    if (e->reply.size() != e->request.size())
        throw Bad{"the reply is not as long as the request"};
    e->result = integer<int32_t>(line, "result");
    if (const json *chunk = member(line, "chunk"))
        read_chunk(*chunk, e);
    return true;
}

// Takes a recording a line at a time.
class Parser {
public:
    // false: refused, with the reason in *error.
    // The longest the next line may be.
    [[nodiscard]] std::size_t bound() const { return have_header_ ? kMaxLine : kMaxHeader; }

    bool line(std::string_view text, std::string *error)
    {
        ++number_;
        if (text.size() > bound()) {
            *error = where() + "longer than " + std::to_string(bound()) + " bytes";
            return false;
        }
        if (text.empty())
            return true;
        json j;
        std::string why;
        if (!common::parse_bounded_json(text, j, why) || !j.is_object()) {
            if (!have_header_) {
                *error = where() + (why.empty() ? "not a JSON object" : why) + ": " +
                         quoted(text.substr(0, common::kQuotedBytes));
                return false;
            }
            skip(why.empty() ? "not a JSON object" : why);
            return true;
        }
        try {
            if (!have_header_) {
                r_.header = read_header(j);
                have_header_ = true;
                Process &p = process(r_.header.pid);
                p.program = r_.header.program;
                p.images = 1;
                return true;
            }
            take(j);
        } catch (const Bad &bad) {
            if (r_.processes.empty()) {
                *error = where() + bad.why;
                return false;
            }
            skip(bad.why);
        } catch (const json::exception &) {
            if (r_.processes.empty()) {
                *error = where() + "not a recording's line";
                return false;
            }
            skip("not a recording's line");
        }
        return true;
    }

    std::optional<Recording> finish(std::string *error)
    {
        if (!have_header_) {
            *error = "empty: no header line";
            return std::nullopt;
        }
        return std::move(r_);
    }

private:
    [[nodiscard]] std::string where() const { return "line " + std::to_string(number_) + ": "; }

    static std::string quoted(std::string_view text)
    {
        std::string out = "\"";
        for (const char c : text)
            out += static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f ? c : '?';
        return out + (text.size() >= common::kQuotedBytes ? "...\"" : "\"");
    }

    void skip(const std::string &why)
    {
        if (r_.unread.size() < Recording::kMaxNamed)
            r_.unread.push_back({number_, why});
        ++r_.unread_count;
    }

    Process &process(long pid)
    {
        const auto [it, fresh] = by_pid_.try_emplace(pid, r_.processes.size());
        if (fresh) {
            r_.processes.emplace_back();
            r_.processes.back().pid = pid;
        }
        return r_.processes[it->second];
    }

    void take(const json &j)
    {
        const json *pid_field = member(j, "pid");
        if (pid_field == nullptr)
            throw Bad{"no \"pid\": not a line of the recorder's"};
        const long pid = integer<long>(j, "pid");
        if (member(j, "format") != nullptr) {
            // An exec in place (a pid seen before) or a process of the same
            // run that started recording itself.
            const Header h = read_header(j);
            const bool known = by_pid_.count(pid) != 0;
            Process &p = process(pid);
            if (!known)
                p.parent = integer<long>(j, "ppid", false);
            p.program = h.program;
            ++p.images;
            p.ended = false;
            return;
        }
        if (const json *fork = member(j, "fork")) {
            if (!fork->is_object())
                throw Bad{"\"fork\" is not an object"};
            const long parent = integer<long>(*fork, "parent", false);
            Process &p = process(pid);
            p.parent = parent;
            if (const auto it = by_pid_.find(parent); it != by_pid_.end())
                r_.processes[by_pid_[pid]].program = r_.processes[it->second].program;
            return;
        }
        if (const json *gap = member(j, "gap")) {
            if (!gap->is_object())
                throw Bad{"\"gap\" is not an object"};
            r_.gaps.push_back({number_, pid, integer<uint64_t>(*gap, "lines"), integer<uint64_t>(*gap, "first", false),
                               integer<uint64_t>(*gap, "last", false)});
            return;
        }
        if (const json *end = member(j, "end")) {
            if (!end->is_object())
                throw Bad{"\"end\" is not an object"};
            process(pid).ended = true;
            if (pid == r_.header.pid) {
                r_.ended = true;
                r_.how = text(*end, "how");
                r_.signal = integer<int>(*end, "signal", false);
            }
            return;
        }
        Event e;
        e.line = number_;
        if (!read_event(j, &e)) {
            ++r_.unknown_lines;
            return;
        }
        Process &p = process(pid);
        ++p.events;
        if (e.kind == Event::Kind::Call)
            ++p.calls;
        r_.events.push_back(std::move(e));
    }

    Recording r_;
    std::size_t number_ = 0;
    bool have_header_ = false;
    std::unordered_map<long, std::size_t> by_pid_;
};

} // namespace

std::string Recording::cut_short() const
{
    if (ended)
        return {};
    uint64_t last = 0;
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->pid == header.pid) {
            last = it->n;
            break;
        }
    return "cut short: no closing line after event " + std::to_string(last) +
           " (the program crashed, was killed or is still running)";
}

std::string Recording::losses() const
{
    std::string out;
    if (unread_count != 0) {
        out = std::to_string(unread_count) + (unread_count == 1 ? " line" : " lines") + " could not be read:";
        for (std::size_t i = 0; i < unread.size(); ++i)
            out += (i == 0 ? " line " : ", line ") + std::to_string(unread[i].line) + " (" + unread[i].why + ")";
        if (unread_count > unread.size())
            out += ", ...";
    }
    if (!gaps.empty()) {
        uint64_t lost = 0;
        for (const Gap &g : gaps)
            lost += g.lines;
        out += (out.empty() ? "" : "; ") + std::to_string(lost) + (lost == 1 ? " line" : " lines") +
               " not written (the disk was full):";
        for (std::size_t i = 0; i < gaps.size() && i < kMaxNamed; ++i) {
            const Gap &g = gaps[i];
            out += (i == 0 ? " " : ", ") + std::to_string(g.lines) + " before line " + std::to_string(g.line);
            if (g.first != 0)
                out += " (process " + std::to_string(g.pid) + ", events " + std::to_string(g.first) + " to " +
                       std::to_string(g.last) + ")";
        }
        if (gaps.size() > kMaxNamed)
            out += ", ...";
    }
    return out;
}

std::string Recording::unknown() const
{
    if (unknown_lines == 0)
        return {};
    return std::to_string(unknown_lines) + (unknown_lines == 1 ? " line" : " lines") +
           " of a kind this reader does not know (a later 1.x) skipped";
}

std::string Recording::process_counts() const
{
    if (processes.empty() || (processes.size() < 2 && processes[0].images < 2))
        return {};
    std::string out = std::to_string(processes.size()) + (processes.size() == 1 ? " process:" : " processes:");
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const Process &p = processes[i];
        out += (i == 0 ? " " : ", ") + std::to_string(p.pid);
        if (!p.program.empty())
            out += " " + common::quoted_excerpt(p.program);
        if (p.parent != 0 && i != 0)
            out += " (child of " + std::to_string(p.parent) + ")";
        if (p.images > 1)
            out += " (" + std::to_string(p.images - 1) + (p.images == 2 ? " exec)" : " execs)");
        // Appended in steps: GCC 12 warns falsely (-Wrestrict, bug 105329) on " " + a temporary string.
        out += ' ';
        out += std::to_string(p.calls);
        out += p.calls == 1 ? " call" : " calls";
    }
    return out;
}

std::optional<Recording> parse(std::string_view all, std::string *error)
{
    Parser parser;
    while (!all.empty()) {
        const std::size_t newline = all.find('\n');
        const std::string_view line = all.substr(0, newline);
        all.remove_prefix(newline == std::string_view::npos ? all.size() : newline + 1);
        if (!parser.line(line, error))
            return std::nullopt;
    }
    return parser.finish(error);
}

std::optional<Recording> read_file(const std::string &path, std::string *error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = path + ": not a regular file";
        return std::nullopt;
    }
    // A line at a time: a block read into a buffer, each whole line handed
    // on, the rest kept for the next block.  A line past its bound is
    // refused at once, however large the file.
    Parser parser;
    std::vector<char> block(std::size_t{1} << 16);
    std::string line;
    bool ok = true;
    bool done = false;
    while (ok && !done) {
        const ssize_t n = common::retry_eintr([&] { return ::read(fd, block.data(), block.size()); });
        if (n < 0) {
            *error = std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0)
            break;
        std::string_view got(block.data(), static_cast<std::size_t>(n));
        while (ok && !got.empty()) {
            const std::size_t newline = got.find('\n');
            const std::string_view piece = got.substr(0, newline);
            if (line.size() + piece.size() > parser.bound()) {
                // Past the bound: refused now, without reading on to its end.
                line.append(piece.substr(0, parser.bound() + 1 - line.size()));
                ok = parser.line(line, error);
                done = true;
                break;
            }
            line.append(piece);
            if (newline == std::string_view::npos)
                break;
            got.remove_prefix(newline + 1);
            ok = parser.line(line, error);
            line.clear();
        }
    }
    if (ok && !done && !line.empty())
        ok = parser.line(line, error);
    ::close(fd);
    std::optional<Recording> r = ok ? parser.finish(error) : std::nullopt;
    if (!r)
        *error = path + ": " + *error;
    return r;
}

// The rule is found from the request, not the reply, because the request is what names the
// command.
bool succeeded(const Event &call)
{
    const catalogue::Decoded d = catalogue::decode(call.service, call.request.data(), call.request.size());
    if (d.command == nullptr)
        return call.result == 0;
    return d.command->succeeded(call.result);
}

std::string command_name(const Event &call)
{
    const catalogue::Decoded d = catalogue::decode(call.service, call.request.data(), call.request.size());
    return d.command == nullptr ? std::string("unknown") : std::string(d.command->name);
}

} // namespace dispmw::recording
