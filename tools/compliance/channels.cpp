// SPDX-License-Identifier: MIT
// The checks of the tool and debug channels: the chunk memory device as the
// library uses it, the panel and PQ tool transfers on scratch selectors,
// the PQ entry and debug exchanges.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dispmw.h"
#include "settings.h"
#include "suite.h"
#include "transport.h"
#include "wire/tools.h"

namespace dispmw::compliance {
namespace {

using wire::ChunkMemArg;

// Lower case, with no leading zeros: 255 gives "0xff" and 0 gives "0x0". The longest 32-bit value
// takes ten characters and a terminator, so the 16-byte buffer cannot cut it short.
std::string hex(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}

// The open descriptors of this process.
std::vector<std::string> descriptors()
{
    // The entries are kept as names and in the order the directory gives them. The caller compares
    // how many there are, so neither the order nor the numbers matter. When the directory cannot
    // be opened the list is empty.
    std::vector<std::string> out;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        // Listing the directory takes a descriptor of its own, which shows up in the listing. It
        // is left out, as are "." and "..", so the result holds what was open before the call.
        const int own = ::dirfd(d);
        while (const dirent *e = ::readdir(d))
            if (e->d_name[0] != '.' && std::atoi(e->d_name) != own)
                out.emplace_back(e->d_name);
        ::closedir(d);
    }
    return out;
}

// The device, opened as the library opens it.
class Device {
public:
    // A failed open leaves a negative descriptor instead of throwing. A check therefore asks
    // open() first, through device_or_unsupported, before it allocates.
    Device() : fd_(::open(wire::kChunkMemDevice, O_RDWR)) {}
    ~Device()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The destructor closes the descriptor, so a copy would close the same number a second time,
    // by then perhaps belonging to something else.
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
    [[nodiscard]] bool open() const noexcept { return fd_ >= 0; }

    int allocate(uint32_t size, ChunkMemArg *arg) const
    {
        *arg = ChunkMemArg{};
        arg->dChunkSize = size;
        const Waiting waiting("CHUNK_MEM_ALLOC_NOCACHE size=" + std::to_string(size));
        return ::ioctl(fd_, wire::CHUNK_MEM_ALLOC_NOCACHE, arg);
    }
    int release(ChunkMemArg *arg) const
    {
        const Waiting waiting("CHUNK_MEM_FREE");
        return ::ioctl(fd_, wire::CHUNK_MEM_FREE, arg);
    }

private:
    int fd_;
};

bool device_or_fail(Check &check, const Device &device)
{
    if (device.open())
        return true;
    check.fail(std::string("cannot open ") + wire::kChunkMemDevice + ": " + std::strerror(errno));
    return false;
}

// The size is a parameter of its own so that the message shows what was asked for, even if the
// ioctl changed the record it was given.
std::string alloc_text(uint32_t size, int result, const ChunkMemArg &arg)
{
    return "CHUNK_MEM_ALLOC_NOCACHE size=" + std::to_string(size) + " -> " + std::to_string(result) +
           " ref=" + hex(arg.dChunkRef) + " addr=" + hex(arg.dUserAddr);
}

// chunk.alloc: 0, 1, 4096 and a large size; each chunk usable, then freed.
void check_alloc(Check &check)
{
    const Device device;
    if (!device_or_fail(check, device))
        return;
    for (const uint32_t size : {1u, 4096u, check.options().large_chunk, 0u}) {
        ChunkMemArg arg{};
        const int r = device.allocate(size, &arg);
        if (r < 0) {
            if (size != 0)
                check.fail(alloc_text(size, r, arg) + ": expected a chunk");
            continue;
        }
        if (size == 0)
            check.warn(alloc_text(size, r, arg) + ": a chunk of 0 bytes was granted");
        if (arg.dUserAddr == 0 && size != 0) {
            check.fail(alloc_text(size, r, arg) + ": expected the chunk's address");
        } else if (size != 0) {
            // The chunk must be the caller's to read and write, first byte to last.
            auto *bytes = reinterpret_cast<volatile uint8_t *>(static_cast<uintptr_t>(arg.dUserAddr));
            bytes[size - 1] = 0xa5;
            bytes[0] = 0x5a;
            if (bytes[0] != 0x5a || (size > 1 && bytes[size - 1] != 0xa5))
                check.fail(alloc_text(size, r, arg) + ": the chunk does not keep what is written");
        }
        const int f = device.release(&arg);
        if (f < 0)
            check.fail("CHUNK_MEM_FREE ref=" + hex(arg.dChunkRef) + " -> " + std::to_string(f) + ": expected 0");
    }
}

// chunk.refused: an allocation the device cannot grant is reported as refused.
void check_refused(Check &check)
{
    const Device device;
    if (!device_or_fail(check, device))
        return;
    ChunkMemArg arg{};
    const uint32_t size = 0xfffff000u;
    const int r = device.allocate(size, &arg);
    if (r >= 0) {
        check.fail(alloc_text(size, r, arg) + ": expected a negative result (no device holds 4 GiB)");
        device.release(&arg);
    }
}

// chunk.double-free: a chunk freed twice, and one never handed out.
void check_double_free(Check &check)
{
    const Device device;
    if (!device_or_fail(check, device))
        return;
    ChunkMemArg arg{};
    const int r = device.allocate(4096, &arg);
    if (r < 0) {
        check.fail(alloc_text(4096, r, arg) + ": expected a chunk");
        return;
    }
    int f = device.release(&arg);
    if (f < 0) {
        check.fail("CHUNK_MEM_FREE ref=" + hex(arg.dChunkRef) + " -> " + std::to_string(f) + ": expected 0");
        return;
    }
    f = device.release(&arg);
    if (f >= 0)
        check.fail("CHUNK_MEM_FREE ref=" + hex(arg.dChunkRef) + " a second time -> " + std::to_string(f) +
                   ": expected a negative result");
    // A reference no device hands out: the last page of the 32-bit space,
    // which is the kernel's on the target, so no other process's chunk is hit.
    ChunkMemArg unknown{};
    unknown.dChunkRef = 0xfffff000u;
    unknown.dChunkSize = 4096;
    f = device.release(&unknown);
    if (f >= 0)
        check.fail("CHUNK_MEM_FREE ref=" + hex(unknown.dChunkRef) + " (never allocated) -> " + std::to_string(f) +
                   ": expected a negative result");
}

// The header of a READ of a selector; word 3 set asks for the block.
std::array<uint32_t, 4> read_header(uint32_t selector)
{
    // Words 1 and 2 start at zero because a READ puts the block's length in one of them: word 2
    // for the panel tool, word 1 for the PQ tool.
    return {selector, 0, 0, 1};
}

// A tool, as the library's exports reach it.
struct Tool {
    const char *name;
    // Index of the header word that holds the block's length in bytes, both in what a WRITE sends
    // and in what a READ answers.
    int length_word;
    uint32_t chunk; // the chunk size the READ and WRITE use
    // Both calls answer 0 on success; the checks take anything else as a failure.
    int (*write)(const uint32_t *, const void *, uint32_t);
    int (*read)(uint32_t *, void *, uint32_t);
};

// Each transfer starts with no exchange noted, so that a failure names its
// own exchange or none, never an earlier call's.
int panel_write(const uint32_t *h, const void *d, uint32_t chunk)
{
    forget_exchange();
    const Waiting waiting("MID_DISP_Panel_Tool_WRITE");
    return MID_DISP_Panel_Tool_WRITE(h, d, chunk);
}
int panel_read(uint32_t *h, void *d, uint32_t chunk)
{
    forget_exchange();
    const Waiting waiting("MID_DISP_Panel_Tool_READ");
    return MID_DISP_Panel_Tool_READ(h, d, chunk);
}
int pq_write(const uint32_t *h, const void *d, uint32_t)
{
    forget_exchange();
    const Waiting waiting("MID_DISP_PQ_Tool_WRITE");
    return MID_DISP_PQ_Tool_WRITE(h, d);
}
int pq_read(uint32_t *h, void *d, uint32_t)
{
    forget_exchange();
    const Waiting waiting("MID_DISP_PQ_Tool_READ");
    return MID_DISP_PQ_Tool_READ(h, d);
}

constexpr Tool kPanel{"panel tool", 2, 4096, panel_write, panel_read};
constexpr Tool kPq{"PQ tool", 1, wire::kPqToolChunkSize, pq_write, pq_read};

const char *read_export(const Tool &tool)
{
    return tool.read == panel_read ? "MID_DISP_Panel_Tool_READ" : "MID_DISP_PQ_Tool_READ";
}
const char *write_export(const Tool &tool)
{
    return tool.write == panel_write ? "MID_DISP_Panel_Tool_WRITE" : "MID_DISP_PQ_Tool_WRITE";
}

// chunk.descriptors: tool transfers leave no descriptor open.
void check_descriptors(Check &check)
{
    {
        const Device device;
        if (!device_or_fail(check, device))
            return;
    }
    // A first transfer may open what a process keeps for good (a host
    // stand-in's connection and mapping): count after one.
    std::vector<uint8_t> buffer(4096);
    std::array<uint32_t, 4> first = read_header(check.options().panel_scratch.value_or(0));
    panel_read(first.data(), buffer.data(), static_cast<uint32_t>(buffer.size()));
    const std::vector<std::string> before = descriptors();
    for (int i = 0; i < 4; ++i) {
        std::array<uint32_t, 4> h = read_header(check.options().panel_scratch.value_or(0));
        if (panel_read(h.data(), buffer.data(), static_cast<uint32_t>(buffer.size())) != 0)
            check.warn("panel tool READ sel=" + hex(h[0]) + ": " + blame("MID_DISP_Panel_Tool_READ"));
        h = read_header(check.options().pq_scratch.value_or(0));
        if (pq_read(h.data(), buffer.data(), kPq.chunk) != 0)
            check.warn("PQ tool READ sel=" + hex(h[0]) + ": " + blame("MID_DISP_PQ_Tool_READ"));
        const Device device;
        ChunkMemArg arg{};
        if (device.allocate(64, &arg) >= 0)
            device.release(&arg);
    }
    const std::vector<std::string> after = descriptors();
    if (after.size() != before.size())
        check.fail(std::to_string(before.size()) +
                   " descriptors open before 4 panel and 4 PQ tool READs and 4 "
                   "device opens, " +
                   std::to_string(after.size()) + " after");
}

std::string header_text(const std::array<uint32_t, 4> &h)
{
    return hex(h[0]) + "," + hex(h[1]) + "," + hex(h[2]) + "," + hex(h[3]);
}

// Reads the scratch block and registers writing it back; false when the
// READ failed (the finding recorded).
bool keep_block(Check &check, const Tool &tool, uint32_t selector)
{
    std::array<uint32_t, 4> h = read_header(selector);
    std::vector<uint8_t> payload(tool.chunk);
    if (tool.read(h.data(), payload.data(), tool.chunk) != 0) {
        check.fail("reading the block to put back: " + std::string(tool.name) + " READ sel=" + hex(selector) + ": " +
                   blame(read_export(tool)) + ": expected success");
        return false;
    }
    const uint32_t length = h[static_cast<std::size_t>(tool.length_word)];
    if (length == 0)
        return true; // nothing kept there: nothing to put back (a block cannot be deleted)
    payload.resize(std::min<std::size_t>(length, tool.chunk - wire::kToolHeaderSize));
    h[3] = 0;
    check.changing({std::string(tool.name) + " block sel=" + hex(selector) + " (" + std::to_string(length) + " bytes)",
                    [tool, h, payload]() -> std::optional<std::string> {
                        if (tool.write(h.data(), payload.data(), tool.chunk) == 0)
                            return std::nullopt;
                        return blame(write_export(tool));
                    }});
    return true;
}

// tool.panel, tool.pq: a block written to the scratch selector reads back byte for byte.
void check_round_trip(Check &check, const Tool &tool, uint32_t selector)
{
    if (!keep_block(check, tool, selector))
        return;
    std::vector<uint8_t> block(256);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i * 7 + 3);
    std::array<uint32_t, 4> h{selector, 0, 0, 0};
    h[static_cast<std::size_t>(tool.length_word)] = static_cast<uint32_t>(block.size());
    if (tool.write(h.data(), block.data(), tool.chunk) != 0) {
        check.fail("the change: " + std::string(tool.name) + " WRITE header=" + header_text(h) + ": " +
                   blame(write_export(tool)) + ": expected success");
        return;
    }
    std::array<uint32_t, 4> back = read_header(selector);
    std::vector<uint8_t> payload(tool.chunk, 0xee);
    if (tool.read(back.data(), payload.data(), tool.chunk) != 0) {
        check.fail("the read-back: " + std::string(tool.name) + " READ header=" + header_text(read_header(selector)) +
                   ": " + blame(read_export(tool)) + ": expected success");
        return;
    }
    const uint32_t length = back[static_cast<std::size_t>(tool.length_word)];
    if (length != block.size()) {
        check.fail(std::string(tool.name) + " READ sel=" + hex(selector) + " answered header=" + header_text(back) +
                   ": expected the length word " + std::to_string(block.size()));
        return;
    }
    for (std::size_t i = 0; i < block.size(); ++i)
        if (payload[i] != block[i]) {
            char text[160];
            std::snprintf(text, sizeof text, "%s READ sel=0x%x: byte %zu is 0x%02x, written 0x%02x", tool.name,
                          selector, i, payload[i], block[i]);
            check.fail(text);
            return;
        }
}

// tool.panel-long-read: a block longer than the READ's chunk is refused, and
// nothing lands past the room the chunk gives.
void check_long_read(Check &check, uint32_t selector)
{
    if (!keep_block(check, kPanel, selector))
        return;
    std::vector<uint8_t> block(256, 0x3c);
    const std::array<uint32_t, 4> h{selector, 0, static_cast<uint32_t>(block.size()), 0};
    if (panel_write(h.data(), block.data(), 4096) != 0) {
        check.fail("the change: panel tool WRITE header=" + header_text(h) + ": " + blame("MID_DISP_Panel_Tool_WRITE") +
                   ": expected success");
        return;
    }
    const uint32_t chunk = wire::kToolHeaderSize + 64;
    std::array<uint32_t, 4> back = read_header(selector);
    std::vector<uint8_t> payload(4096, 0xee);
    const int r = panel_read(back.data(), payload.data(), chunk);
    if (r == 0)
        check.fail("panel tool READ sel=" + hex(selector) + " in a " + std::to_string(chunk) + "-byte chunk of a " +
                   std::to_string(block.size()) + "-byte block: " + describe(last_exchange()) +
                   ", header=" + header_text(back) + ": expected a refusal (a negative result)");
    for (std::size_t i = chunk - wire::kToolHeaderSize; i < payload.size(); ++i)
        if (payload[i] != 0xee) {
            check.fail("panel tool READ in a " + std::to_string(chunk) + "-byte chunk wrote byte " + std::to_string(i) +
                       " of the caller's buffer");
            return;
        }
}

// tool.read-storage: a READ whose exchange fails leaves header and buffer alone.
void check_read_storage(Check &check)
{
    {
        const Device device;
        if (!device_or_fail(check, device))
            return;
    }
    for (const Tool *tool : {&kPanel, &kPq}) {
        const uint32_t selector =
            (tool == &kPanel ? check.options().panel_scratch : check.options().pq_scratch).value_or(0);
        std::array<uint32_t, 4> h = read_header(selector);
        const std::array<uint32_t, 4> sent = h;
        std::vector<uint8_t> payload(tool->chunk, 0xee);
        answer_next(-1);
        const int r = tool->read(h.data(), payload.data(), tool->chunk);
        if (r != 1)
            check.fail(std::string(tool->name) + " READ answered -1 by the driver returned " + std::to_string(r) +
                       ", expected 1");
        if (h != sent)
            check.fail(std::string(tool->name) + " READ answered -1: header " + header_text(h) + " written, expected " +
                       header_text(sent) + " left as it was");
        for (std::size_t i = 0; i < payload.size(); ++i)
            if (payload[i] != 0xee) {
                check.fail(std::string(tool->name) + " READ answered -1: byte " + std::to_string(i) +
                           " of the buffer written");
                break;
            }
    }
}

// A command that failed twice: Not Supported only when declared so.
void refused_for_good(Check &check, const std::string &command, const char *export_name, const std::string &first)
{
    const auto declared = check.options().unsupported.find(command);
    if (declared != check.options().unsupported.end())
        check.not_supported("could not use " + command + " (declared unsupported" +
                            (declared->second.empty() ? std::string() : ": " + declared->second) + "): " + first +
                            ", and again");
    else
        check.fail(first + ", and again: " + export_name +
                   " fails every time (if the platform has not got it, declare it: --not-supported " + command + ")");
}

// pq.entry: the read case (byte 11 zero) answers 0 and the record in its shape.
void check_pq_entry(Check &check)
{
    std::array<uint8_t, wire::kPqEntryLength> entry{};
    const uint32_t selector = check.options().pq_scratch.value_or(0);
    std::memcpy(entry.data(), &selector, sizeof selector);
    forget_exchange();
    const int r = MID_PQ_Entry(entry.data());
    const Exchange &e = last_exchange();
    if (!e.made || e.service != IPC_SVC_PQ || e.length != wire::kPqEntryLength) {
        check.fail("MID_PQ_Entry: " + describe(e) + ": expected one 832-byte exchange on the PQ service");
        return;
    }
    if (e.result > 0) {
        check.fail(describe(e) + ": a positive result, which the library takes as a failure: expected 0");
        return;
    }
    if (r != 0) {
        const std::string first = describe(e);
        std::array<uint8_t, wire::kPqEntryLength> again{};
        std::memcpy(again.data(), &selector, sizeof selector);
        if (MID_PQ_Entry(again.data()) == 0)
            check.fail(first + ": expected 0 (the same call then succeeded)");
        else
            refused_for_good(check, "PQ_Entry", "MID_PQ_Entry", first);
        return;
    }
    if (check.options().declared("PQ_Entry") && first_answer_of("PQ_Entry"))
        check.warn("PQ_Entry is declared unsupported but answers: " + describe(e));
    if (entry[11] != 0)
        check.fail(describe(e) + ": the answer's byte 11 is " + hex(entry[11]) +
                   ": expected 0 (the read case answered)");
    uint32_t back = 0;
    std::memcpy(&back, entry.data(), sizeof back);
    if (back != selector)
        check.warn(describe(e) + ": the answer names selector " + hex(back) + ", asked for " + hex(selector));
}

// debug.read: a debug READ answers a result the library takes, in place.
void check_debug(Check &check)
{
    std::array<uint32_t, 4> record{check.options().pq_scratch.value_or(0), 0, 0, 1};
    forget_exchange();
    const int r = MID_DISP_SDBG_CMD_READ(record.data());
    const Exchange &e = last_exchange();
    if (!e.made || e.service != IPC_SVC_SDEBUG || e.length != wire::kSdbgCmdLength) {
        check.fail("MID_DISP_SDBG_CMD_READ: " + describe(e) + ": expected one 16-byte exchange on the debug service");
        return;
    }
    if (r != 0) {
        const std::string first = describe(e);
        std::array<uint32_t, 4> again{record[0], 0, 0, 1};
        if (MID_DISP_SDBG_CMD_READ(again.data()) == 0)
            check.fail(first + ": expected a result of 0 or more (the same call then succeeded)");
        else
            refused_for_good(check, "SDBG_CMD", "MID_DISP_SDBG_CMD_READ", first);
        return;
    }
    if (e.result > 0)
        check.warn(describe(e) + ": a positive result (a success to the library)");
    if (check.options().declared("SDBG_CMD") && first_answer_of("SDBG_CMD"))
        check.warn("SDBG_CMD is declared unsupported but answers: " + describe(e));
    std::array<uint32_t, 4> again{record[0], 0, 0, 1};
    if (MID_DISP_SDBG_CMD_WRITE(again.data()) != 0)
        check.fail(describe(last_exchange()) + ": MID_DISP_SDBG_CMD_WRITE of the same record failed after the READ "
                                               "succeeded");
}

// With no selector given, the checks that only READ fall back to 0, and the test's description
// says so.
std::string selector_text(const std::optional<uint32_t> &selector)
{
    return selector ? hex(*selector) : std::string("0 (read only)");
}

} // namespace

// The options serve only to word the descriptions here. The checks read them again from their
// Check when they run.
void add_channel_tests(std::vector<Test> &suite, const Options &options)
{
    suite.push_back({"chunk.alloc",
                     "chunk",
                     "the chunk memory device grants 1, 4096 and a large size, each usable; 0 bytes may be refused",
                     {},
                     false,
                     check_alloc});
    suite.push_back({"chunk.refused",
                     "chunk",
                     "an allocation the device cannot grant is reported as refused",
                     {},
                     false,
                     check_refused});
    suite.push_back({"chunk.double-free",
                     "chunk",
                     "a second free of a chunk, and a free of an unknown one, refused",
                     {},
                     false,
                     check_double_free});
    // SEL stands in the text when no scratch selector was given, so the tests can still be listed
    // with what they would change.
    const std::string panel = options.panel_scratch ? hex(*options.panel_scratch) : std::string("SEL");
    const std::string pq = options.pq_scratch ? hex(*options.pq_scratch) : std::string("SEL");
    // This test and the next two WRITE, so they name the block they change. Their functions
    // dereference the scratch selector without a test, so they may run only when that option is
    // set.
    suite.push_back({"tool.panel",
                     "tool",
                     "a panel tool block written to the scratch selector reads back byte for byte",
                     {"panel tool block sel=" + panel + " (--panel-scratch): written, then put back as it was"},
                     true,
                     [](Check &c) { check_round_trip(c, kPanel, *c.options().panel_scratch); }});
    suite.push_back({"tool.panel-long-read",
                     "tool",
                     "a panel tool READ of a block longer than its chunk is refused",
                     {"panel tool block sel=" + panel + " (--panel-scratch): written, then put back as it was"},
                     true,
                     [](Check &c) { check_long_read(c, *c.options().panel_scratch); }});
    suite.push_back({"tool.pq",
                     "tool",
                     "a PQ tool block written to the scratch selector reads back byte for byte",
                     {"PQ tool block sel=" + pq + " (--pq-scratch): written, then put back as it was"},
                     true,
                     [](Check &c) { check_round_trip(c, kPq, *c.options().pq_scratch); }});
    suite.push_back({"tool.read-storage",
                     "tool",
                     "a tool READ whose exchange fails leaves the caller's header and buffer alone (selectors " +
                         selector_text(options.panel_scratch) + ", " + selector_text(options.pq_scratch) + ")",
                     {},
                     false,
                     check_read_storage});
    suite.push_back({"chunk.descriptors",
                     "chunk",
                     "tool READs and device opens leave no descriptor open (/proc/self/fd)",
                     {},
                     false,
                     check_descriptors});
    suite.push_back(
        {"pq.entry", "pq", "the PQ entry read case answers 0 and the record, byte 11 zero", {}, false, check_pq_entry});
    suite.push_back({"debug.read",
                     "debug",
                     "a debug READ answers a result the library takes; WRITE the same",
                     {},
                     false,
                     check_debug});
}

} // namespace dispmw::compliance
