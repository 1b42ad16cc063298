// SPDX-License-Identifier: MIT
// dispmw._dispmw: one Python function per export of libdispmw, made from the
// signature table that dispctl walks too, so a function's name, its
// arguments, their order, names and widths and its outputs are dispctl's.
//
// Each call checks every argument before the export is called (ValueError
// names the argument and its range), releases the GIL around the call, and
// raises dispmw.CallError when the export answers 1 (KeyboardInterrupt when
// a Ctrl-C came during the call).  The driver's own result is known where
// this module's IPC_FunctionCall stands in front of the platform's (or the
// simulator's stand-in), as dispctl's does.
#include <dlfcn.h>
#include <link.h>
#include <pybind11/pybind11.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/signatures.h"
#include "channel/drvipc.h"
#include "common/nearest.h"
#include "common/next_transport.h"
#include "dispmw.h"
#include "dispmw_version.h"
#include "sim/launcher/launcher.h"

namespace py = pybind11;
namespace sig = dispmw::signatures;

namespace {

// --- The driver's result ---------------------------------------------------
// The library answers only 0 or 1.  It binds IPC_FunctionCall through its PLT;
// Python loads this module with RTLD_LOCAL, and the library, loaded as its
// dependency, looks the symbol up in the global scope first, then in the
// module's own group, where the module comes before the library's IPC
// library.  So the definition below answers the library's calls unless the
// process already has one in its global scope (a preloaded tracer), and
// then the result is simply not known.
using dispmw::common::next_transport;
using dispmw::common::Transport;

struct Note {
    bool called = false;
    int32_t result = 0;
};
thread_local Note t_note;
// Whether another definition in the global scope takes the library's calls
// before the module's (a preloaded tracer): then no result is noted.
bool g_bypassed = false;

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t IPC_FunctionCall(uint32_t dService, void *pMsg,
                                                                           uint32_t dLength)
{
    const Transport t = next_transport();
    if (t == nullptr)
        return -1; // no driver library behind the module: the call fails as it would without one
    const int32_t result = t(dService, pMsg, dLength);
    t_note.called = true;
    t_note.result = result;
    return result;
}

namespace {

constexpr std::array<std::string_view, 4> kWindowMembers = {"x", "y", "w", "h"};

std::string py_name(std::string_view dashed)
{
    std::string s(dashed);
    std::replace(s.begin(), s.end(), '-', '_');
    return s;
}

// "get-disp-aspect" -> "DispAspect": the named tuple of a call's outputs.
std::string tuple_name(std::string_view command)
{
    if (command.starts_with("get-"))
        command.remove_prefix(4);
    std::string out;
    bool upper = true;
    for (char c : command) {
        if (c == '-') {
            upper = true;
            continue;
        }
        out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        upper = false;
    }
    return out;
}

std::string range_text(unsigned bits)
{
    // Appended in steps: GCC 12 warns falsely (-Wrestrict, bug 105329) on "u" + a temporary string.
    std::string text(1, 'u');
    text += std::to_string(bits);
    text += ", 0 to ";
    text += std::to_string((uint64_t{1} << bits) - 1);
    return text;
}

// What an argument is, in a docstring and in the stub.
std::string type_text(const sig::Param &p)
{
    switch (p.type) {
    case sig::Type::U8:
    case sig::Type::U16:
    case sig::Type::U32:
        return range_text(sig::bits_of(p.type));
    case sig::Type::Double:
        return "float, finite";
    case sig::Type::Window:
        return "Window: x, y, w, h, each a signed 32-bit int";
    case sig::Type::Fca:
        return "VideoFca";
    case sig::Type::Crop:
        return "4 ints, u8 each";
    case sig::Type::Header:
        return "4 ints, u32 each";
    case sig::Type::Block:
        if (p.block_size != 0)
            return "bytes, " + std::string(p.direction == sig::Direction::In ? "at most " : "exactly ") +
                   std::to_string(p.block_size);
        return "bytes";
    }
    return "";
}

struct Export {
    const sig::Signature *s = nullptr;
    std::string name;                // "set_src_win"
    std::vector<std::size_t> order;  // inputs, in dispctl's order
    std::vector<std::string> args;   // their keyword names
    std::vector<std::size_t> outs;   // outputs, in the C order
    std::vector<std::string> fields; // their names
    py::object tuple;                // the named tuple of several outputs, else None
    std::optional<std::size_t> header, payload;
};

struct Types {
    py::object window, fca, call_error;
};
Types *g_types = nullptr;

[[noreturn]] void value_error(const Export &e, const std::string &what)
{
    throw py::value_error(e.name + ": " + what);
}
[[noreturn]] void type_error(const Export &e, const std::string &what)
{
    throw py::type_error(e.name + ": " + what);
}

std::string shown(py::handle obj)
{
    std::string text = py::repr(obj).cast<std::string>();
    if (text.size() > 40)
        text = text.substr(0, 37) + "...";
    return text;
}

// An integer that fits `bits` (unsigned) or a signed 32-bit one.
int64_t integer(const Export &e, py::handle obj, const std::string &what, unsigned bits, bool is_signed = false)
{
    PyObject *index = PyNumber_Index(obj.ptr());
    if (index == nullptr) {
        // An __index__ of its own that raised: its error, as it raised it.
        const PyNumberMethods *number = Py_TYPE(obj.ptr())->tp_as_number;
        if (number != nullptr && number->nb_index != nullptr)
            throw py::error_already_set();
        PyErr_Clear();
        type_error(e, what + " must be an int, not " + std::string(Py_TYPE(obj.ptr())->tp_name));
    }
    py::object owned = py::reinterpret_steal<py::object>(index);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    const int64_t low = is_signed ? -(int64_t{1} << (bits - 1)) : 0;
    const int64_t high = is_signed ? (int64_t{1} << (bits - 1)) - 1 : (int64_t{1} << bits) - 1;
    if (overflow != 0 || v < low || v > high) {
        const std::string range =
            is_signed ? "i" + std::to_string(bits) + ", " + std::to_string(low) + " to " + std::to_string(high)
                      : range_text(bits);
        value_error(e, what + " is " + shown(owned) + ", out of its range (" + range + ")");
    }
    return v;
}

std::vector<py::object> sequence(const Export &e, py::handle obj, const std::string &what, std::size_t n)
{
    if (!PySequence_Check(obj.ptr()) || py::isinstance<py::str>(obj) || py::isinstance<py::bytes>(obj))
        type_error(e, what + " must be a sequence of " + std::to_string(n) + " ints, not " +
                          std::string(Py_TYPE(obj.ptr())->tp_name));
    py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
    if (seq.size() != n)
        value_error(e, what + " must hold " + std::to_string(n) + " values, not " + std::to_string(seq.size()));
    std::vector<py::object> items;
    for (std::size_t i = 0; i < n; ++i)
        items.push_back(seq[i]);
    return items;
}

std::vector<uint8_t> bytes_of(const Export &e, py::handle obj, const std::string &what)
{
    if (!PyObject_CheckBuffer(obj.ptr()) || py::isinstance<py::str>(obj))
        type_error(e, what + " must be bytes, not " + std::string(Py_TYPE(obj.ptr())->tp_name));
    Py_buffer view;
    if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_SIMPLE) != 0)
        throw py::error_already_set();
    const auto *data = static_cast<const uint8_t *>(view.buf);
    std::vector<uint8_t> out(data, data + view.len);
    PyBuffer_Release(&view);
    return out;
}

// The Python value of one output as the export left it.
py::object output(const Export &e, std::size_t i, const std::vector<sig::Value> &values,
                  const std::vector<std::vector<uint8_t>> &blocks)
{
    const sig::Param &p = e.s->params[i];
    const sig::Value &v = values[i];
    switch (p.type) {
    case sig::Type::U8:
    case sig::Type::U16:
    case sig::Type::U32:
        if (p.highest != sig::kUnchecked && v.number > p.highest)
            return py::none(); // the driver's answer was out of range: the export left it unset
        return py::int_(v.number);
    case sig::Type::Double:
        return py::float_(v.real);
    case sig::Type::Window:
        return g_types->window(v.window.dStartX, v.window.dStartY, v.window.dResW, v.window.dResH);
    case sig::Type::Fca:
        return g_types->fca(v.fca.hue, v.fca.satsin, v.fca.satcos, v.fca.bReserved, v.fca.saturation, v.fca.wReserved);
    case sig::Type::Crop:
        return py::make_tuple(v.crop[0], v.crop[1], v.crop[2], v.crop[3]);
    case sig::Type::Header:
        return py::make_tuple(v.header[0], v.header[1], v.header[2], v.header[3]);
    case sig::Type::Block: {
        std::size_t size = blocks[i].size();
        if (e.s->tool() && e.header)
            size = std::min<std::size_t>(size, values[*e.header].header[static_cast<std::size_t>(e.s->length_word)]);
        return py::bytes(reinterpret_cast<const char *>(blocks[i].data()), size);
    }
    }
    return py::none();
}

py::object call(const Export &e, const py::args &args, const py::kwargs &kwargs)
{
    const sig::Signature &s = *e.s;
    if (args.size() > e.order.size())
        type_error(e, "takes " + std::to_string(e.order.size()) + " arguments, " + std::to_string(args.size()) +
                          " were given");
    std::vector<py::object> given(e.order.size());
    for (std::size_t k = 0; k < args.size(); ++k)
        given[k] = args[k];
    for (auto item : kwargs) {
        const std::string key = item.first.cast<std::string>();
        const auto at = std::find(e.args.begin(), e.args.end(), key);
        if (at == e.args.end()) {
            // As dispctl suggests a command or an option.
            const std::string_view near =
                dispmw::common::nearest(key, e.args, std::max<std::size_t>(2, key.size() / 4));
            type_error(e, "no argument named '" + key + "'" +
                              (near.empty() ? std::string() : "; did you mean '" + std::string(near) + "'?"));
        }
        const auto k = static_cast<std::size_t>(at - e.args.begin());
        if (given[k])
            type_error(e, "'" + key + "' given twice, by position and by name");
        given[k] = py::reinterpret_borrow<py::object>(item.second);
    }

    std::vector<sig::Value> values(s.params.size());
    std::vector<std::vector<uint8_t>> blocks(s.params.size());
    bool header_given = false;
    for (std::size_t k = 0; k < e.order.size(); ++k) {
        const std::size_t i = e.order[k];
        const sig::Param &p = s.params[i];
        const std::string &what = e.args[k];
        if (!given[k])
            type_error(e, "missing argument '" + what + "' (" + type_text(p) + ": " + std::string(p.meaning) + ")");
        const py::object &obj = given[k];
        sig::Value &v = values[i];
        switch (p.type) {
        case sig::Type::U8:
        case sig::Type::U16:
        case sig::Type::U32:
            v.number = static_cast<uint32_t>(integer(e, obj, what, sig::bits_of(p.type)));
            break;
        case sig::Type::Double: {
            if (!PyFloat_Check(obj.ptr()) && !PyLong_Check(obj.ptr()))
                type_error(e, what + " must be a float, not " + std::string(Py_TYPE(obj.ptr())->tp_name));
            const double d = PyFloat_AsDouble(obj.ptr());
            if (d == -1.0 && PyErr_Occurred() != nullptr) {
                PyErr_Clear();
                value_error(e, what + " is " + shown(obj) + ", beyond a double");
            }
            if (!std::isfinite(d))
                value_error(e, what + " is " + shown(obj) + ", not a finite number");
            v.real = d;
            break;
        }
        case sig::Type::Window: {
            const auto parts = sequence(e, obj, what, 4);
            std::array<int32_t, 4> w{};
            for (std::size_t m = 0; m < 4; ++m)
                w[m] =
                    static_cast<int32_t>(integer(e, parts[m], what + "." + std::string(kWindowMembers[m]), 32, true));
            v.window = {w[0], w[1], w[2], w[3]};
            break;
        }
        case sig::Type::Fca: {
            const auto parts = sequence(e, obj, what, 6);
            std::array<uint32_t, 6> f{};
            for (std::size_t m = 0; m < 6; ++m)
                f[m] = static_cast<uint32_t>(
                    integer(e, parts[m], what + "." + std::string(sig::kFcaFields[m]), sig::kFcaBits[m]));
            v.fca = {static_cast<uint16_t>(f[0]), static_cast<uint16_t>(f[1]), static_cast<uint16_t>(f[2]),
                     static_cast<uint8_t>(f[3]),  static_cast<uint8_t>(f[4]),  static_cast<uint16_t>(f[5])};
            break;
        }
        case sig::Type::Crop: {
            const auto parts = sequence(e, obj, what, 4);
            for (std::size_t m = 0; m < 4; ++m)
                v.crop[m] = static_cast<uint8_t>(integer(e, parts[m], what + "[" + std::to_string(m) + "]", 8));
            break;
        }
        case sig::Type::Header: {
            if (obj.is_none() && p.direction == sig::Direction::In)
                break; // zeros, with the length word set below
            const auto parts = sequence(e, obj, what, 4);
            for (std::size_t m = 0; m < 4; ++m)
                v.header[m] = static_cast<uint32_t>(integer(e, parts[m], what + "[" + std::to_string(m) + "]", 32));
            header_given = true;
            break;
        }
        case sig::Type::Block: {
            std::vector<uint8_t> &b = blocks[i];
            b = bytes_of(e, obj, what);
            if (p.block_size != 0) {
                if (p.direction == sig::Direction::InOut && b.size() != p.block_size)
                    value_error(e, what + " is a record of exactly " + std::to_string(p.block_size) + " bytes, not " +
                                       std::to_string(b.size()));
                if (b.size() > p.block_size)
                    value_error(e, what + " holds at most " + std::to_string(p.block_size) + " bytes, not " +
                                       std::to_string(b.size()));
                b.resize(p.block_size);
            }
            break;
        }
        }
    }

    if (const std::string why =
            sig::settle_tool_header(s, values, e.payload ? blocks[*e.payload].size() : 0, header_given);
        !why.empty())
        value_error(e, why);

    for (std::size_t i = 0; i < s.params.size(); ++i) {
        const sig::Param &p = s.params[i];
        if (p.highest != sig::kUnchecked)
            values[i].number = UINT32_MAX; // never written by the export: shows an answer out of range
        if (p.type == sig::Type::Block && p.direction == sig::Direction::Out) {
            const std::size_t size = sig::block_bytes(s, i, values);
            if (size > sig::kLargestRead)
                value_error(e, "a chunk of more than " + std::to_string(sig::kLargestReadChunk) + " bytes");
            blocks[i].assign(size, 0);
        }
    }
    for (std::size_t i = 0; i < s.params.size(); ++i)
        values[i].block = blocks[i];

    std::optional<int> result;
    Note note;
    {
        py::gil_scoped_release unlocked;
        t_note = Note{};
        result = sig::call(s, values);
        note = t_note;
    }
    // A Ctrl-C during the call (the transport gives up on EINTR) is the
    // caller's answer, whatever the call answered.
    if (PyErr_CheckSignals() != 0)
        throw py::error_already_set();
    if (!result)
        throw std::logic_error(e.name + ": the signature table refused the arguments");
    if (s.has_result && *result != 0) {
        std::string message = std::string(s.c_name) + ": ";
        py::object driver = py::none();
        if (note.called) {
            message += "the driver answered " + std::to_string(note.result);
            driver = py::int_(note.result);
        } else if (g_bypassed) {
            message += "failed; the driver's result is not known here (another IPC_FunctionCall, such as a "
                       "preloaded tracer's, takes the calls first)";
        } else {
            message += "failed before the driver (see the library's log line)";
        }
        py::object error = g_types->call_error(std::string(s.c_name), driver, message);
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }

    if (e.outs.empty())
        return py::none();
    if (e.outs.size() == 1)
        return output(e, e.outs[0], values, blocks);
    py::tuple parts(e.outs.size());
    for (std::size_t k = 0; k < e.outs.size(); ++k)
        parts[k] = output(e, e.outs[k], values, blocks);
    return e.tuple(*parts);
}

// The annotation of an argument or an output, in the stub's words.
std::string annotation(const sig::Param &p, bool as_output)
{
    switch (p.type) {
    case sig::Type::U8:
    case sig::Type::U16:
    case sig::Type::U32:
        return as_output && p.highest != sig::kUnchecked ? "int | None" : "int";
    case sig::Type::Double:
        return "float";
    case sig::Type::Window:
        return as_output ? "Window" : "Window | tuple[int, int, int, int]";
    case sig::Type::Fca:
        return "VideoFca";
    case sig::Type::Crop:
    case sig::Type::Header:
        if (as_output)
            return "tuple[int, int, int, int]";
        return p.type == sig::Type::Header && p.direction == sig::Direction::In ? "Sequence[int] | None"
                                                                                : "Sequence[int]";
    case sig::Type::Block:
        return as_output ? "bytes" : "bytes | bytearray | memoryview";
    }
    return "object";
}

std::string docstring(const Export &e)
{
    const sig::Signature &s = *e.s;
    std::string doc = e.name + "(";
    for (std::size_t k = 0; k < e.args.size(); ++k)
        doc += (k ? ", " : "") + e.args[k];
    doc += ")\n--\n\n" + std::string(s.summary) + "\n\n";
    doc += "Calls " + std::string(s.c_name) + " (" + std::string(sig::family_name(s.family)) + "); dispctl " +
           std::string(s.command) + ".\n";
    if (!e.args.empty()) {
        doc += "\nArguments:\n";
        for (std::size_t k = 0; k < e.order.size(); ++k) {
            const sig::Param &p = s.params[e.order[k]];
            doc += "    " + e.args[k] + " (" + type_text(p) + "): " + std::string(p.meaning);
            if (p.type == sig::Type::Header && p.direction == sig::Direction::In)
                doc += "; None: zeros with the length word set from the payload";
            if (p.type == sig::Type::Header && p.direction == sig::Direction::InOut)
                doc += "; a word 3 of 0 is sent as 1 (read back)";
            doc += "\n";
        }
    }
    doc += "\nReturns: ";
    if (e.outs.empty()) {
        doc += "None.\n";
    } else {
        if (e.outs.size() > 1)
            doc += py::str(e.tuple.attr("__name__")).cast<std::string>() + "(";
        for (std::size_t k = 0; k < e.outs.size(); ++k)
            doc += std::string(k ? ", " : "") + e.fields[k];
        doc += e.outs.size() > 1 ? ").\n" : ".\n";
        for (std::size_t k = 0; k < e.outs.size(); ++k) {
            const sig::Param &p = s.params[e.outs[k]];
            doc += "    " + e.fields[k] + ": " + std::string(p.meaning);
            if (p.highest != sig::kUnchecked)
                doc += " (None then)";
            doc += "\n";
        }
    }
    if (s.has_result)
        doc += "\nRaises CallError when the function answers 1.\n";
    return doc;
}

// --- The simulator's chunk memory without a preload -------------------------
// The library reaches /dev/chunkmem through open, ioctl and close, bound in
// its own GOT.  The stand-in (libdispsim-chunkmem.so) takes those names over
// when preloaded; loaded later, even with RTLD_GLOBAL, it comes after the C
// library in the global scope and would never be found.  So the stand-in is
// loaded privately and the library's slots for exactly the names it takes
// over are pointed at its definitions: the binding a preload would have
// given the library, and nothing else in the process changes.
constexpr std::array<const char *, 12> kChunkCalls = {"open",   "open64",         "__open_2",   "__open64_2",
                                                      "openat", "openat64",       "__openat_2", "__openat64_2",
                                                      "ioctl",  "__ioctl_time64", "close",      "__close"};

#if defined(__x86_64__)
constexpr uint32_t kSlotTypes[] = {R_X86_64_JUMP_SLOT, R_X86_64_GLOB_DAT};
#elif defined(__aarch64__)
constexpr uint32_t kSlotTypes[] = {R_AARCH64_JUMP_SLOT, R_AARCH64_GLOB_DAT};
#elif defined(__i386__)
constexpr uint32_t kSlotTypes[] = {R_386_JMP_SLOT, R_386_GLOB_DAT};
#elif defined(__arm__)
constexpr uint32_t kSlotTypes[] = {R_ARM_JUMP_SLOT, R_ARM_GLOB_DAT};
#else
constexpr uint32_t kSlotTypes[] = {};
#endif

#if __ELF_NATIVE_CLASS == 64
constexpr uint32_t reloc_type(ElfW(Xword) info)
{
    return static_cast<uint32_t>(ELF64_R_TYPE(info));
}
constexpr std::size_t reloc_symbol(ElfW(Xword) info)
{
    return ELF64_R_SYM(info);
}
#else
constexpr uint32_t reloc_type(ElfW(Word) info)
{
    return ELF32_R_TYPE(info);
}
constexpr std::size_t reloc_symbol(ElfW(Word) info)
{
    return ELF32_R_SYM(info);
}
#endif

struct LoadedObject {
    uintptr_t inside = 0; // an address within it
    ElfW(Addr) base = 0;
    const ElfW(Phdr) *phdr = nullptr;
    ElfW(Half) phnum = 0;
};

int find_object(dl_phdr_info *info, std::size_t, void *data)
{
    auto *o = static_cast<LoadedObject *>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && o->inside >= start && o->inside < start + ph.p_memsz) {
            o->base = info->dlpi_addr;
            o->phdr = info->dlpi_phdr;
            o->phnum = info->dlpi_phnum;
            return 1;
        }
    }
    return 0;
}

// Writes one slot, through a read-only (RELRO) page when it lies in one.
bool write_slot(uintptr_t slot, void *value, uintptr_t relro_start, uintptr_t relro_end)
{
    const bool read_only = slot >= relro_start && slot < relro_end;
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    void *first = reinterpret_cast<void *>(slot & ~(page - 1));
    if (read_only && ::mprotect(first, page, PROT_READ | PROT_WRITE) != 0)
        return false;
    __atomic_store_n(reinterpret_cast<void **>(slot), value, __ATOMIC_RELEASE);
    if (read_only)
        static_cast<void>(::mprotect(first, page, PROT_READ));
    return true;
}

template <typename Reloc>
int redirect_relocs(const LoadedObject &o, const Reloc *relocs, std::size_t bytes, const ElfW(Sym) * symbols,
                    const char *strings, void *standin, const void *standin_base, uintptr_t relro_start,
                    uintptr_t relro_end, std::string *error)
{
    int done = 0;
    for (std::size_t k = 0; k < bytes / sizeof(Reloc); ++k) {
        const Reloc &r = relocs[k];
        const auto type = reloc_type(r.r_info);
        if (std::find(std::begin(kSlotTypes), std::end(kSlotTypes), type) == std::end(kSlotTypes))
            continue;
        const char *name = strings + symbols[reloc_symbol(r.r_info)].st_name;
        if (std::find_if(kChunkCalls.begin(), kChunkCalls.end(),
                         [&](const char *c) { return std::strcmp(c, name) == 0; }) == kChunkCalls.end())
            continue;
        // Only the stand-in's own definitions, never the C library's behind it.
        void *target = ::dlsym(standin, name);
        if (Dl_info from{}; target == nullptr || ::dladdr(target, &from) == 0 || from.dli_fbase != standin_base)
            continue;
        if (!write_slot(o.base + r.r_offset, target, relro_start, relro_end)) {
            *error = std::string("cannot make the library's slot of ") + name + " writable: " + std::strerror(errno);
            return -1;
        }
        ++done;
    }
    return done;
}

// Loads the stand-in at `path` and binds the library's chunk device calls to it.
void use_chunk_stand_in(const std::string &path)
{
    static std::string bound; // the stand-in the library's slots point at
    if (!bound.empty()) {
        if (bound == path)
            return;
        throw std::runtime_error("the library's chunk device calls go to " + bound + " already, not " + path);
    }
    void *standin = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (standin == nullptr)
        throw std::runtime_error(std::string("cannot load the chunk memory stand-in: ") + ::dlerror());
    // The object that defines the stand-in's open(): the stand-in itself.
    Dl_info standin_info{};
    void *its_open = ::dlsym(standin, "open");
    void *libc_open = ::dlsym(RTLD_DEFAULT, "open");
    Dl_info libc_info{};
    if (its_open == nullptr || ::dladdr(its_open, &standin_info) == 0 || ::dladdr(libc_open, &libc_info) == 0 ||
        standin_info.dli_fbase == libc_info.dli_fbase)
        throw std::runtime_error(path + " defines no open() of its own: no chunk memory stand-in");
    LoadedObject library;
    library.inside = reinterpret_cast<uintptr_t>(&MID_DISP_SetSrcWin);
    if (::dl_iterate_phdr(find_object, &library) == 0)
        throw std::runtime_error("libdispmw.so is not among the process's objects");

    const ElfW(Dyn) *dynamic = nullptr;
    uintptr_t relro_start = 0, relro_end = 0;
    for (ElfW(Half) i = 0; i < library.phnum; ++i) {
        const ElfW(Phdr) &ph = library.phdr[i];
        if (ph.p_type == PT_DYNAMIC)
            dynamic = reinterpret_cast<const ElfW(Dyn) *>(library.base + ph.p_vaddr);
        if (ph.p_type == PT_GNU_RELRO) {
            relro_start = library.base + ph.p_vaddr;
            relro_end = relro_start + ph.p_memsz;
        }
    }
    if (dynamic == nullptr)
        throw std::runtime_error("libdispmw.so has no dynamic section");
    // The loader has relocated these addresses in place on most targets;
    // where it has not, they are offsets from the base.
    const auto at = [&](ElfW(Addr) a) { return a < library.base ? library.base + a : a; };
    const ElfW(Sym) *symbols = nullptr;
    const char *strings = nullptr;
    uintptr_t jmprel = 0, rela = 0, rel = 0;
    std::size_t jmprel_bytes = 0, rela_bytes = 0, rel_bytes = 0;
    ElfW(Sxword) jmprel_kind = 0;
    for (const ElfW(Dyn) *d = dynamic; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
        case DT_SYMTAB:
            symbols = reinterpret_cast<const ElfW(Sym) *>(at(d->d_un.d_ptr));
            break;
        case DT_STRTAB:
            strings = reinterpret_cast<const char *>(at(d->d_un.d_ptr));
            break;
        case DT_JMPREL:
            jmprel = at(d->d_un.d_ptr);
            break;
        case DT_PLTRELSZ:
            jmprel_bytes = d->d_un.d_val;
            break;
        case DT_PLTREL:
            jmprel_kind = static_cast<ElfW(Sxword)>(d->d_un.d_val);
            break;
        case DT_RELA:
            rela = at(d->d_un.d_ptr);
            break;
        case DT_RELASZ:
            rela_bytes = d->d_un.d_val;
            break;
        case DT_REL:
            rel = at(d->d_un.d_ptr);
            break;
        case DT_RELSZ:
            rel_bytes = d->d_un.d_val;
            break;
        default:
            break;
        }
    }
    if (symbols == nullptr || strings == nullptr)
        throw std::runtime_error("libdispmw.so has no symbol table");
    std::string error;
    int redirected = 0;
    const auto walk = [&](uintptr_t table, std::size_t bytes, bool with_addend) {
        if (table == 0 || redirected < 0)
            return;
        const int n = with_addend
                          ? redirect_relocs(library, reinterpret_cast<const ElfW(Rela) *>(table), bytes, symbols,
                                            strings, standin, standin_info.dli_fbase, relro_start, relro_end, &error)
                          : redirect_relocs(library, reinterpret_cast<const ElfW(Rel) *>(table), bytes, symbols,
                                            strings, standin, standin_info.dli_fbase, relro_start, relro_end, &error);
        redirected = n < 0 ? -1 : redirected + n;
    };
    walk(jmprel, jmprel_bytes, jmprel_kind == DT_RELA);
    walk(rela, rela_bytes, true);
    walk(rel, rel_bytes, false);
    if (redirected < 0)
        throw std::runtime_error(error);
    if (redirected == 0)
        throw std::runtime_error("libdispmw.so imports none of the chunk device's calls by a slot of its own");
    bound = path;
}

// The version of the libdispmw.so this process loaded, from its file name
// (libdispmw.so.1.0.0); the one built against when the name tells none.
std::string library_version()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void *>(&MID_DISP_SetSrcWin), &info) != 0 && info.dli_fname != nullptr) {
        char resolved[4096];
        if (::realpath(info.dli_fname, resolved) != nullptr) {
            const std::string_view path(resolved);
            const std::string_view tag = "libdispmw.so.";
            const auto at = path.rfind(tag);
            if (at != std::string_view::npos && path.find('/', at) == std::string_view::npos)
                return std::string(path.substr(at + tag.size()));
        }
    }
    return DISPMW_VERSION_STRING;
}

// dispmw.sim's daemon, through the simulator's launcher; the GIL is let go
// while it starts and stops.
void bind_launcher(py::module_ &m)
{
    using dispmw::sim::PrivateSimulator;
    py::class_<PrivateSimulator>(m, "_Launcher", "A private dispsimd (dispmw.sim.Simulator runs one).")
        .def(py::init<>())
        .def(
            "start",
            [](PrivateSimulator &self, const std::string &daemon, const std::string &trace, const py::list &args) {
                dispmw::sim::LaunchOptions launch;
                launch.daemon = daemon;
                launch.trace = trace;
                for (py::handle a : args)
                    launch.args.push_back(a.cast<std::string>());
                std::string error;
                bool started = false;
                {
                    py::gil_scoped_release unlocked;
                    started = self.start(launch, &error);
                }
                if (!started)
                    throw std::runtime_error(error);
            },
            "start(daemon, trace, args)\n--\n\nStarts it and returns once it answers; RuntimeError saying why "
            "when it does not.")
        .def(
            "stop",
            [](PrivateSimulator &self) {
                py::gil_scoped_release unlocked;
                return self.stop();
            },
            "stop()\n--\n\nEnds it and removes its folder; its exit status, -1 when it had to be killed.")
        .def_property_readonly("running", [](PrivateSimulator &self) { return self.running(); })
        .def_property_readonly("pid", &PrivateSimulator::pid)
        .def_property_readonly("folder", [](const PrivateSimulator &self) { return self.folder(); })
        .def_property_readonly("socket", [](const PrivateSimulator &self) { return self.socket(); })
        .def_property_readonly("status", &PrivateSimulator::status)
        .def_property_readonly("said", &PrivateSimulator::said);
}

} // namespace

PYBIND11_MODULE(_dispmw, m)
{
    py::options options;
    options.disable_function_signatures(); // each docstring starts with its own signature

    // Whether the library's calls reach the module's IPC_FunctionCall, told
    // by the object that defines the first one in the lookup (the module's
    // own reference to its exported function is bound through it too).
    if (Dl_info first{}, own{}; ::dladdr(::dlsym(RTLD_DEFAULT, "IPC_FunctionCall"), &first) != 0 &&
                                ::dladdr(reinterpret_cast<void *>(&g_bypassed), &own) != 0)
        g_bypassed = first.dli_fbase != own.dli_fbase;
    // A tracer preloaded in front of the module (dispmw-trace python3 ...)
    // hands each call on with dlsym(RTLD_NEXT), which finds only what the
    // global scope holds: the IPC library, loaded into the module's own
    // group, joins the global scope.
    if (Dl_info ipc{}; ::dladdr(reinterpret_cast<void *>(next_transport()), &ipc) != 0 && ipc.dli_fname != nullptr)
        ::dlopen(ipc.dli_fname, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD);

    m.doc() = "The display middleware's functions, one Python function each (see the dispmw package).";
    py::module_ types = py::module_::import("dispmw._types");
    static Types kept{types.attr("Window"), types.attr("VideoFca"), types.attr("CallError")};
    g_types = &kept;
    py::object namedtuple = py::module_::import("collections").attr("namedtuple");

    py::list exports;
    for (const sig::Signature &s : sig::signatures()) {
        auto e = std::make_shared<Export>();
        e->s = &s;
        e->name = py_name(s.command);
        e->order = sig::argument_order(s);
        // A tool's payload comes last, as dispctl takes it (--in FILE after
        // HEADER CHUNK-SIZE).
        if (s.tool())
            std::stable_partition(e->order.begin(), e->order.end(),
                                  [&](std::size_t i) { return s.params[i].type != sig::Type::Block; });
        for (std::size_t i : e->order)
            e->args.push_back(py_name(s.params[i].option));
        for (std::size_t i = 0; i < s.params.size(); ++i) {
            const sig::Param &p = s.params[i];
            if (p.type == sig::Type::Header)
                e->header = i;
            if (p.type == sig::Type::Block && s.tool())
                e->payload = i;
            if (p.output()) {
                e->outs.push_back(i);
                e->fields.push_back(py_name(p.option));
            }
        }
        e->tuple = py::none();
        if (e->outs.size() > 1) {
            py::list names;
            for (const std::string &f : e->fields)
                names.append(f);
            e->tuple = namedtuple(tuple_name(s.command), names);
            e->tuple.attr("__module__") = "dispmw";
            e->tuple.attr("__doc__") = "The outputs of " + e->name + "().";
            m.attr(py::str(tuple_name(s.command))) = e->tuple;
        }
        // pybind11 copies the name and the docstring.
        const std::string doc = docstring(*e);
        m.def(
            e->name.c_str(), [e](const py::args &args, const py::kwargs &kwargs) { return call(*e, args, kwargs); },
            doc.c_str());

        // What the stub and the tests read: names, arguments with their
        // annotations, outputs.
        py::list arguments, outputs;
        for (std::size_t k = 0; k < e->order.size(); ++k)
            arguments.append(py::make_tuple(e->args[k], annotation(s.params[e->order[k]], false)));
        for (std::size_t k = 0; k < e->outs.size(); ++k)
            outputs.append(py::make_tuple(e->fields[k], annotation(s.params[e->outs[k]], true)));
        exports.append(py::dict(
            py::arg("name") = e->name, py::arg("function") = std::string(s.c_name),
            py::arg("command") = std::string(s.command), py::arg("family") = std::string(sig::family_name(s.family)),
            py::arg("summary") = std::string(s.summary), py::arg("arguments") = arguments, py::arg("outputs") = outputs,
            py::arg("tuple") = e->tuple, py::arg("has_result") = s.has_result));
    }
    m.attr("_exports") = exports;
    m.def("_use_chunk_stand_in", &use_chunk_stand_in,
          "_use_chunk_stand_in(path)\n--\n\nBinds the library's chunk device calls to the stand-in at path "
          "(dispmw.sim does, for a simulator of its own).");
    bind_launcher(m);
    m.attr("__version__") = DISPMW_VERSION_STRING;
    m.def("library_version", &library_version,
          "library_version()\n--\n\nThe version of the libdispmw.so that this process loaded, as its file name "
          "gives it.");
}
