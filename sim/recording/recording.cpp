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

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "tools/common/hex.h"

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

// The digit count is checked before the buffer is allocated, so an overlong field is refused
// without a second allocation of its size.
std::vector<uint8_t> bytes_of(const json &object, const char *name, std::size_t most)
{
    const json *v = member(object, name);
    if (v == nullptr || !v->is_string())
        throw Bad{std::string("\"") + name + "\" is not a string of hex digits"};
    const std::string &s = v->get_ref<const std::string &>();
    if (s.size() % 2 != 0)
        throw Bad{std::string("\"") + name + "\" has an odd number of hex digits"};
    // The bound counts bytes, not digits: a most of 4096 lets through 8192 digits.
    if (s.size() / 2 > most)
        throw Bad{std::string("\"") + name + "\" holds more than " + std::to_string(most) + " bytes"};
    std::vector<uint8_t> out(s.size() / 2);
    if (const std::size_t bad = tools::decode_hex(s, out.data()); bad != std::string_view::npos)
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

// The version is judged before the remaining fields, so a recording of another major version is
// reported as such and not as one with a bad field.
Header read_header(const json &line)
{
    if (!line.is_object() || text(line, "format") != kFormatName)
        throw Bad{"not a dispmw recording (the first line names no \"format\":\"dispmw-recording\")"};
    Header h;
    h.version = text(line, "version");
    const auto v = version_of(h.version);
    if (!v)
        throw Bad{"its version \"" + h.version + "\" is not MAJOR.MINOR"};
    if (v->first > kMajor)
        throw Bad{"recording format " + h.version + " is newer than this reader's " + std::to_string(kMajor) +
                  ".x: read it with a newer dispsim"};
    if (v->first < kMajor)
        throw Bad{"recording format " + h.version + " is older than any this reader knows"};
    h.library = text(line, "library");
    h.arch = text(line, "arch");
    h.program = text(line, "program");
    if (const json *args = member(line, "args"); args != nullptr && args->is_array())
        for (const json &a : *args)
            if (a.is_string())
                h.args.push_back(a.get<std::string>());
    // Required, because parse compares every later line's pid with it to leave out other
    // processes.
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
    // Only the number is demanded of each kind of line; a missing time or thread reads as 0.
    e->n = integer<uint64_t>(line, "n");
    e->t = integer<uint64_t>(line, "t", false);
    e->tid = integer<long>(line, "tid", false);
    if (const json *alloc = member(line, "chunk_alloc")) {
        if (!alloc->is_object())
            throw Bad{"\"chunk_alloc\" is not an object"};
        e->kind = Event::Kind::ChunkAlloc;
        e->chunk_size = integer<uint32_t>(*alloc, "size");
        e->result = integer<int32_t>(*alloc, "result");
        // A grant that failed has no chunk to refer to, so the reference is required only when the
        // result is 0 and otherwise defaults to 0.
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
    // The kinds are told apart by which key is present, with the chunk kinds tried first. A line
    // with none of the three keys is left for parse to count.
    if (member(line, "service") == nullptr)
        return false;
    e->kind = Event::Kind::Call;
    e->service = integer<uint32_t>(line, "service");
    e->request = bytes_of(line, "request", 4096);
    // No reply: the message came back as it went.
    e->reply = member(line, "reply") != nullptr ? bytes_of(line, "reply", 4096) : e->request;
    // Holds of itself when the reply was copied from the request; for a recorded reply it lets
    // users compare the two byte by byte.
    if (e->reply.size() != e->request.size())
        throw Bad{"the reply is not as long as the request"};
    e->result = integer<int32_t>(line, "result");
    if (const json *chunk = member(line, "chunk"))
        read_chunk(*chunk, e);
    return true;
}

} // namespace

std::string Recording::cut_short() const
{
    // The number reported below is the recorder's own from the last event kept, not a line of the
    // file.
    if (ended)
        return {};
    return "cut short: no closing line after event " +
           (events.empty() ? std::string("0") : std::to_string(events.back().n)) +
           " (the program crashed, was killed or is still running)";
}

// Works through the text one line at a time without copying it. The first line that isn't blank
// must be the header; each later one is another process's, the closing line, an event or an
// unknown kind, tested in that order. An error gives up the whole recording.
std::optional<Recording> parse(std::string_view all, std::string *error)
{
    Recording r;
    std::size_t number = 0;
    bool have_header = false;
    while (!all.empty()) {
        ++number;
        const std::size_t newline = all.find('\n');
        const bool last = newline == std::string_view::npos;
        const std::string_view line = all.substr(0, last ? all.size() : newline);
        all.remove_prefix(last ? all.size() : newline + 1);
        // Checked before the JSON parser runs, so an overlong line is never built into a tree.
        // Blank lines are skipped below but still counted, which keeps the reported numbers equal
        // to those of the file.
        if (line.size() > kMaxLine) {
            *error = "line " + std::to_string(number) + ": longer than " + std::to_string(kMaxLine) + " bytes";
            return std::nullopt;
        }
        if (line.empty())
            continue;
        // With exceptions turned off the parser returns a discarded value for bad JSON, which the
        // next test looks for.
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            // A last line written only in part: the program died in the write.
            if (last && have_header && !r.ended)
                break;
            *error = "line " + std::to_string(number) + ": not a JSON object";
            return std::nullopt;
        }
        try {
            if (!have_header) {
                r.header = read_header(j);
                have_header = true;
                continue;
            }
            if (member(j, "format") != nullptr) {
                // Another process that appended to the same file.
                ++r.other_processes;
                continue;
            }
            // Must come before the event is read, or another process's calls would mix with this
            // one's. A line without a pid goes on to the tests below, as the closing line in
            // format.h does.
            if (const json *pid = member(j, "pid");
                pid != nullptr && pid->is_number_integer() && pid->get<int64_t>() != r.header.pid) {
                ++r.other_processes;
                continue;
            }
            if (const json *end = member(j, "end")) {
                if (!end->is_object())
                    throw Bad{"\"end\" is not an object"};
                // Reading goes on after the closing line, so lines that follow it are still
                // checked and sorted.
                r.ended = true;
                r.how = text(*end, "how");
                r.signal = integer<int>(*end, "signal", false);
                continue;
            }
            Event e;
            e.line = number;
            if (read_event(j, &e))
                r.events.push_back(std::move(e));
            else
                ++r.unknown_lines;
        } catch (const Bad &bad) {
            *error = "line " + std::to_string(number) + ": " + bad.why;
            return std::nullopt;
        } catch (const json::exception &e) {
            *error = "line " + std::to_string(number) + ": " + e.what();
            return std::nullopt;
        }
    }
    // Reached when the text is empty or has only blank lines.
    if (!have_header) {
        *error = "empty: no header line";
        return std::nullopt;
    }
    return r;
}

std::optional<Recording> read_file(const std::string &path, std::string *error)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the check below then
    // refuses it. It makes no difference to a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    // Asks the open descriptor rather than the path, so the file checked is the one that is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = path + ": not a regular file";
        return std::nullopt;
    }
    std::string text;
    // The size is taken once: a file still being written is read up to this length, and one that
    // shrank is cut back to the bytes received.
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    std::optional<Recording> r = parse(text, error);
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
