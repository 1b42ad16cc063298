// SPDX-License-Identifier: MIT
// The call tracer, preloaded in front of the driver IPC library:
//
//   LD_PRELOAD=libdispmw-trace.so program
//     DISPMW_TRACE=FILE         append the lines to FILE instead of stderr
//     DISPMW_TRACE_FOLLOW=1     FILE may be a symbolic link
//     DISPMW_TRACE_FORMAT=json  one JSON object per line instead of text
//
// It defines IPC_FunctionCall, so it answers the display library's calls
// (which go through the PLT), hands each one on to the next definition in
// the process and writes one decoded line per call.  The caller's path gains
// a copy of the request, the formatting into a stack buffer and one write(2):
// no allocation and no lock, and the message and the result that the caller
// sees are exactly the real call's.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>

#include "catalogue/catalogue.h"
#include "channel/drvipc.h"
#include "wire/record.h"
#include "wire/tools.h"

namespace {

using Transport = int32_t (*)(uint32_t, void *, uint32_t);

enum class Format : uint8_t {
    Text,
    Json,
};

struct Tracer {
    int fd = STDERR_FILENO; // -1: the lines go nowhere
    Format format = Format::Text;
};

// The real IPC_FunctionCall: the next definition after the tracer.
std::atomic<Transport> g_next{nullptr};

// Every message the catalogue knows fits; a longer one (another component's,
// on a service of its own) is shown as the driver left it.
constexpr std::size_t kRequestRoom = 1024;
static_assert(kRequestRoom >= dispmw::wire::kPqEntryLength && kRequestRoom >= dispmw::wire::kLongestRecord);

// The line of a call made with no real transport behind the tracer.
constexpr std::string_view kOrphanText = " (dispmw-trace: no IPC_FunctionCall to hand the call to)";
constexpr std::string_view kOrphanJson = ",\"error\":\"no IPC_FunctionCall to hand the call to\"}";
constexpr std::size_t kNoteRoom = kOrphanJson.size() > kOrphanText.size() ? kOrphanJson.size() : kOrphanText.size();

// Trace files are moved up to here, out of the way of the low numbers that a
// program which closes its inherited descriptors hands out again.
constexpr int kFirstTraceFd = 200;

void write_all(int fd, const char *data, std::size_t length) noexcept
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nowhere to trace to; the program goes on as it would have
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

// A line about the tracer itself, on stderr, while it starts.  The parts
// come from the environment too: anything but printable ASCII is escaped,
// so that a variable cannot forge a trace line or send a terminal control.
void say(std::initializer_list<std::string_view> parts) noexcept
{
    static constexpr char kDigits[] = "0123456789abcdef";
    char line[512];
    std::size_t used = 0;
    for (std::string_view part : parts) {
        for (const char c : part) {
            const auto b = static_cast<unsigned char>(c);
            if (b >= 0x20 && b < 0x7f && b != '\\') {
                if (used + 1 >= sizeof line)
                    break;
                line[used++] = c;
            } else {
                if (used + 4 >= sizeof line)
                    break;
                line[used++] = '\\';
                line[used++] = 'x';
                line[used++] = kDigits[b >> 4];
                line[used++] = kDigits[b & 15];
            }
        }
    }
    line[used++] = '\n';
    write_all(STDERR_FILENO, line, used);
}

// A regular file, or a terminal; never a FIFO, a socket or another device,
// which may block the program or be something else's input.  Opened without
// blocking (a FIFO with no reader would hold the program in open()) and
// without following a symbolic link unless asked, then checked on the
// descriptor itself.  -1 when refused: the program runs on untraced.
int open_trace_file(const char *path, bool follow) noexcept
{
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    const int fd = ::open(path, flags, 0644);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP && !follow) {
            say({"dispmw-trace: ", path, ": a symbolic link (DISPMW_TRACE_FOLLOW=1 follows one); not tracing"});
            return -1;
        }
        if (error == ENXIO || error == EWOULDBLOCK) { // a FIFO or a socket with no one behind it
            say({"dispmw-trace: ", path, ": not a regular file or a terminal; not tracing"});
            return -1;
        }
        say({"dispmw-trace: cannot open ", path, ": ", std::strerror(error), "; tracing to stderr"});
        return STDERR_FILENO;
    }
    struct stat st {};
    const bool usable = ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(fd) == 1));
    if (!usable) {
        ::close(fd);
        say({"dispmw-trace: ", path, ": not a regular file or a terminal; not tracing"});
        return -1;
    }
    // Lines are written whole: a terminal that is slow to take them waits.
    if (const int now = ::fcntl(fd, F_GETFL); now >= 0)
        (void)::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstTraceFd);
    if (high < 0)
        return fd;
    ::close(fd);
    return high;
}

Tracer start_tracer() noexcept
{
    const int saved_errno = errno;
    Tracer t;
    if (const char *path = std::getenv("DISPMW_TRACE"); path != nullptr && *path != '\0') {
        const char *follow = std::getenv("DISPMW_TRACE_FOLLOW");
        t.fd = open_trace_file(path, follow != nullptr && std::string_view(follow) == "1");
    }
    if (const char *format = std::getenv("DISPMW_TRACE_FORMAT"); format != nullptr) {
        const std::string_view name(format);
        if (name == "json")
            t.format = Format::Json;
        else if (!name.empty() && name != "text")
            say({"dispmw-trace: unknown DISPMW_TRACE_FORMAT \"", name, "\" (text or json); tracing as text"});
    }
    errno = saved_errno;
    return t;
}

// Looked up when the tracer is loaded; if the process had none then, again
// on each call until one is there (a program may load its IPC library later,
// with RTLD_GLOBAL).  Only that search costs a lookup under the loader's lock.
Transport next_transport() noexcept
{
    Transport next = g_next.load(std::memory_order_acquire);
    if (next != nullptr)
        return next;
    const int saved_errno = errno;
    next = reinterpret_cast<Transport>(::dlsym(RTLD_NEXT, "IPC_FunctionCall"));
    if (next != nullptr)
        g_next.store(next, std::memory_order_release);
    else
        (void)::dlerror(); // leave no error of ours for the program's next dlerror()
    errno = saved_errno;
    return next;
}

// Set up once, by the first traced call (a thread-safe static: no lock
// after that, no allocation), so a process that the preload reaches but that
// never calls the driver (a shell, `timeout`) opens nothing.  After that a
// call only reads it.
const Tracer &tracer() noexcept
{
    static const Tracer t = start_tracer();
    return t;
}

// Only the lookup of the next transport is done at load, which opens nothing.
__attribute__((constructor)) void start_at_load()
{
    (void)next_transport();
}

void write_line(const Tracer &t, const dispmw::catalogue::Call &call, bool orphan) noexcept
{
    char line[dispmw::catalogue::kLineRoom];
    const std::span<char> room(line, sizeof line - kNoteRoom - 1); // the note and the newline always fit
    std::size_t n = t.format == Format::Json ? dispmw::catalogue::format_call_json(call, room)
                                             : dispmw::catalogue::format_call_text(call, room);
    if (orphan) {
        if (t.format == Format::Text) {
            std::memcpy(line + n, kOrphanText.data(), kOrphanText.size());
            n += kOrphanText.size();
        } else if (n > 0 && line[n - 1] == '}') {
            std::memcpy(line + n - 1, kOrphanJson.data(), kOrphanJson.size()); // over the closing brace
            n += kOrphanJson.size() - 1;
        }
    }
    line[n++] = '\n';
    write_all(t.fd, line, n);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t IPC_FunctionCall(uint32_t dService, void *pMsg,
                                                                           uint32_t dLength)
{
    const Tracer &t = tracer();

    // The request as it was sent: the driver writes its reply over it.
    uint8_t request[kRequestRoom];
    const bool copied = pMsg != nullptr && dLength <= sizeof request;
    if (copied)
        std::memcpy(request, pMsg, dLength);

    const Transport next = next_transport();
    const int32_t result = next != nullptr ? next(dService, pMsg, dLength) : -1;
    const int saved_errno = errno;

    std::span<const uint8_t> reply;
    if (pMsg != nullptr)
        reply = std::span(static_cast<const uint8_t *>(pMsg), dLength);
    const dispmw::catalogue::Call call{
        .pid = static_cast<long>(::getpid()),
        .service = dService,
        .request = copied ? std::span<const uint8_t>(request, dLength) : reply,
        .reply = reply,
        .result = result,
    };
    if (t.fd >= 0)
        write_line(t, call, next == nullptr);

    errno = saved_errno; // as the real call left it
    return result;
}
