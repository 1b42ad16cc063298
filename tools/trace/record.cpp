// SPDX-License-Identifier: MIT
#include "tools/trace/record.h"
#include "common/eintr.h"
#include "common/write_all.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "catalogue/catalogue.h"
#include "dispmw_version.h"
#include "sim/recording/format.h"

namespace dispmw::trace_record {

namespace {

using common::retry_eintr;
using common::write_all;

using recording::LineWriter;

// Messages up to this long are decoded field by field beside their bytes.
constexpr std::size_t kDecodedBytes = 64;

std::atomic<int> g_fd{-1};
std::atomic<uint64_t> g_events{0};
std::atomic<bool> g_ended{false};
uint64_t g_start_ns = 0;
const char *g_path = "";

// Lines that could not be written (a full disk, a line with no room) since
// the last gap line: the next line that can be written is preceded by a
// gap line that says how many and which.
std::atomic<uint64_t> g_lost{0};
std::atomic<uint64_t> g_lost_first{0}; // event numbers; 0: a line without one
std::atomic<uint64_t> g_lost_last{0};
std::atomic<bool> g_said_lost{false};
std::atomic_flag g_gap_busy = ATOMIC_FLAG_INIT;

uint64_t monotonic_ns() noexcept
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Room for one line: on the stack for the usual ones, mapped for a large
// tool chunk (no allocation from the program's heap).
class LineRoom {
public:
    explicit LineRoom(std::size_t need) noexcept
    {
        if (need > sizeof stack_) {
            void *p = ::mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p != MAP_FAILED) {
                data_ = static_cast<char *>(p);
                size_ = need;
                mapped_ = true;
            }
        }
    }
    ~LineRoom()
    {
        if (mapped_)
            ::munmap(data_, size_);
    }
    LineRoom(const LineRoom &) = delete;
    LineRoom &operator=(const LineRoom &) = delete;

    [[nodiscard]] std::span<char> span() noexcept { return {data_, size_}; }

private:
    char stack_[12 * 1024];
    char *data_ = stack_;
    std::size_t size_ = sizeof stack_;
    bool mapped_ = false;
};

// A line of the recorder's own on stderr (async-signal-safe: one write).
void say(std::string_view a, std::string_view b, std::string_view c) noexcept
{
    char line[512];
    LineWriter w(std::span(line, sizeof line - 1));
    w.put(a);
    w.put(b.substr(0, 256));
    w.put(c);
    w.put('\n');
    (void)write_all(STDERR_FILENO, line, w.size());
}

void lose(uint64_t n) noexcept
{
    const int error = errno;
    if (g_lost.fetch_add(1) == 0)
        g_lost_first.store(n);
    if (n != 0)
        g_lost_last.store(n);
    if (!g_said_lost.exchange(true))
        say("dispmw-trace: recording ", g_path,
            error == ENOSPC ? ": no space left; lines are lost until there is, then a gap line marks them"
                            : ": a line could not be written; a gap line will mark what is lost");
}

// The gap line, before the first line that can be written again.  It starts
// with a newline, which ends a line that a full disk cut (the reader skips
// that piece and names it).  False when it could not be written either.
bool write_gap(int fd) noexcept
{
    if (g_gap_busy.test_and_set(std::memory_order_acquire))
        return true; // another thread is writing it
    const uint64_t lost = g_lost.load();
    bool written = true;
    if (lost != 0) {
        char line[256];
        LineWriter w(line);
        w.put("\n{\"pid\":");
        w.signed_number(::getpid());
        w.put(",\"gap\":{\"lines\":");
        w.number(lost);
        w.put(",\"first\":");
        w.number(g_lost_first.load());
        w.put(",\"last\":");
        w.number(g_lost_last.load());
        w.put("}}\n");
        written = write_all(fd, w.text().data(), w.size());
        if (written)
            g_lost.fetch_sub(lost);
    }
    g_gap_busy.clear(std::memory_order_release);
    return written;
}

// A line is written whole, in one write(2) of one buffer, or counted as lost.
void emit(LineWriter &w, uint64_t n = 0) noexcept
{
    const int fd = g_fd.load(std::memory_order_acquire);
    if (fd < 0)
        return;
    w.put('\n');
    if (w.full()) {
        errno = EMSGSIZE;
        lose(n);
        return;
    }
    if (g_lost.load(std::memory_order_relaxed) != 0 && !write_gap(fd)) {
        lose(n);
        return;
    }
    if (!write_all(fd, w.text().data(), w.size()))
        lose(n);
}

long thread_id() noexcept
{
    return static_cast<long>(::syscall(SYS_gettid));
}

void begin(LineWriter &w, const Stamp &s) noexcept
{
    w.put("{\"n\":");
    w.number(s.n);
    w.put(",\"t\":");
    w.number(s.t);
    w.put(",\"pid\":");
    w.signed_number(::getpid());
    w.put(",\"tid\":");
    w.signed_number(thread_id());
}

// The closing line: how the program ended.  Async-signal-safe (a signal
// handler writes it too): a stack buffer, formatting by hand, one write.
void end(const char *how, int signal) noexcept
{
    if (g_fd.load(std::memory_order_acquire) < 0 || g_ended.exchange(true))
        return;
    char line[256];
    LineWriter w(line);
    w.put("{\"pid\":");
    w.signed_number(::getpid());
    w.put(",\"end\":{\"t\":");
    w.number((monotonic_ns() - g_start_ns) / 1000);
    w.put(",\"events\":");
    w.number(g_events.load());
    w.put(",\"how\":");
    w.string(how);
    if (signal != 0) {
        w.put(",\"signal\":");
        w.number(static_cast<uint64_t>(signal));
    }
    w.put('}');
    w.put('}');
    emit(w);
}

// A stop signal that would end the program with its default action: the
// closing line first, then the default action as before.
void on_stop_signal(int signal)
{
    const int saved_errno = errno;
    end("signal", signal);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(signal, &dfl, nullptr);
    ::raise(signal);
    errno = saved_errno;
}

// Only where the program left the default action: a handler of its own
// stays its own (and its exit() then writes the closing line).
void catch_stop_signals() noexcept
{
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction now {};
        if (::sigaction(signal, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL)
            continue;
        struct sigaction mine {};
        mine.sa_handler = on_stop_signal;
        ::sigemptyset(&mine.sa_mask);
        mine.sa_flags = SA_RESTART;
        ::sigaction(signal, &mine, nullptr);
    }
}

// n as `digits` decimal digits, leading zeros kept.
void padded(LineWriter &w, uint64_t n, unsigned digits) noexcept
{
    char text[20];
    for (unsigned i = digits; i > 0; --i, n /= 10)
        text[i - 1] = static_cast<char>('0' + n % 10);
    w.put(std::string_view(text, digits));
}

// The time now in UTC, 2026-12-25T17:31:49.178451Z, worked out here: the
// C library's gmtime and strftime may load the time zone, and allocate,
// inside the program's first call.
void utc_now(LineWriter &w) noexcept
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t seconds = now.tv_sec;
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Days since 1970-01-01 to a civil date (proleptic Gregorian).
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    padded(w, static_cast<uint64_t>(year), 4);
    w.put('-');
    padded(w, static_cast<uint64_t>(month), 2);
    w.put('-');
    padded(w, static_cast<uint64_t>(day), 2);
    w.put('T');
    padded(w, static_cast<uint64_t>(rest / 3600), 2);
    w.put(':');
    padded(w, static_cast<uint64_t>(rest / 60 % 60), 2);
    w.put(':');
    padded(w, static_cast<uint64_t>(rest % 60), 2);
    w.put('.');
    padded(w, static_cast<uint64_t>(now.tv_nsec / 1000), 6);
    w.put('Z');
}

// Read-write anonymous memory, for what may outgrow the stack (a long
// command line): never the program's heap.
struct Mapped {
    char *data = nullptr;
    std::size_t size = 0;

    Mapped() = default;
    ~Mapped()
    {
        if (data != nullptr)
            ::munmap(data, size);
    }
    Mapped(const Mapped &) = delete;
    Mapped &operator=(const Mapped &) = delete;

    bool grow(std::size_t want) noexcept
    {
        void *p = data == nullptr ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                  : ::mremap(data, size, want, MREMAP_MAYMOVE);
        if (p == MAP_FAILED)
            return false;
        data = static_cast<char *>(p);
        size = want;
        return true;
    }
};

// /proc/self/cmdline, whole, however long.
std::size_t read_cmdline(Mapped &out) noexcept
{
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::size_t got = 0;
    while (got < recording::kMaxHeader / 8) {
        if (got == out.size && !out.grow(out.size == 0 ? 64 * 1024 : out.size * 2))
            break;
        const ssize_t n = retry_eintr([&] { return ::read(fd, out.data + got, out.size - got); });
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got;
}

void write_header(std::string_view run) noexcept
{
    char exe[4096];
    const ssize_t exe_length = ::readlink("/proc/self/exe", exe, sizeof exe);
    const std::string_view program(exe, exe_length > 0 ? static_cast<std::size_t>(exe_length) : 0);
    Mapped args;
    const std::size_t got = read_cmdline(args);
    // A byte becomes at most 6 ("\ufffd", "\u0001") and each argument adds 3.
    LineRoom room(1024 + run.size() + 6 * program.size() + 9 * got);
    LineWriter w(room.span());
    w.put("{\"format\":");
    w.string(recording::kFormatName);
    w.put(",\"version\":");
    w.string(recording::kVersion);
    if (!run.empty()) {
        w.put(",\"run\":");
        w.string(run);
    }
    w.put(",\"library\":");
    w.string(DISPMW_VERSION_STRING);
    utsname names{};
    w.put(",\"arch\":");
    w.string(::uname(&names) == 0 ? names.machine : "");
    w.put(",\"program\":");
    w.string(program);
    w.put(",\"args\":[");
    std::size_t at = 0;
    bool first = true;
    while (at < got) {
        const std::size_t len = strnlen(args.data + at, got - at);
        if (!first)
            w.put(',');
        first = false;
        w.string(std::string_view(args.data + at, len));
        at += len + 1;
    }
    w.put("],\"pid\":");
    w.signed_number(::getpid());
    w.put(",\"ppid\":");
    w.signed_number(::getppid());
    w.put(",\"start\":\"");
    utc_now(w);
    w.put("\"}");
    emit(w);
}

// A forked child records on under its own pid, its events numbered from 1,
// after a line that says whose child it is.
void on_fork_child() noexcept
{
    if (g_fd.load(std::memory_order_acquire) < 0)
        return;
    g_events.store(0);
    g_ended.store(false);
    g_lost.store(0);
    g_said_lost.store(false);
    g_gap_busy.clear();
    char line[128];
    LineWriter w(line);
    w.put("{\"pid\":");
    w.signed_number(::getpid());
    w.put(",\"fork\":{\"parent\":");
    w.signed_number(::getppid());
    w.put(",\"t\":");
    w.number((monotonic_ns() - g_start_ns) / 1000);
    w.put("}}");
    emit(w);
}

// Whether the file's first line is the header of run `run`: another
// process of the same run (an exec, a child that started recording itself)
// appends to it.
bool same_run(int fd, std::string_view run) noexcept
{
    if (run.empty())
        return false;
    char head[256 + recording::kMaxRunName];
    const ssize_t n = retry_eintr([&] { return ::pread(fd, head, sizeof head, 0); });
    if (n <= 0)
        return false;
    const std::string_view first(head, static_cast<std::size_t>(n));
    const std::string_view line = first.substr(0, first.find('\n'));
    char want[16 + recording::kMaxRunName];
    LineWriter w(want);
    w.put(",\"run\":");
    w.string(run);
    w.put(',');
    return !w.full() && line.find(w.text()) != std::string_view::npos;
}

__attribute__((destructor)) void end_at_exit()
{
    end("exit", 0);
}

} // namespace

void start(int fd, const char *path, std::string_view run, bool replace) noexcept
{
    if (fd < 0)
        return;
    const int saved_errno = errno;
    g_start_ns = monotonic_ns();
    g_path = path;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // The first process of a run replaces an older recording; the others of
    // the run append.  The lock keeps two of them from both replacing.
    if (regular)
        (void)retry_eintr([&] { return ::flock(fd, LOCK_EX); });
    if (regular && replace && !same_run(fd, run)) {
        (void)::ftruncate(fd, 0);
        (void)::fchmod(fd, 0600);
    }
    g_fd.store(fd, std::memory_order_release);
    write_header(run);
    if (regular)
        (void)::flock(fd, LOCK_UN);
    catch_stop_signals();
    (void)::pthread_atfork(nullptr, nullptr, on_fork_child);
    errno = saved_errno;
}

bool on() noexcept
{
    return g_fd.load(std::memory_order_acquire) >= 0;
}

Stamp stamp() noexcept
{
    return Stamp{g_events.fetch_add(1, std::memory_order_relaxed) + 1, (monotonic_ns() - g_start_ns) / 1000};
}

ChunkCopy::~ChunkCopy()
{
    if (mapped_ != 0)
        ::munmap(data_, mapped_);
}

void ChunkCopy::take(const wire::Tool &tool, const void *chunk, uint32_t size) noexcept
{
    length_ = 0;
    if (chunk == nullptr || size < wire::kToolHeaderSize)
        return;
    uint32_t header[wire::kToolHeaderWords];
    std::memcpy(header, chunk, sizeof header);
    const std::size_t payload = std::min<std::size_t>(header[tool.length_word], wire::tool_payload_room(size));
    std::size_t want = std::min(wire::kToolHeaderSize + payload, recording::kMaxChunkBytes);
    if (want > sizeof small_ && want > mapped_) {
        void *p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
            if (mapped_ != 0)
                ::munmap(data_, mapped_);
            data_ = static_cast<uint8_t *>(p);
            mapped_ = want;
        } else {
            want = std::max(mapped_, sizeof small_); // no room for it all: what fits, the header first
        }
    }
    std::memcpy(data_, chunk, want);
    length_ = want;
}

void call(const Stamp &stamp, uint32_t service, std::span<const uint8_t> request, std::span<const uint8_t> reply,
          int32_t result, const Chunk *chunk) noexcept
{
    std::size_t need = 512 + catalogue::kLineRoom + 2 * (request.size() + reply.size());
    if (chunk != nullptr)
        need += 2 * (chunk->before->bytes().size() + chunk->after->bytes().size());
    LineRoom room(need);
    LineWriter w(room.span());
    begin(w, stamp);
    w.put(",\"service\":");
    w.number(service);
    w.put(",\"request\":");
    w.hex(request);
    // Most messages come back as they went (every setter's): then no reply.
    if (!std::equal(request.begin(), request.end(), reply.begin(), reply.end())) {
        w.put(",\"reply\":");
        w.hex(reply);
    }
    w.put(",\"result\":");
    w.signed_number(result);
    if (chunk != nullptr) {
        w.put(",\"chunk\":{\"ref\":");
        w.number(chunk->ref);
        w.put(",\"size\":");
        w.number(chunk->size);
        w.put(",\"before\":");
        w.hex(chunk->before->bytes());
        w.put(",\"after\":");
        w.hex(chunk->after->bytes());
        w.put('}');
    }
    // The catalogue's reading of it, for a person; the bytes above are the
    // record.  A long message (the PQ entry) is raw bytes to the catalogue
    // too: its name only, not its bytes a third and a fourth time.
    const catalogue::Decoded d = catalogue::decode(service, request.data(), request.size());
    if (request.size() > kDecodedBytes && d.command != nullptr) {
        w.put(",\"decoded\":{\"service\":");
        w.string(catalogue::service_name(service));
        w.put(",\"command\":");
        w.string(d.command->name);
        w.put('}');
    } else if (w.rest().size() > catalogue::kLineRoom + 8) {
        w.put(",\"decoded\":");
        const catalogue::Call decoded{
            .pid = -1, .service = service, .request = request, .reply = reply, .result = result};
        w.advance(catalogue::format_call_json(decoded, w.rest().first(catalogue::kLineRoom)));
    }
    w.put('}');
    emit(w, stamp.n);
}

void chunk_alloc(const Stamp &stamp, uint32_t size, int result, uint32_t ref) noexcept
{
    char line[512];
    LineWriter w(line);
    begin(w, stamp);
    w.put(",\"chunk_alloc\":{\"size\":");
    w.number(size);
    w.put(",\"result\":");
    w.signed_number(result);
    if (result == 0) {
        w.put(",\"ref\":");
        w.number(ref);
    }
    w.put("}}");
    emit(w, stamp.n);
}

void chunk_free(const Stamp &stamp, uint32_t ref, int result) noexcept
{
    char line[512];
    LineWriter w(line);
    begin(w, stamp);
    w.put(",\"chunk_free\":{\"ref\":");
    w.number(ref);
    w.put(",\"result\":");
    w.signed_number(result);
    w.put("}}");
    emit(w, stamp.n);
}

} // namespace dispmw::trace_record
