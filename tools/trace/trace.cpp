// SPDX-License-Identifier: MIT
// The call tracer, preloaded in front of the driver IPC library:
//
//   LD_PRELOAD=libdispmw-trace.so program
//     DISPMW_TRACE=FILE         append the lines to FILE instead of stderr
//     DISPMW_TRACE_FOLLOW=1     FILE may be a symbolic link
//     DISPMW_TRACE_FORMAT=json  one JSON object per line instead of text
//     DISPMW_RECORD=FILE        write a recording to FILE (record.h); alone,
//                               it traces no lines
//     DISPMW_RECORD_RUN=NAME    the processes of one run share the recording:
//                               the first replaces an older one, the rest append
//     DISPMW_RECORD_APPEND=1    append to FILE instead of replacing it
//
// It defines IPC_FunctionCall, so it answers the display library's calls
// (which go through the PLT), hands each one on to the next definition in
// the process and writes one decoded line per call.  The caller's path gains
// a copy of the request, the formatting into a stack buffer and one write(2):
// no allocation and no lock, and the message and the result that the caller
// sees are exactly the real call's.
//
// A tool transfer's message is only a chunk reference; the chunk lies where
// the chunk memory device mapped it, which the allocation's ioctl tells.  So
// the tracer also takes over ioctl (the display library calls it through its
// PLT too), keeps the reference and address of each chunk granted in a small
// fixed table, and shows the header it finds there: as sent for a write, as
// answered for a read.  Every other ioctl passes straight through.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>

#include "catalogue/catalogue.h"
#include "channel/drvipc.h"
#include "common/write_all.h"
#include "sim/recording/format.h"
#include "tools/trace/record.h"
#include "wire/record.h"
#include "wire/tool_block.h"
#include "wire/tools.h"

namespace {

using dispmw::common::write_all;

using Transport = int32_t (*)(uint32_t, void *, uint32_t);
using Ioctl = int (*)(int, unsigned long, ...);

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
// The real ioctl and __ioctl_time64.
std::atomic<Ioctl> g_next_ioctl{nullptr};
std::atomic<Ioctl> g_next_ioctl_time64{nullptr};

// Every message the catalogue knows fits; a longer one (another component's,
// on a service of its own) is shown as the driver left it.
constexpr std::size_t kRequestRoom = 1024;
static_assert(kRequestRoom >= dispmw::wire::kPqEntryLength && kRequestRoom >= dispmw::wire::kLongestRecord);

// The line of a call made with no real transport behind the tracer.
constexpr std::string_view kOrphanText = " (dispmw-trace: no IPC_FunctionCall to hand the call to)";
constexpr std::string_view kOrphanJson = ",\"error\":\"no IPC_FunctionCall to hand the call to\"}";
constexpr std::size_t kOrphanRoom = kOrphanJson.size() > kOrphanText.size() ? kOrphanJson.size() : kOrphanText.size();
// A tool transfer's block: the longest is the JSON one with two 10-digit words.
constexpr std::size_t kBlockRoom = 96;
constexpr std::size_t kNoteRoom = kOrphanRoom + kBlockRoom;

// The chunks granted and not yet freed.  A tool transfer, an allocation and
// a free take the spinlock for a few loads and stores; no other call does.
struct Chunk {
    uint32_t ref = 0;
    uint32_t size = 0;
    uintptr_t address = 0; // 0: a free slot
};
constexpr std::size_t kChunkSlots = 32; // the library holds one chunk per transfer in progress
Chunk g_chunks[kChunkSlots];
std::atomic_flag g_chunks_busy = ATOMIC_FLAG_INIT;

void take_chunk_table() noexcept
{
    while (g_chunks_busy.test_and_set(std::memory_order_acquire)) {
    }
}

void give_chunk_table() noexcept
{
    g_chunks_busy.clear(std::memory_order_release);
}

class ChunkTableLock {
public:
    ChunkTableLock() noexcept { take_chunk_table(); }
    ~ChunkTableLock() { give_chunk_table(); }
    ChunkTableLock(const ChunkTableLock &) = delete;
    ChunkTableLock &operator=(const ChunkTableLock &) = delete;
};

void remember_chunk(const dispmw::wire::ChunkMemArg &arg) noexcept
{
    const ChunkTableLock lock;
    Chunk *slot = nullptr;
    for (Chunk &c : g_chunks) {
        if (c.address != 0 && c.ref == arg.dChunkRef) {
            slot = &c; // a reference the device hands out again
            break;
        }
        if (c.address == 0 && slot == nullptr)
            slot = &c;
    }
    if (slot != nullptr) // a full table: that chunk's transfers show no block
        *slot = Chunk{arg.dChunkRef, arg.dChunkSize, static_cast<uintptr_t>(arg.dUserAddr)};
}

void forget_chunk(uint32_t ref) noexcept
{
    const ChunkTableLock lock;
    for (Chunk &c : g_chunks)
        if (c.address != 0 && c.ref == ref)
            c = Chunk{};
}

// The chunk's header, read where the device mapped it; false for a chunk
// the tracer did not see granted or one too small for a header.
bool chunk_header(uint32_t ref, uint32_t (&header)[dispmw::wire::kToolHeaderWords]) noexcept
{
    const ChunkTableLock lock;
    for (const Chunk &c : g_chunks) {
        if (c.address != 0 && c.ref == ref) {
            if (c.size < dispmw::wire::kToolHeaderSize)
                return false;
            std::memcpy(header, reinterpret_cast<const void *>(c.address), sizeof header);
            return true;
        }
    }
    return false;
}

// Where a chunk the tracer saw granted lies, for the recorder's copy.
bool chunk_place(uint32_t ref, uintptr_t *address, uint32_t *size) noexcept
{
    const ChunkTableLock lock;
    for (const Chunk &c : g_chunks) {
        if (c.address != 0 && c.ref == ref) {
            *address = c.address;
            *size = c.size;
            return true;
        }
    }
    return false;
}

// The tool that a message goes to, if it is a tool transfer.
const dispmw::wire::Tool *tool_of(uint32_t service, const void *message, uint32_t length) noexcept
{
    if (message == nullptr || length != dispmw::wire::kToolMessageLength)
        return nullptr;
    if (service == dispmw::wire::kPanelTool.service)
        return &dispmw::wire::kPanelTool;
    if (service == dispmw::wire::kPqTool.service)
        return &dispmw::wire::kPqTool;
    return nullptr;
}

// Trace files are moved up to here, out of the way of the low numbers that a
// program which closes its inherited descriptors hands out again.
constexpr int kFirstTraceFd = 200;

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

// Out of the way of the low numbers (the descriptor opened low is closed).
int move_high(int fd) noexcept
{
    // Lines are written whole: a terminal that is slow to take them waits.
    if (const int now = ::fcntl(fd, F_GETFL); now >= 0)
        (void)::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstTraceFd);
    if (high < 0)
        return fd;
    ::close(fd);
    return high;
}

bool terminal(int fd, const struct stat &st) noexcept
{
    return S_ISCHR(st.st_mode) && ::isatty(fd) == 1;
}

// A regular file, or a terminal; never a FIFO, a socket or another device,
// which may block the program or be something else's input.  Created 0600
// (the lines hold the program's arguments), opened without blocking (a FIFO
// with no reader would hold the program in open()) and without following a
// symbolic link unless asked, then checked on the descriptor itself.  -1
// when refused: the program runs on untraced.  A file that cannot be opened
// otherwise leaves the lines on stderr.
int open_trace_file(const char *path, bool follow) noexcept
{
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    const int fd = ::open(path, flags, 0600);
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
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || terminal(fd, st))) {
        ::close(fd);
        say({"dispmw-trace: ", path, ": not a regular file or a terminal; not tracing"});
        return -1;
    }
    return move_high(fd);
}

// A recording: opened once, as a trace file is, and only a regular file of
// this user's (or a terminal) is written: one that another user made (in a
// sticky /tmp, say) is refused, never appended to.  Read too, for the
// header of its run (record.h).  -1 when refused: the
// program runs on unrecorded.
int open_recording(const char *path, bool follow) noexcept
{
    const int flags = O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    const int fd = ::open(path, flags, 0600);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP && !follow)
            say({"dispmw-trace: ", path, ": a symbolic link (DISPMW_TRACE_FOLLOW=1 follows one); not recording"});
        else if (error == ENXIO || error == EWOULDBLOCK)
            say({"dispmw-trace: ", path, ": not a regular file or a terminal; not recording"});
        else
            say({"dispmw-trace: cannot open ", path, ": ", std::strerror(error), "; not recording"});
        return -1;
    }
    struct stat st {};
    const bool got = ::fstat(fd, &st) == 0;
    if (!got || !(S_ISREG(st.st_mode) || terminal(fd, st))) {
        ::close(fd);
        say({"dispmw-trace: ", path, ": not a regular file or a terminal; not recording"});
        return -1;
    }
    if (S_ISREG(st.st_mode) && st.st_uid != ::geteuid()) {
        ::close(fd);
        say({"dispmw-trace: ", path, ": another user's file; not recording"});
        return -1;
    }
    return move_high(fd);
}

// DISPMW_RECORD_RUN as given, if it is a name: letters, digits, '.', '_', '-'.
std::string_view run_name() noexcept
{
    const char *run = std::getenv("DISPMW_RECORD_RUN");
    if (run == nullptr)
        return {};
    const std::string_view name(run);
    if (name.size() > dispmw::recording::kMaxRunName)
        return {};
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return {};
    return name;
}

Tracer start_tracer() noexcept
{
    const int saved_errno = errno;
    Tracer t;
    if (const char *path = std::getenv("DISPMW_TRACE"); path != nullptr && *path != '\0') {
        const char *follow = std::getenv("DISPMW_TRACE_FOLLOW");
        t.fd = open_trace_file(path, follow != nullptr && std::string_view(follow) == "1");
    }
    // A recording alone writes no trace lines; with DISPMW_TRACE, both.
    if (const char *path = std::getenv("DISPMW_RECORD"); path != nullptr && *path != '\0') {
        const char *follow = std::getenv("DISPMW_TRACE_FOLLOW");
        const char *trace = std::getenv("DISPMW_TRACE");
        if (trace == nullptr || *trace == '\0')
            t.fd = -1;
        const char *append = std::getenv("DISPMW_RECORD_APPEND");
        const bool appending = append != nullptr && std::string_view(append) == "1";
        dispmw::trace_record::start(open_recording(path, follow != nullptr && std::string_view(follow) == "1"), path,
                                    run_name(), !appending);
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

// The C library's ioctl (or whatever comes after the tracer); looked up at
// load, and by the first call if that comes before (another library's
// constructor).
Ioctl next_ioctl(std::atomic<Ioctl> &next, const char *name) noexcept
{
    Ioctl fn = next.load(std::memory_order_acquire);
    if (fn != nullptr)
        return fn;
    const int saved_errno = errno;
    fn = reinterpret_cast<Ioctl>(::dlsym(RTLD_NEXT, name));
    if (fn == nullptr && &next == &g_next_ioctl_time64) // a C library without 64-bit-time names
        fn = reinterpret_cast<Ioctl>(::dlsym(RTLD_NEXT, "ioctl"));
    if (fn != nullptr)
        next.store(fn, std::memory_order_release);
    else
        (void)::dlerror();
    errno = saved_errno;
    return fn;
}

// Only the lookups of the next definitions are done at load, which opens nothing.
__attribute__((constructor)) void start_at_load()
{
    (void)next_transport();
    (void)next_ioctl(g_next_ioctl, "ioctl");
    (void)next_ioctl(g_next_ioctl_time64, "__ioctl_time64");
    // A fork while another thread holds the chunk table would leave the
    // child's copy locked for good: fork waits for it instead.
    (void)::pthread_atfork([] { take_chunk_table(); }, [] { give_chunk_table(); }, [] { give_chunk_table(); });
}

int traced_ioctl(std::atomic<Ioctl> &next, const char *name, int fd, unsigned long request, void *arg) noexcept
{
    const Ioctl real = next_ioctl(next, name);
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const bool alloc = request == dispmw::wire::CHUNK_MEM_ALLOC_NOCACHE;
    const bool free = request == dispmw::wire::CHUNK_MEM_FREE;
    if ((!alloc && !free) || arg == nullptr)
        return real(fd, request, arg);
    (void)tracer(); // a transfer's grant comes before its first call: a recording may start here
    const bool recording = dispmw::trace_record::on();
    const dispmw::trace_record::Stamp stamp = recording ? dispmw::trace_record::stamp() : dispmw::trace_record::Stamp{};
    dispmw::wire::ChunkMemArg record;
    std::memcpy(&record, arg, sizeof record);
    if (free) {
        const int rc = real(fd, request, arg);
        const int saved_errno = errno;
        // Forgotten whatever the answer: a failed free may leave the chunk to the device, not to the caller.
        forget_chunk(record.dChunkRef);
        if (recording)
            dispmw::trace_record::chunk_free(stamp, record.dChunkRef, rc);
        errno = saved_errno;
        return rc;
    }
    const uint32_t size = record.dChunkSize;
    const int rc = real(fd, request, arg);
    const int saved_errno = errno;
    if (rc == 0) {
        std::memcpy(&record, arg, sizeof record);
        remember_chunk(record);
    }
    if (recording)
        dispmw::trace_record::chunk_alloc(stamp, size, rc, rc == 0 ? record.dChunkRef : 0);
    errno = saved_errno;
    return rc;
}

// The block that a tool transfer's line shows: a write's header as it was
// sent, whatever the answer; a read's as the driver answered it, only when
// the call succeeded.
struct BlockNote {
    bool shown = false;
    dispmw::wire::ToolBlock block;
};

void write_line(const Tracer &t, const dispmw::catalogue::Call &call, bool orphan, const BlockNote &note) noexcept
{
    char line[dispmw::catalogue::kLineRoom];
    const std::span<char> room(line, sizeof line - kNoteRoom - 1); // the note and the newline always fit
    std::size_t n = t.format == Format::Json ? dispmw::catalogue::format_call_json(call, room)
                                             : dispmw::catalogue::format_call_text(call, room);
    if (note.shown) {
        if (t.format == Format::Text) {
            n += dispmw::wire::format_tool_block_text(note.block, std::span(line + n, kBlockRoom));
        } else if (n > 0 && line[n - 1] == '}') {
            n += dispmw::wire::format_tool_block_json(note.block, std::span(line + n - 1, kBlockRoom)) - 1;
            line[n++] = '}';
        }
    }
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
    const bool recording = dispmw::trace_record::on();
    const dispmw::trace_record::Stamp stamp = recording ? dispmw::trace_record::stamp() : dispmw::trace_record::Stamp{};

    // The request as it was sent: the driver writes its reply over it.
    uint8_t request[kRequestRoom];
    const bool copied = pMsg != nullptr && dLength <= sizeof request;
    if (copied)
        std::memcpy(request, pMsg, dLength);

    // A tool transfer: the header in the chunk that the message names.
    const dispmw::wire::Tool *tool = tool_of(dService, pMsg, dLength);
    uint32_t chunk_ref = 0;
    uint32_t sent[dispmw::wire::kToolHeaderWords] = {};
    bool seen = false;
    if (tool != nullptr) {
        std::memcpy(&chunk_ref, pMsg, sizeof chunk_ref);
        seen = chunk_header(chunk_ref, sent);
    }
    // The recording's copy of the chunk, before the driver answers over it.
    dispmw::trace_record::ChunkCopy before;
    dispmw::trace_record::ChunkCopy after;
    uintptr_t chunk_address = 0;
    uint32_t chunk_size = 0;
    const bool copy_chunk = recording && tool != nullptr && chunk_place(chunk_ref, &chunk_address, &chunk_size);
    if (copy_chunk)
        before.take(*tool, reinterpret_cast<const void *>(chunk_address), chunk_size);

    const Transport next = next_transport();
    const int32_t result = next != nullptr ? next(dService, pMsg, dLength) : -1;
    const int saved_errno = errno;
    if (copy_chunk)
        after.take(*tool, reinterpret_cast<const void *>(chunk_address), chunk_size);

    BlockNote note;
    if (seen && !dispmw::wire::tool_read(sent)) {
        note = BlockNote{true, dispmw::wire::tool_block(*tool, sent)};
    } else if (seen && result >= 0) {
        uint32_t answered[dispmw::wire::kToolHeaderWords];
        if (chunk_header(chunk_ref, answered)) {
            note = BlockNote{true, dispmw::wire::tool_block(*tool, answered)};
            note.block.read = true; // the answer carries the kept block's own direction word
        }
    }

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
        write_line(t, call, next == nullptr, note);
    if (recording) {
        const dispmw::trace_record::Chunk chunk{chunk_ref, chunk_size, &before, &after};
        dispmw::trace_record::call(stamp, dService, call.request, reply, result, copy_chunk ? &chunk : nullptr);
    }

    errno = saved_errno; // as the real call left it
    return result;
}

// The chunk device's ioctl, seen on its way to the C library.  Symbol names
// by asm labels, so they stay these exact symbols whatever the C library's
// headers redirect (64-bit-time builds).
extern "C" __attribute__((visibility("default"))) int dispmw_trace_ioctl(int fd, unsigned long request,
                                                                         ...) __asm__("ioctl");
extern "C" __attribute__((visibility("default"))) int dispmw_trace_ioctl_time64(int fd, unsigned long request,
                                                                                ...) __asm__("__ioctl_time64");

int dispmw_trace_ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return traced_ioctl(g_next_ioctl, "ioctl", fd, request, arg);
}

int dispmw_trace_ioctl_time64(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return traced_ioctl(g_next_ioctl_time64, "__ioctl_time64", fd, request, arg);
}
