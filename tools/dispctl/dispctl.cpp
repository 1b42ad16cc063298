// SPDX-License-Identifier: MIT
// dispctl's commands: one subcommand per export, made from the signature
// table, and `list`, `help`, `dump` and batch files around them.
#include "dispctl.h"

#include <android/log.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iomanip>
#include <istream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "catalogue/signatures.h"
#include "common/bounded_json.h"
#include "common/nearest.h"
#include "common/own_file.h"
#include "common/results.h"
#include "dispmw_version.h"
#include "simulator.h"
#include "values.h"

namespace dispmw::dispctl {
namespace {

namespace sig = dispmw::signatures;
using sig::Direction;
using sig::Param;
using sig::Signature;
using sig::Type;
using sig::Value;
using Json = nlohmann::ordered_json;

// A batch's first pass keeps the calls it checked up to this size each.
constexpr std::size_t kKeptBytes = 64u << 10;

// VideoFca's members' C names, in the order of kFcaFields (the table has
// their widths, kFcaBits).
constexpr std::array<std::string_view, 6> kFcaMembers = {"hue",       "satsin",     "satcos",
                                                         "bReserved", "saturation", "wReserved"};

// How numbers are shown: as the trace shows each field, or all one way.
enum class Style : uint8_t {
    // The field's own catalogue setting decides between decimal, hex and signed. It is also what
    // an absent --format gives.
    Trace,
    // Changes hex fields to decimal but leaves signed fields signed, so a negative value still
    // shows its minus sign.
    Dec,
    Hex,
};

// Parser binds CLI11 to the members of one such object, and run_line merges what it finds there
// into a Context. A new flag needs its default here, because Parser::parse resets the whole object
// by assigning a fresh one.
struct Flags {
    bool verbose = false;
    bool json = false;
    bool keep_going = false;
    bool help = false;
    bool version = false;
    std::string file;
    std::string socket;
    // Empty means no choice was made. run_line refuses anything but "dec" and "hex" before it
    // copies the text into a Context.
    std::string format;
};

// What the transport and the library said during the call being made.
struct Notes {
    // Stays false when the export gives up before reaching the transport, which is how failure()
    // tells "failed before the driver" from a refusal by the driver.
    bool driver_called = false;
    uint32_t service = 0;
    int32_t result = 0;
    std::string log; // the library's last warning or error line
};
// One record per thread: the hooks fill it on the thread they run on, and failure() reads it on
// the thread that made the call. It is emptied right before every sig::call, so an earlier call's
// log line cannot be blamed for a later failure.
thread_local Notes t_notes;
// Whether the program's IPC_FunctionCall stands in front of the transport
// (not so in-process, where a test's fake is the transport).
bool g_watching = false;

// Where a command runs: its streams, the flags that hold for it, and the
// batch line it comes from.
struct Context {
    // A reference, not a copy: each Context, and each Call that keeps one, depends on the caller's
    // Io outliving it.
    const Io &io;
    // A copy, so that run_line can add what one line asks for without changing the flags of the
    // lines after it.
    Flags flags;
    std::string where; // "line 3: " in a batch, else ""
    bool in_batch = false;
    bool stdin_taken = false; // the batch itself is read from standard input
    // While this is set, nothing may be printed as an answer, no output file opened and no export
    // called, since the same line comes round again on the second pass.
    bool check = false;       // a batch's first pass: everything but the call
    std::size_t line = 0;     // the batch line, 0 outside a batch
    // On the first pass: where the line's call goes, checked, for the second.
    std::unique_ptr<class Call> *keep = nullptr;
};

// Reports a wrong command line and hands back its exit status, so that callers can write "return
// usage(...)". The text goes to the error stream in every case.
int usage(const Context &ctx, std::string_view message)
{
    ctx.io.err << "dispctl: " << ctx.where << message << '\n';
    // In a batch with --json, the reader of standard output gets an object too, with the line
    // number to match it to its command. A --json given on the batch line itself counts from the
    // point where run_line has merged the flags; before that the batch's own flag decides.
    if (ctx.in_batch && ctx.flags.json)
        ctx.io.out << Json{{"line", ctx.line}, {"error", std::string(message)}}.dump() << '\n';
    return kUsage;
}

Style style_of(const Flags &flags)
{
    // Any text other than the two known ones falls back to the trace's way, which covers the empty
    // default.
    return flags.format == "dec" ? Style::Dec : flags.format == "hex" ? Style::Hex : Style::Trace;
}

// A number as the trace shows its field (catalogue::Show), or as `style` says.
std::string show_number(uint64_t value, unsigned bits, catalogue::Show show, Style style)
{
    // Shifting a 64-bit one by 64 is undefined in C++, so the full width has its own case. For 16
    // bits the mask is 0x10000 - 1 = 0xffff.
    const uint64_t mask = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    // Bits above the field's width are dropped first, so that the sign test and the subtraction
    // below work on the field alone.
    value &= mask;
    char text[32];
    // Hex wins over a signed field: a 16-bit -2 then shows as 0xfffe.
    const bool hex = style == Style::Hex || (style == Style::Trace && show == catalogue::Show::Hex);
    if (hex) {
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    } else if (show == catalogue::Show::Signed && bits < 64 && (value >> (bits - 1)) != 0) {
        // Two's complement by hand for any width below 64: a 16-bit 0xfffe is 65534 - 65535 - 1 =
        // -2. The branch is taken when the field's top bit is set.
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value) - static_cast<long long>(mask) - 1);
    } else {
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    }
    return text;
}

// The catalogue field that part k of a parameter fills (an input) or reads.
const catalogue::Field *field_of(const Signature &s, const Param &p, std::size_t k = 0)
{
    // Null is a normal answer here, for an export without a catalogue command or a part k without
    // a name, and the caller has to cope with it.
    const catalogue::Command *c = s.catalogue_command();
    // A parameter that goes both ways is looked up among the fields it fills, not those it reads.
    const auto names = p.direction == Direction::Out ? p.reads : p.fills;
    return c != nullptr && k < names.size() ? c->field(names[k]) : nullptr;
}

catalogue::Show show_of(const Signature &s, const Param &p, std::size_t k = 0)
{
    // Without a catalogue field there is no hint how to show the number, so plain decimal is used.
    const catalogue::Field *f = field_of(s, p, k);
    return f != nullptr ? f->show : catalogue::Show::Decimal;
}

// Inputs that take a value of their own, by position or by name.
bool takes_value(const Param &p)
{
    // The two exceptions have options of their own: a VideoFca is spread over six member options,
    // and a block comes from --in or --hex. Parser::add, positional_order and options_of all rely
    // on this test, so that what is accepted, shown and suggested agrees.
    return p.input() && p.type != Type::Fca && p.type != Type::Block;
}

// A WRITE's header may be left out: it defaults to zeros with the payload's
// length in its length word.
bool optional_header(const Signature &s, const Param &p)
{
    // The header of a READ goes both ways and fails the last test, so it stays required.
    return s.tool() && p.type == Type::Header && p.direction == Direction::In;
}

bool has_block(const Signature &s, bool input)
{
    // The flag picks the direction to ask about: input blocks bring --in and --hex, output blocks
    // bring --out. A block that goes both ways answers yes to both questions and gets all three
    // options.
    return std::any_of(s.params.begin(), s.params.end(),
                       [input](const Param &p) { return p.type == Type::Block && (input ? p.input() : p.output()); });
}

std::string output_name(std::string_view option)
{
    // Options are written with hyphens and outputs with underscores: "src-win" is printed as
    // src_win.
    std::string name(option);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

std::string metavar(Type type)
{
    // There is no default label, so a compiler that checks switches over enums can point here when
    // Type gains a member. The empty answers mark the types whose options are written out by the
    // callers.
    switch (type) {
    case Type::U8:
    case Type::U16:
    case Type::U32:
        return "N";
    case Type::Double:
        return "X";
    case Type::Window:
        return "X,Y,W,H";
    case Type::Crop:
        return "C0,C1,C2,C3";
    case Type::Header:
        return "W0,W1,W2,W3";
    case Type::Fca:
    case Type::Block:
        return "";
    }
    return "";
}

std::string upper(std::string_view option)
{
    std::string s(option);
    // Plain ASCII arithmetic, independent of the locale. Other characters stay, so "src-win"
    // becomes SRC-WIN.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
    return s;
}

// --- help ---

void row(std::ostream &out, std::string_view name, std::string_view type, std::string_view meaning)
{
    // setw holds for the next insertion alone, so it is given again for the second column. A name
    // longer than 28 characters is not cut; it pushes the rest of its row to the right.
    out << "  " << std::left << std::setw(28) << std::string(name) << ' ' << std::setw(10) << std::string(type) << ' '
        << meaning << '\n';
}

std::string block_type(const Param &p)
{
    // A block size of 0 means that the signature fixes no length.
    return p.block_size != 0 ? std::to_string(p.block_size) + " bytes" : "block";
}

void general_help(std::ostream &out)
{
    out << "usage: dispctl [-v] [--json] [--format dec|hex] [--socket PATH] COMMAND [KEY...] [VALUE...] [--NAME "
           "VALUE...]\n"
           "       dispctl [-v] [--json] [--keep-going] -f FILE\n"
           "       dispctl dump [--json] [--disp N,...] [--mask N,...] [--KEY N,...]\n"
           "       dispctl list [--usage] [--json]\n"
           "       dispctl help COMMAND    (or: dispctl COMMAND --help)\n"
           "       dispctl -V | --version\n"
           "\n"
           "Calls one function of the display middleware library and prints what it answers.\n"
           "COMMAND is the function's name in kebab case without its prefix (set-src-win) or its C name\n"
           "(MID_DISP_SetSrcWin); `dispctl list` shows all of them, `dispctl list --usage` their arguments.\n"
           "\n"
           "options:\n"
           "  -v, --verbose      show the library's log lines down to DEBUG (on standard error)\n"
           "  --json             print one JSON object with the result and the outputs\n"
           "  --format dec|hex   print every number in decimal or in hex (default: as the trace shows it)\n"
           "  --socket PATH      the simulator's socket (sets DISPSIM_SOCKET; no effect on the target)\n"
           "  -f, --file FILE    run one command per line of FILE (- for standard input); # comments,\n"
           "                     quotes as in a shell; every line is checked before the first one runs;\n"
           "                     stops at the first failing line; a regular file of at most 16 MiB,\n"
           "                     lines of at most 64 KiB\n"
           "  --keep-going       with -f, run every line and fail at the end\n"
           "  -V, --version      dispctl's version and the library's\n"
           "  -h, --help         this text\n"
           "\n"
           "Arguments go by position -- first the keys that select what is set or read, always in the\n"
           "order mask, disp, src, then any other key, then the values -- or by name (--disp 1), named\n"
           "after the field they travel in, as the trace and the simulator's state name it.  Named ones\n"
           "are taken out first.  Numbers are decimal (no leading zero) or 0x-hex and must fit the\n"
           "parameter's width; windows are x,y,w,h (signed); the saturation is a finite decimal\n"
           "fraction; blocks come from a file (--in FILE, - for standard input) or as hex (--hex 0011...).\n"
           "\n"
           "Outputs are printed one per line as name=value, in the order of the parameters, named and\n"
           "shown as the trace shows the field (hue=0x33, win=0,0,1920,1080).\n"
           "\n"
           "`dispctl dump` calls every query for each display, plane and OSD the simulator has (on a TV:\n"
           "displays 0 and 1, planes 0x1 and 0x2, OSDs 0 and 1; --KEY N,... for others; other keys 0)\n"
           "and prints one line each, a query that fails as failed; it exits 1 when any failed, 2 when\n"
           "none answered.  A driver may refuse a selector of nothing it has: the simulator answers\n"
           "-19 (ENODEV) and dispctl names the selector and what the simulator has.\n"
           "\n"
           "exit status: 0 the function answered 0, 1 it failed (dispctl says why), 2 dispctl was called\n"
           "wrongly and called nothing.\n";
}

// The inputs that take a value, in the order they go by position.
std::vector<std::size_t> positional_order(const Signature &s)
{
    // Filters the same argument_order that Call::take_arguments walks. That shared order is what
    // makes the usage line true: the first word shown is the first one taken.
    std::vector<std::size_t> order;
    for (std::size_t i : sig::argument_order(s))
        if (takes_value(s.params[i]))
            order.push_back(i);
    return order;
}

std::string usage_line(const Signature &s)
{
    // Made from the table alone, so help, both forms of the list and the parser cannot disagree
    // about a command. Positionals come first, then what can be given by name only.
    std::string line = "dispctl " + std::string(s.command);
    for (std::size_t i : positional_order(s)) {
        const Param &p = s.params[i];
        // Brackets mark a value that may be left out: a required option "disp" gives " DISP", an
        // optional "header" gives " [HEADER]".
        line += optional_header(s, p) ? " [" + upper(p.option) + ']' : ' ' + upper(p.option);
    }
    for (const Param &p : s.params)
        if (p.input() && p.type == Type::Fca)
            line += " [--MEMBER N]...";
    if (has_block(s, true))
        line += " --in FILE|--hex HEX";
    if (has_block(s, false))
        line += " [--out FILE]";
    return line;
}

void command_help(const Signature &s, std::ostream &out)
{
    out << "usage: " << usage_line(s) << " [--json]\n";
    out << s.c_name << " (" << sig::family_name(s.family) << "): " << s.summary << '\n';

    bool any = false;
    for (std::size_t i : sig::argument_order(s)) {
        const Param &p = s.params[i];
        if (!any)
            out << "\narguments, by position in this order (keys first) or by name:\n";
        any = true;
        if (p.type == Type::Fca) {
            for (std::size_t k = 0; k < sig::kFcaFields.size(); ++k)
                row(out, "--" + std::string(sig::kFcaFields[k]) + " N", "u" + std::to_string(sig::kFcaBits[k]),
                    "VideoFca." + std::string(kFcaMembers[k]) + " of " + std::string(p.meaning) +
                        " (by name only, default 0)");
        } else if (p.type == Type::Block) {
            std::string meaning(p.meaning);
            if (s.tool())
                meaning += "; the header's word " + std::to_string(s.length_word) + " must give its length";
            else if (p.block_size != 0 && p.direction == Direction::In)
                meaning += " (shorter input is padded with zeros)";
            row(out, "--in FILE | --hex HEX", block_type(p), meaning);
        } else {
            std::string meaning(p.meaning);
            if (optional_header(s, p))
                meaning += " (optional: zeros and the payload's length)";
            else if (s.tool() && p.type == Type::Header)
                meaning += "; word 3 asks to read back: dispctl makes it 1 when it is 0";
            if (sig::key(s, p))
                meaning += " [key]";
            row(out, "--" + std::string(p.option) + ' ' + metavar(p.type), sig::type_name(p.type), meaning);
        }
    }
    if (!any)
        out << "\narguments: none\n";

    any = false;
    for (const Param &p : s.params) {
        if (!p.output())
            continue;
        if (!any)
            out << "\noutputs:\n";
        any = true;
        const std::string name = output_name(p.option);
        if (p.type == Type::Fca) {
            for (std::size_t k = 0; k < sig::kFcaFields.size(); ++k)
                row(out, std::string(sig::kFcaFields[k]) + "=N", "u" + std::to_string(sig::kFcaBits[k]),
                    "VideoFca." + std::string(kFcaMembers[k]) + " of " + std::string(p.meaning));
        } else if (p.type == Type::Block) {
            row(out, name + "=HEX", block_type(p),
                std::string(p.meaning) + "; --out FILE writes it to FILE instead (- for standard output, alone)");
        } else {
            std::string meaning(p.meaning);
            if (p.highest != sig::kUnchecked)
                meaning += " (\"unknown\" then)";
            row(out, name + '=' + (metavar(p.type) == "" ? "V" : metavar(p.type)), sig::type_name(p.type), meaning);
        }
    }
    if (!any)
        out << "\noutputs: none\n";
    if (!s.has_result)
        out << "\nThe function returns nothing: the exit status is 0.\n";
}

void list(std::ostream &out, bool usage, bool json)
{
    // JSON ignores the usage flag, since each object carries its usage line anyway. The whole list
    // is one array on one line.
    if (json) {
        Json all = Json::array();
        for (const Signature &s : sig::signatures()) {
            Json args = Json::array();
            for (std::size_t i : sig::argument_order(s)) {
                const Param &p = s.params[i];
                // nlohmann's library turns a braced list of pairs that start with strings into an
                // object. With ordered_json the members are written in the order given here.
                args.push_back({{"name", std::string(p.option)},
                                {"type", std::string(sig::type_name(p.type))},
                                {"key", sig::key(s, p)}});
            }
            // Names a VideoFca output once, by its parameter. That is its name in the JSON answer
            // too, while the text answer prints six member lines.
            Json outs = Json::array();
            for (const Param &p : s.params)
                if (p.output())
                    outs.push_back(output_name(p.option));
            all.push_back({{"command", std::string(s.command)},
                           {"function", std::string(s.c_name)},
                           {"family", std::string(sig::family_name(s.family))},
                           {"usage", usage_line(s)},
                           {"arguments", args},
                           {"outputs", outs}});
        }
        out << all.dump() << '\n';
        return;
    }
    for (const Signature &s : sig::signatures()) {
        if (usage)
            out << usage_line(s) << '\n';
        else
            out << std::left << std::setw(34) << std::string(s.command) << ' ' << std::setw(38) << std::string(s.c_name)
                << ' ' << sig::family_name(s.family) << '\n';
    }
}

// --- dump ---

// The queries that dump calls: every one the driver answers that takes
// nothing but keys (no block, no tool transfer, no fixed forwarding copy).
bool dumped(const Signature &s)
{
    const catalogue::Command *c = s.catalogue_command();
    // A signature without a catalogue command, or whose command is no query, is left out first.
    // The remaining tests keep dump to calls that run_dump can make from plain numbers.
    if (c == nullptr || !c->query() || s.tool() || !s.fixed.empty())
        return false;
    // With this, every input of a dumped command is a key, so run_dump can fill them all from its
    // key lists and has no value or buffer left to ask for.
    return std::none_of(s.params.begin(), s.params.end(),
                        [&](const Param &p) { return p.type == Type::Block || (p.input() && !sig::key(s, p)); });
}

// The keys of those queries, each once, in the order of the first.
std::vector<std::string> dump_keys()
{
    // Parser makes one dump option from each entry, and run_dump looks its values up under the
    // same names. A key shared by many queries must therefore appear once: CLI11 refuses to add
    // the same option twice.
    std::vector<std::string> keys;
    for (const Signature &s : sig::signatures()) {
        if (!dumped(s))
            continue;
        for (std::size_t i : sig::argument_order(s)) {
            const std::string k(s.params[i].option);
            if (std::find(keys.begin(), keys.end(), k) == keys.end())
                keys.push_back(k);
        }
    }
    return keys;
}

// The values of a dump key that no --KEY list gives: what the simulator
// has, or on a TV the two displays, the main and the sub plane, OSD 0 and 1,
// and 0 for any other key.
std::vector<uint32_t> default_keys(std::string_view command, std::string_view key,
                                   const std::optional<SimulatedHardware> &hardware)
{
    const bool planes = key == "mask" || (key == "plane" && command == "get-src-plane-enable-ex");
    const bool osds = key == "window" || (key == "plane" && command == "get-osd-luma");
    if (hardware && !hardware->any) {
        if (key == "disp" || key == "inst")
            return hardware->displays;
        if (planes)
            return hardware->planes;
        if (osds)
            return hardware->osds;
    }
    if (key == "disp")
        return {0, 1};
    if (planes)
        return {0x1, 0x2};
    if (osds)
        return {0, 1};
    return {0};
}

// --- the command line ---

// What one subcommand was given.  Held in a deque: CLI11 keeps the
// addresses of the members.
struct Given {
    // Points into the signature table, which is not copied.
    const Signature *signature = nullptr;
    CLI::App *app = nullptr;
    // Sized once, before any option is bound to an element. Growing it later would move the
    // strings and leave CLI11 writing to the old places.
    std::vector<std::string> text;    // per parameter
    // Indexed like the signature's parameters, with null where a parameter has no option of that
    // kind.
    std::vector<CLI::Option *> named; // per parameter that takes a value
    std::array<std::string, 6> fca_text;
    std::array<CLI::Option *, 6> fca_named{};
    // All words without an option name, undivided. Call::next_value hands them out, because which
    // parameters are left for them depends on which were named.
    std::vector<std::string> positional;
    std::string in, out, hex;
    // Null when the command has no such block. Their count() tells an option given with an empty
    // text from one not given at all, which the strings alone could not.
    CLI::Option *in_opt = nullptr, *out_opt = nullptr, *hex_opt = nullptr;
    bool help = false;

    // CLI11 leaves a variable alone when its option is not given, so what an
    // earlier line gave goes before the next one is parsed.
    void forget()
    {
        // Empties the strings where they stand. Clearing the vector itself would destroy the
        // objects that CLI11 writes into.
        for (std::string &t : text)
            t.clear();
        for (std::string &t : fca_text)
            t.clear();
        positional.clear();
        in.clear();
        out.clear();
        hex.clear();
        help = false;
    }
};

// Made once per run and reused for every line of a batch: adding the 96
// subcommands costs CLI11 a name check against every one added before (about
// 2 ms), far more than parsing a line.
class Parser {
public:
    Parser() : app_("dispctl")
    {
        // Help is ours (it is made from the table), so CLI11 adds none.
        app_.set_help_flag();
        // Lets a global option stand after the command, as in "set-hue 1 2 --json". It is set
        // before any subcommand is added, because CLI11's subcommands take such settings from
        // their parent when they are made.
        app_.fallthrough();
        // What CLI11 does not know is ours to name (see extras()).
        app_.allow_extras();
        // Each option keeps the address of its member of flags_. Parse assigns to that object and
        // does not replace it, so these bindings hold from line to line.
        app_.add_flag("-v,--verbose", flags_.verbose);
        app_.add_flag("--json", flags_.json);
        app_.add_option("-f,--file", flags_.file);
        app_.add_flag("--keep-going", flags_.keep_going);
        app_.add_flag("-h,--help", flags_.help);
        app_.add_flag("-V,--version", flags_.version);
        app_.add_option("--socket", flags_.socket);
        app_.add_option("--format", flags_.format);
        list_ = app_.add_subcommand("list");
        list_->add_flag("--usage", list_usage_);
        list_->allow_extras();
        help_ = app_.add_subcommand("help");
        // Bound to a vector, so the option can take several words; run_line then insists on
        // exactly one for a named topic.
        help_->add_option("command", topic_);
        help_->allow_extras();
        dump_ = app_.add_subcommand("dump");
        dump_->allow_extras();
        for (const std::string &k : dump_keys()) {
            // The subscript creates the entry before the option binds to it. A std::map does not
            // move its nodes when more are added, so the address stays good.
            dump_text_[k].clear();
            dump_->add_option("--" + k, dump_text_[k]);
        }
        // For shell completion: prints candidates, one per line. It is missing from
        // command_names() and the help text on purpose of staying out of suggestions and listings.
        complete_ = app_.add_subcommand("__complete");
        complete_->add_option("command", topic_);
        complete_->allow_extras();
        for (const Signature &s : sig::signatures())
            add(s);
        // None is allowed, since -V, -h and -f FILE stand without a command. run_line itself
        // refuses a line that has nothing to do.
        app_.require_subcommand(0, 1);
    }

    // A copy would hold options that still write into the members of the first object.
    Parser(const Parser &) = delete;
    Parser &operator=(const Parser &) = delete;

    // Parses one command line, forgetting the one before; answers the flags
    // it gave.
    const Flags &parse(std::vector<std::string> args)
    {
        // Two things have to be reset: CLI11's own counts, here, and the variables bound to the
        // options, below. With one of them forgotten, an option of the previous line would look
        // given or keep its old text.
        app_.clear();
        flags_ = {};
        topic_.clear();
        list_usage_ = false;
        // The map's entries stay, as the dump options are bound to them; their texts alone are
        // emptied.
        for (auto &[k, text] : dump_text_)
            text.clear();
        for (Given &g : given_)
            g.forget();
        // CLI11's overload for a vector takes the words last first, so "set-hue", "1" has to be
        // passed as "1", "set-hue".
        std::reverse(args.begin(), args.end());
        app_.parse(std::move(args));
        // The reference is good until the next call, which overwrites the object behind it. Copy
        // it if another line may be parsed meanwhile.
        return flags_;
    }

    bool listing() const { return list_->parsed(); }
    bool list_usage() const { return list_usage_; }
    bool helping() const { return help_->parsed(); }
    bool dumping() const { return dump_->parsed(); }
    bool completing() const { return complete_->parsed(); }
    const std::map<std::string, std::string> &dump_text() const { return dump_text_; }
    // run_dump needs the options' counts, to tell a key list that was given from the defaults.
    CLI::App *dump_app() const { return dump_; }
    // The first word that no option or argument took, if any.
    std::optional<std::string> extras() const
    {
        // Only the main app and the one subcommand given can hold any.
        std::vector<std::string> left = app_.remaining(false);
        // The main app is asked first and the subcommand second, each without its children, so the
        // answer comes from one level alone. run_line turns it into an unknown option or a surplus
        // argument.
        if (left.empty())
            for (const CLI::App *sub : app_.get_subcommands())
                if (left = sub->remaining(false); !left.empty())
                    break;
        if (left.empty())
            return std::nullopt;
        return left.front();
    }
    const std::vector<std::string> &topic() const { return topic_; }
    // The export's subcommand that was given, if any.
    const Given *command() const
    {
        // At most one can match, since the parser allows one subcommand per line. This also works
        // after a failed parse, where run_line uses it to name the command in the message.
        for (const Given &g : given_)
            if (g.app->parsed())
                return &g;
        return nullptr;
    }

private:
    void add(const Signature &s)
    {
        Given &g = given_.emplace_back();
        g.signature = &s;
        g.app = app_.add_subcommand(std::string(s.command), std::string(s.summary));
        // The C name becomes a second name of the same subcommand, so both spellings lead to one
        // Given.
        g.app->alias(std::string(s.c_name));
        g.app->allow_extras();
        // Both vectors get their final size here, before the loop binds options to the elements.
        g.text.resize(s.params.size());
        g.named.assign(s.params.size(), nullptr);
        bool positional = false;
        for (std::size_t i = 0; i < s.params.size(); ++i) {
            const Param &p = s.params[i];
            if (takes_value(p)) {
                g.named[i] = g.app->add_option("--" + std::string(p.option), g.text[i], std::string(p.meaning));
                positional = true;
            } else if (p.input() && p.type == Type::Fca) {
                // There is one set of six texts per command, so a signature can have a single
                // VideoFca input. A second would also ask CLI11 for the same option names again,
                // which it refuses.
                for (std::size_t k = 0; k < sig::kFcaFields.size(); ++k)
                    g.fca_named[k] = g.app->add_option("--" + std::string(sig::kFcaFields[k]), g.fca_text[k]);
            }
        }
        // Without a parameter that takes a value there is no place for bare words. They then end
        // up among the extras, and run_line reports too many arguments.
        if (positional)
            g.app->add_option("arguments", g.positional);
        if (has_block(s, true)) {
            g.in_opt = g.app->add_option("--in", g.in);
            g.hex_opt = g.app->add_option("--hex", g.hex);
            // CLI11 raises ExcludesError when both are given, and parse_problem words it.
            // input_block can thus look at one after the other.
            g.in_opt->excludes(g.hex_opt);
        }
        if (has_block(s, false))
            g.out_opt = g.app->add_option("--out", g.out);
        // A flag of the command's own, so that "set-hue --help" asks for this command's text and
        // not the general one.
        g.app->add_flag("-h,--help", g.help);
    }

    Flags flags_;
    CLI::App app_;
    CLI::App *list_ = nullptr;
    CLI::App *help_ = nullptr;
    CLI::App *dump_ = nullptr;
    CLI::App *complete_ = nullptr;
    bool list_usage_ = false;
    std::map<std::string, std::string> dump_text_;
    std::vector<std::string> topic_;
    std::deque<Given> given_;
};

// --- one call ---

// No block is longer than the largest READ buffer; reading stops past it, so
// an input without an end (/dev/zero) is refused instead of read for ever.
std::vector<uint8_t> read_all(std::istream &in, const std::string &name)
{
    std::vector<uint8_t> bytes;
    std::streambuf *buf = in.rdbuf();
    char chunk[65536];
    while (buf != nullptr) {
        const std::streamsize n = buf->sgetn(chunk, sizeof chunk);
        if (n <= 0)
            break;
        if (bytes.size() + static_cast<std::size_t>(n) > sig::kLargestRead)
            throw UsageError(name + " holds more than 16 MiB");
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    if (in.bad())
        throw UsageError("cannot read " + name);
    return bytes;
}

// The bytes of an input block, from --in or --hex.
std::vector<uint8_t> input_block(const Given &g, const Context &ctx)
{
    // Asks for the count and not for an empty text, so that --hex with nothing in it reaches
    // parse_hex instead of being taken for a missing option. take_arguments calls this for input
    // blocks, for which Parser::add made both options.
    if (g.hex_opt->count() > 0)
        return parse_hex(g.hex, "--hex");
    if (g.in_opt->count() == 0)
        throw UsageError("give the " + std::string(g.signature->command == "pq-entry" ? "PQ entry record" : "block") +
                         " with --in FILE or --hex HEX");
    if (g.in == "-") {
        // The batch has already been read from there, so nothing would be left for the block.
        if (ctx.stdin_taken)
            throw UsageError("--in -: standard input holds the batch");
        return read_all(ctx.io.in, "standard input");
    }
    // Opened and read while the arguments are checked. In a batch that is the first pass, so a
    // kept call sends the file as it was before the first line ran.
    std::ifstream file(g.in, std::ios::binary);
    if (!file)
        throw UsageError("--in: cannot read " + g.in + ": " + std::strerror(errno));
    return read_all(file, g.in);
}

// One output as a text line and as a JSON member; either may be absent.
struct Output {
    // For text this is what stands before the "=", for JSON the member's name.
    std::string name;
    std::optional<std::string> text;
    std::optional<Json> json;
};

// The simulator's TV, asked by the program only: in-process, a test's fake
// transport is the driver.
std::optional<SimulatedHardware> asked_hardware()
{
    return g_watching ? simulated_hardware() : std::nullopt;
}

// "displays 0x0, 0x1"
std::string hardware_list(std::string_view kind, const std::vector<uint32_t> &values)
{
    std::string out(kind);
    for (std::size_t i = 0; i < values.size(); ++i)
        out += (i == 0 ? " " : ", ") + show_number(values[i], 32, catalogue::Show::Hex, Style::Hex);
    return values.empty() ? out + " none" : out;
}

// For a selector the driver does not have (-ENODEV): the selectors given,
// and what the simulator has when one is there to ask.
std::string no_device(const Signature &s, const std::vector<Value> &values, Style style)
{
    std::string why;
    for (std::size_t i = 0; i < s.params.size() && i < values.size(); ++i)
        if (s.params[i].input() && sig::key(s, s.params[i]))
            why += (why.empty() ? ": " : " ") + output_name(s.params[i].option) + '=' +
                   show_number(values[i].number, bits_of(s.params[i].type), show_of(s, s.params[i]), style);
    if (const std::optional<SimulatedHardware> h = asked_hardware(); h && !h->any)
        why += "; the simulator has " + hardware_list("displays", h->displays) + "; " +
               hardware_list("planes", h->planes) + "; " + hardware_list("osds", h->osds);
    return why;
}

// Why a call failed, from what the transport and the library said: the
// driver's own result when it refused, else the library's error line.
std::string failure(const Signature &s, const std::vector<Value> *values = nullptr, Style style = Style::Trace)
{
    const catalogue::Command *c = s.catalogue_command();
    const bool refused = t_notes.driver_called && c != nullptr && !c->succeeded(t_notes.result);
    if (refused) {
        std::string why = "the driver answered " + common::describe_result(t_notes.result);
        if (t_notes.result == -ENODEV && values != nullptr)
            why += no_device(s, *values, style);
        return why;
    }
    if (!g_watching && t_notes.log.empty())
        return "answered 1";
    std::string why = t_notes.driver_called
                          ? "the library refused the driver's answer (" + common::describe_result(t_notes.result) + ")"
                          : "failed before the driver";
    if (!t_notes.log.empty())
        why += ": the library logged \"" + t_notes.log + '"';
    // On a development host the device is the stand-in's.
    if (!t_notes.driver_called && t_notes.log.find("/dev/chunkmem") != std::string::npos)
        why += " (no chunk memory device: on a development host preload its stand-in, "
               "LD_PRELOAD=.../dispmw/libdispsim-chunkmem.so, or run dispctl under 'dispsim run --')";
    else if (!t_notes.driver_called)
        why += " (it answered 1)";
    return why;
}

// The outputs that are values (not blocks), shown as the trace shows their
// fields.
std::vector<Output> value_outputs(const Signature &s, std::span<const Value> values, Style style)
{
    std::vector<Output> outs;
    const auto number = [&](const Param &p, std::size_t k, uint64_t v, unsigned bits) {
        return show_number(v, bits, show_of(s, p, k), style);
    };
    for (std::size_t i = 0; i < s.params.size(); ++i) {
        const Param &p = s.params[i];
        const Value &v = values[i];
        if (!p.output())
            continue;
        const std::string name = output_name(p.option);
        switch (p.type) {
        case Type::U8:
        case Type::U16:
        case Type::U32:
            if (p.highest != sig::kUnchecked && v.number > p.highest)
                outs.push_back({name, "unknown", Json(nullptr)});
            else
                outs.push_back({name, number(p, 0, v.number, bits_of(p.type)), Json(v.number)});
            break;
        case Type::Double:
            outs.push_back({name, format_double(v.real), Json(v.real)});
            break;
        case Type::Window: {
            const DispWindow &w = v.window;
            std::string text;
            for (const int32_t x : {w.dStartX, w.dStartY, w.dResW, w.dResH})
                text += (text.empty() ? "" : ",") + show_number(static_cast<uint32_t>(x), 32, catalogue::Show::Signed,
                                                                style == Style::Hex ? Style::Hex : Style::Dec);
            outs.push_back({name, text, Json::array({w.dStartX, w.dStartY, w.dResW, w.dResH})});
            break;
        }
        case Type::Crop: {
            std::string text;
            for (std::size_t k = 0; k < 4; ++k)
                text += (k == 0 ? "" : ",") + number(p, k, v.crop[k], 8);
            outs.push_back({name, text, Json::array({v.crop[0], v.crop[1], v.crop[2], v.crop[3]})});
            break;
        }
        case Type::Header: {
            std::string text;
            for (std::size_t k = 0; k < 4; ++k)
                text += (k == 0 ? "" : ",") + show_number(v.header[k], 32, catalogue::Show::Hex, style);
            outs.push_back({name, text, Json::array({v.header[0], v.header[1], v.header[2], v.header[3]})});
            break;
        }
        case Type::Fca: {
            // One line per member, named as the trace names it; one object in JSON.
            const uint32_t parts[6] = {v.fca.hue,       v.fca.satsin,     v.fca.satcos,
                                       v.fca.bReserved, v.fca.saturation, v.fca.wReserved};
            Json object = Json::object();
            for (std::size_t k = 0; k < 6; ++k) {
                const std::string member(sig::kFcaFields[k]);
                object[member] = parts[k];
                outs.push_back({member, number(p, k, parts[k], sig::kFcaBits[k]), std::nullopt});
            }
            outs.push_back({name, std::nullopt, object});
            break;
        }
        case Type::Block:
            break;
        }
    }
    return outs;
}

// One call, from its arguments as given to its answer.  A batch's first
// pass keeps the calls it checked, so that the second makes them without
// parsing each line again.
class Call {
public:
    Call(const Given &g, const Context &ctx)
        : given_(&g), s_(*g.signature), ctx_(ctx), out_given_(g.out_opt != nullptr && g.out_opt->count() > 0),
          out_(g.out)
    {
        // Both are indexed like the parameters, so values_[i] and blocks_[i] belong together. Most
        // entries of blocks_ may be empty.
        values_.resize(s_.params.size());
        blocks_.resize(s_.params.size());
    }

    // Takes and checks the arguments; the Given is not used after this.
    void prepare()
    {
        // The order matters: the size of a READ's buffer is worked out from the argument values,
        // so those have to be in place before the outputs are prepared.
        take_arguments();
        prepare_outputs();
        // The parser empties and refills the Given for the next line, so a kept call must not look
        // at it again. The path for --out was copied by the constructor for the same reason.
        given_ = nullptr;
    }

    int run()
    {
        // With check set it stops after the checks and reports success; problems have left as a
        // UsageError by then.
        prepare();
        return ctx_.check ? kAnswered0 : make();
    }

    // Makes the call checked before, on a batch's second pass.
    int make(const Context &ctx)
    {
        // Just the position and the pass are taken from the batch. The flags stay those merged on
        // the first pass, so a --json or --format on the line itself still holds.
        ctx_.where = ctx.where;
        ctx_.line = ctx.line;
        ctx_.check = false;
        return make();
    }

    std::string_view command() const { return s_.command; }

    // The bytes it holds, input blocks and READ buffers.
    std::size_t held() const
    {
        // run_line compares this with kKeptBytes. A block of 70000 bytes is above 65536, so its
        // line is parsed and its input read again on the second pass.
        std::size_t n = 0;
        for (const std::vector<uint8_t> &b : blocks_)
            n += b.size();
        return n;
    }

    // What keeping it costs, about.
    std::size_t footprint() const
    {
        return sizeof *this + held() + values_.capacity() * sizeof(Value) +
               blocks_.capacity() * sizeof(std::vector<uint8_t>) + ctx_.where.capacity() + out_.capacity();
    }

private:
    int make()
    {
        // Done here and not in prepare(), so the first pass empties no file. It comes before the
        // call, so a path that cannot be written stops the command before the export has done
        // anything.
        open_out();
        // failure() must see what this call caused and nothing older.
        t_notes = {};
        const std::optional<int> result = sig::call(s_, values_);
        if (!result)
            throw UsageError("the arguments do not fit " + std::string(s_.c_name)); // call() refuses, never overruns
        return answer(*result);
    }

    // What cannot be written is refused before the call; the file itself
    // is written whole after it, so a failed call leaves it as it was.
    void open_out()
    {
        common::OwnTarget target = common::OwnTarget::Absent;
        std::string why;
        if (out_given_ && out_ != "-" && !common::own_target(out_, &target, &why))
            throw UsageError("--out: cannot write " + out_ + ": " + why);
    }

    // Finds the text for parameter i, by name first. A named value uses up no positional word:
    // with --disp 1 given, the first bare word goes to the next parameter in order. No value is an
    // answer of its own, and the caller decides whether that is an error.
    std::optional<std::string> next_value(std::size_t i)
    {
        const Given &g_ = *given_;
        if (g_.named[i] != nullptr && g_.named[i]->count() > 0)
            return g_.text[i];
        if (next_positional_ >= g_.positional.size())
            return std::nullopt;
        // A header that may be left out takes a positional only if it is a
        // word list, so `panel-tool-write 64 --in FILE` is the chunk size.
        if (optional_header(s_, s_.params[i]) && g_.positional[next_positional_].find(',') == std::string::npos)
            return std::nullopt;
        // Each word is handed out once. The index left at the end shows take_arguments whether
        // words remain.
        return g_.positional[next_positional_++];
    }

    std::string missing(const Param &p) const
    {
        return "missing " + upper(p.option) + " (" + std::string(sig::type_name(p.type)) + ", " +
               std::string(p.meaning) + "): give it in its place or as --" + std::string(p.option);
    }

    void take_arguments()
    {
        const Given &g_ = *given_;
        std::optional<std::size_t> payload;
        bool header_given = false;
        for (std::size_t i : sig::argument_order(s_)) {
            const Param &p = s_.params[i];
            Value &v = values_[i];
            const std::string what = "--" + std::string(p.option);
            if (p.type == Type::Fca) {
                std::array<uint32_t, 6> parts{};
                for (std::size_t k = 0; k < parts.size(); ++k)
                    if (g_.fca_named[k]->count() > 0)
                        parts[k] =
                            parse_unsigned(g_.fca_text[k], sig::kFcaBits[k], "--" + std::string(sig::kFcaFields[k]));
                v.fca = {static_cast<uint16_t>(parts[0]), static_cast<uint16_t>(parts[1]),
                         static_cast<uint16_t>(parts[2]), static_cast<uint8_t>(parts[3]),
                         static_cast<uint8_t>(parts[4]),  static_cast<uint16_t>(parts[5])};
                continue;
            }
            if (p.type == Type::Block) {
                blocks_[i] = input_block(g_, ctx_);
                check_block(p, blocks_[i]);
                payload = i;
                continue;
            }
            const std::optional<std::string> text = next_value(i);
            if (p.type == Type::Header) {
                if (text) {
                    const auto words = parse_list<4>(*text, 32, what);
                    std::copy(words.begin(), words.end(), v.header.begin());
                    header_given = true;
                } else if (p.direction != Direction::In) {
                    throw UsageError(missing(p));
                }
                continue;
            }
            if (!text)
                throw UsageError(missing(p));
            switch (p.type) {
            case Type::U8:
            case Type::U16:
            case Type::U32:
                v.number = parse_unsigned(*text, bits_of(p.type), what);
                break;
            case Type::Double:
                v.real = parse_double(*text, what);
                break;
            case Type::Window:
                v.window = parse_window(*text, what);
                break;
            case Type::Crop: {
                const auto ratios = parse_list<4>(*text, 8, what);
                for (std::size_t k = 0; k < 4; ++k)
                    v.crop[k] = static_cast<uint8_t>(ratios[k]);
                break;
            }
            case Type::Header:
            case Type::Fca:
            case Type::Block:
                break;
            }
        }
        if (next_positional_ < g_.positional.size())
            throw UsageError("too many arguments, from '" + common::quoted_excerpt(g_.positional[next_positional_]) +
                             "' on");

        // A READ reads back; a WRITE's payload and length word agree.
        if (const std::string why =
                sig::settle_tool_header(s_, values_, payload ? blocks_[*payload].size() : 0, header_given);
            !why.empty())
            throw UsageError(why);
    }

    void check_block(const Param &p, std::vector<uint8_t> &block) const
    {
        // A size of 0 means that the signature sets none, so any length is taken as it is.
        if (p.block_size == 0)
            return;
        // A record that goes both ways has to be complete. Padding a short one would hand the
        // export bytes the user did not give.
        if (p.direction == Direction::InOut && block.size() != p.block_size)
            throw UsageError("the record is " + std::to_string(p.block_size) + " bytes, not " +
                             std::to_string(block.size()));
        if (block.size() > p.block_size)
            throw UsageError("the block holds at most " + std::to_string(p.block_size) + " bytes, not " +
                             std::to_string(block.size()));
        // Fills up with zeros: 10 bytes for a block of 16 get 6 more. For a record it changes
        // nothing, as the size was just found equal.
        block.resize(p.block_size);
    }

    void prepare_outputs()
    {
        for (std::size_t i = 0; i < s_.params.size(); ++i) {
            const Param &p = s_.params[i];
            if (p.highest != sig::kUnchecked)
                values_[i].number = UINT32_MAX; // never written by the export: shows an answer out of range
            if (p.type == Type::Block && p.direction == Direction::Out) {
                const std::size_t size = sig::block_bytes(s_, i, values_);
                if (size > sig::kLargestRead)
                    throw UsageError("a chunk of more than " + std::to_string(sig::kLargestReadChunk) + " bytes");
                blocks_[i].assign(size, 0);
            }
        }
        for (std::size_t i = 0; i < s_.params.size(); ++i)
            values_[i].block = blocks_[i];
        if (out_given_ && out_ == "-" && ctx_.flags.json)
            throw UsageError("--out - and --json both want standard output");
    }

    // The block of an output as the export left it: a READ's payload as long
    // as the tool's header says.
    std::span<const uint8_t> output_block(std::size_t i) const
    {
        // The buffer was sized for what could arrive; for a tool the header tells how much did.
        // With 64 bytes of room a length of 12 gives the first 12, and a length of 100 is cut to
        // 64, as reading past the buffer's end would be undefined.
        std::span<const uint8_t> b = blocks_[i];
        if (s_.tool()) {
            for (std::size_t h = 0; h < s_.params.size(); ++h)
                if (s_.params[h].type == Type::Header)
                    return b.first(std::min<std::size_t>(b.size(), values_[h].header[s_.length_word]));
        }
        // Exports that are no tool transfer have no length word, so the whole block counts.
        return b;
    }

    // A tool READ answered with a payload of 0 bytes: its selector (header word 0).
    std::optional<uint32_t> empty_read() const
    {
        if (!s_.tool())
            return std::nullopt;
        std::optional<std::size_t> header, block;
        for (std::size_t i = 0; i < s_.params.size(); ++i) {
            if (s_.params[i].type == Type::Header)
                header = i;
            if (s_.params[i].type == Type::Block && s_.params[i].direction == Direction::Out)
                block = i;
        }
        if (!header || !block || !output_block(*block).empty())
            return std::nullopt;
        return values_[*header].header[0];
    }

    std::vector<Output> outputs(std::optional<std::size_t> &to_file) const
    {
        // Values come first and blocks after them, whatever their places in the signature.
        std::vector<Output> outs = value_outputs(s_, values_, style_of(ctx_.flags));
        for (std::size_t i = 0; i < s_.params.size(); ++i) {
            const Param &p = s_.params[i];
            if (!p.output() || p.type != Type::Block)
                continue;
            // With --out the block is left out of the printed outputs and its index handed back.
            // There is one path and one index, so this relies on a command having a single output
            // block.
            if (out_given_) {
                to_file = i;
                continue;
            }
            outs.push_back({output_name(p.option), to_hex(output_block(i)), Json(to_hex(output_block(i)))});
        }
        return outs;
    }

    int answer(int result)
    {
        const bool failed = s_.has_result && result != 0;
        Json json = Json::object();
        json["command"] = std::string(s_.command);
        json["function"] = std::string(s_.c_name);
        json["result"] = s_.has_result ? Json(result) : Json(nullptr);
        if (failed) {
            const std::string why = failure(s_, &values_, style_of(ctx_.flags));
            if (ctx_.flags.json) {
                json["error"] = why;
                if (t_notes.driver_called)
                    json["driver"] = t_notes.result;
                ctx_.io.out << json.dump() << '\n';
            }
            ctx_.io.err << "dispctl: " << ctx_.where << s_.c_name << ": " << why << '\n';
            return kAnswered1;
        }
        // A READ that brought nothing back: the selector most likely holds no block.
        if (const std::optional<uint32_t> selector = empty_read()) {
            json["empty"] = true;
            ctx_.io.err << "dispctl: " << ctx_.where << s_.c_name
                        << ": note: the tool answered no payload for selector "
                        << show_number(*selector, 32, catalogue::Show::Hex, style_of(ctx_.flags))
                        << " (nothing kept there?)\n";
        }

        std::optional<std::size_t> to_file;
        const std::vector<Output> outs = outputs(to_file);
        if (to_file) {
            const std::span<const uint8_t> b = output_block(*to_file);
            if (out_ == "-") {
                ctx_.io.out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
                ctx_.io.out.flush();
                if (!ctx_.io.out)
                    throw UsageError("--out: cannot write " + out_);
                return kAnswered0; // the block alone goes to standard output
            }
            // Synced and closed before the exit status is chosen: a full
            // disk is a failure, not a truncated file.
            std::string why;
            if (!common::write_own_file(out_, std::string_view(reinterpret_cast<const char *>(b.data()), b.size()),
                                        &why))
                throw UsageError("--out: cannot write " + out_ + ": " + why);
        }
        if (ctx_.flags.json) {
            Json fields = Json::object();
            for (const Output &o : outs)
                if (o.json)
                    fields[o.name] = *o.json;
            json["outputs"] = fields;
            ctx_.io.out << json.dump() << '\n';
        } else {
            for (const Output &o : outs)
                if (o.text)
                    ctx_.io.out << o.name << '=' << *o.text << '\n';
        }
        return kAnswered0;
    }

    const Given *given_; // until prepare()
    const Signature &s_;
    Context ctx_;
    bool out_given_;
    std::string out_;
    std::vector<Value> values_;
    std::vector<std::vector<uint8_t>> blocks_;
    std::size_t next_positional_ = 0;
};

// --- lines and batches ---

int run_line(const std::vector<std::string> &args, const Context &outer, Parser &parser);

// A batch is bounded, so that a file without an end (/dev/zero) or a line
// without one cannot hold dispctl and its memory for ever.
constexpr std::size_t kLargestBatch = 16u << 20;
// Counts the characters without the newline.
constexpr std::size_t kLongestLine = 64u << 10;

// A batch that cannot be run: "-f PATH: why", exit 2.
struct BatchError {
    // Kept apart from UsageError so that run_batch can put the "-f" and the path in front. Both
    // functions that throw it are called inside run_batch's try block.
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
    // Closes the descriptor on every way out, the throws included. It is made after the test of
    // fd, so it never holds an invalid one.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw BatchError{std::string("cannot read it: ") + std::strerror(errno)};
    if (!S_ISREG(st.st_mode))
        throw BatchError{"not a regular file"};
    // The sign is tested first, since a negative size cast to unsigned would become a huge number.
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kLargestBatch)
        throw BatchError{"larger than 16 MiB (" + std::to_string(st.st_size) + " bytes)"};
    // The spare byte lets the end be seen without growing: a file of 100 bytes fills 100 of 101,
    // and the next read returns 0.
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        // A full buffer means that the file holds more than fstat said. It doubles, but to no more
        // than one byte over the limit: that byte is enough to prove the file too large. As the
        // size is at least 1, each resize gives room for another read.
        if (used == text.size()) {
            if (used > kLargestBatch)
                throw BatchError{"larger than 16 MiB (it grew while it was read)"};
            text.resize(std::min(kLargestBatch + 1, text.size() * 2));
        }
        const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        // A signal interrupted the read before it moved any bytes, so it is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw BatchError{std::string("cannot read it: ") + std::strerror(errno)};
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    if (used > kLargestBatch)
        throw BatchError{"larger than 16 MiB (it grew while it was read)"};
    // Cuts off the part of the buffer that was not filled, which would otherwise become zero bytes
    // at the end of the batch.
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

// dump: every query for every combination of the keys it takes.
int run_dump(const Context &ctx, const Parser &parser)
{
    // Only the lists given; the rest as the driver's TV has them.
    std::map<std::string, std::vector<uint32_t>> keys;
    for (const auto &[key, text] : parser.dump_text()) {
        if (parser.dump_app()->get_option("--" + key)->count() == 0)
            continue;
        std::string_view rest = text;
        while (true) {
            const std::size_t comma = rest.find(',');
            keys[key].push_back(parse_unsigned(rest.substr(0, comma), 32, "dump --" + key));
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    const std::optional<SimulatedHardware> hardware = asked_hardware();
    const Style style = style_of(ctx.flags);
    Json all = Json::array();
    std::size_t answered = 0, failed = 0;
    for (const Signature &s : sig::signatures()) {
        if (!dumped(s))
            continue;
        const std::vector<std::size_t> order = sig::argument_order(s);
        std::map<std::string, std::vector<uint32_t>> choice;
        for (std::size_t j : order) {
            const std::string k(s.params[j].option);
            const auto given = keys.find(k);
            choice[k] = given != keys.end() ? given->second : default_keys(s.command, k, hardware);
        }
        if (std::any_of(choice.begin(), choice.end(), [](const auto &c) { return c.second.empty(); }))
            continue; // a key of which this TV has none
        // Every combination of the key values, the first key slowest.
        std::vector<std::size_t> at(order.size(), 0);
        for (bool more = true; more;) {
            std::vector<Value> values(s.params.size());
            std::string line(s.command);
            Json key_json = Json::object();
            for (std::size_t j = 0; j < order.size(); ++j) {
                const Param &p = s.params[order[j]];
                const std::vector<uint32_t> &choices = choice[std::string(p.option)];
                const uint32_t v = choices[at[j]];
                if (bits_of(p.type) < 32 && v >> bits_of(p.type) != 0)
                    throw UsageError("dump --" + std::string(p.option) + ": " + std::to_string(v) +
                                     " does not fit in " + std::to_string(bits_of(p.type)) + " bits");
                values[order[j]].number = v;
                line += ' ' + output_name(p.option) + '=' + show_number(v, bits_of(p.type), show_of(s, p), style);
                key_json[output_name(p.option)] = v;
            }
            for (std::size_t i = 0; i < s.params.size(); ++i)
                if (s.params[i].highest != sig::kUnchecked)
                    values[i].number = UINT32_MAX;
            t_notes = {};
            const std::optional<int> result = sig::call(s, values);
            Json entry = {{"command", std::string(s.command)}, {"function", std::string(s.c_name)}, {"keys", key_json}};
            entry["result"] = result ? Json(*result) : Json(nullptr);
            if (result && *result == 0) {
                ++answered;
                Json fields = Json::object();
                for (const Output &o : value_outputs(s, values, style)) {
                    if (o.text)
                        line += ' ' + o.name + '=' + *o.text;
                    if (o.json)
                        fields[o.name] = *o.json;
                }
                entry["outputs"] = fields;
            } else {
                ++failed;
                const std::string why = failure(s, &values, style);
                line += " failed: " + why;
                entry["error"] = why;
            }
            if (ctx.flags.json)
                all.push_back(entry);
            else
                ctx.io.out << line << '\n';
            // The next combination.
            more = false;
            for (std::size_t j = order.size(); j-- > 0;) {
                if (++at[j] < choice[std::string(s.params[order[j]].option)].size()) {
                    more = true;
                    break;
                }
                at[j] = 0;
            }
        }
    }
    if (ctx.flags.json)
        ctx.io.out << all.dump() << '\n';
    if (failed == 0)
        return kAnswered0;
    ctx.io.err << "dispctl: dump: " << failed << " of " << answered + failed << " queries failed"
               << (answered == 0 ? ", none answered" : "") << '\n';
    return answered == 0 ? kNoneAnswered : kAnswered1;
}

// "; did you mean 'set-hue'?" when one name is near, else "".
std::string suggestion(std::string_view given, const std::vector<std::string> &names)
{
    const std::string_view best = common::nearest(given, names, std::max<std::size_t>(2, given.size() / 4));
    return best.empty() ? "" : "; did you mean '" + std::string(best) + "'?";
}

std::vector<std::string> command_names()
{
    // The built-in commands are not in the signature table, so they are added by hand. A new one
    // belongs here and in the tests at the start of run_line.
    std::vector<std::string> names = {"list", "help", "dump"};
    for (const Signature &s : sig::signatures())
        names.emplace_back(s.command);
    return names;
}

std::vector<std::string> global_options()
{
    // A hand-kept copy of the global options registered in Parser's constructor.
    return {"-v",     "--verbose",    "--json", "--format",  "--socket", "-f",
            "--file", "--keep-going", "-V",     "--version", "-h",       "--help"};
}

// The options a command takes, for a suggestion and for completion.
std::vector<std::string> options_of(std::string_view command)
{
    // Stays empty for a name that is no command. run_line then suggests from the global options
    // alone.
    std::vector<std::string> names;
    if (command == "list")
        return {"--usage", "--json"};
    if (command == "dump") {
        for (const std::string &k : dump_keys())
            names.push_back("--" + k);
        names.emplace_back("--json");
        return names;
    }
    const Signature *s = sig::find(command);
    if (s == nullptr)
        return names;
    // Follows the same cases as Parser::add, so an option added there has to be added here to be
    // suggested or completed.
    for (std::size_t i : sig::argument_order(*s)) {
        const Param &p = s->params[i];
        if (takes_value(p))
            names.push_back("--" + std::string(p.option));
        else if (p.type == Type::Fca)
            for (std::string_view m : sig::kFcaFields)
                names.push_back("--" + std::string(m));
    }
    if (has_block(*s, true))
        names.insert(names.end(), {"--in", "--hex"});
    if (has_block(*s, false))
        names.emplace_back("--out");
    names.insert(names.end(), {"--json", "--help"});
    return names;
}

// CLI11's complaints, in dispctl's words.
std::string parse_problem(const CLI::ParseError &e)
{
    const std::string what = e.what();
    // CLI11's messages start with the option's name and a colon, and that name is reused. Without
    // a colon the whole text is taken.
    const std::string name = what.substr(0, what.find(':'));
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr) {
        // The same exception type stands for too many values and for too few, so the wording has
        // to tell them apart. This depends on the text of CLI11's messages.
        if (what.find("At most") != std::string::npos || what.find("at most") != std::string::npos)
            return name + " is given more than once";
        return name + " needs a value";
    }
    if (dynamic_cast<const CLI::ExcludesError *>(&e) != nullptr)
        return "give --in or --hex, not both";
    return "this command line cannot be read";
}

// The library's lines on standard error, one each: "D DispMiddleware: text"
// (liblog's own logger adds a time stamp and leaves an empty line after
// each, since the library's formats end in a newline).
void log_one_line(const struct __android_logger_data *data, const char *message)
{
    // Indexed by Android's priority numbers: 2 is VERBOSE and gives V, 3 is DEBUG and gives D, up
    // to 7, FATAL. The first two are not levels of a message.
    static constexpr char kLetters[] = "??VDIWEF";
    const unsigned priority = static_cast<unsigned>(data->priority);
    // The array's last element is the terminating zero, so it is left out of the range. Higher
    // priorities, and negative ones, which become large as unsigned, give a question mark.
    const char letter = priority < sizeof kLetters - 1 ? kLetters[priority] : '?';
    std::string_view text(message != nullptr ? message : "");
    // Trailing line ends go, both for the one line printed here and for the quotation in
    // failure().
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    // The trimmed view no longer ends at a zero byte, so its length is passed along.
    std::fprintf(stderr, "%c %s: %.*s\n", letter, data->tag != nullptr ? data->tag : "", static_cast<int>(text.size()),
                 text.data());
    // Each such line replaces the one before, so the last one is kept for failure(). INFO and
    // below are printed but do not explain a failure.
    if (priority >= ANDROID_LOG_WARN)
        t_notes.log.assign(text);
}

int run_line(const std::vector<std::string> &args, const Context &outer, Parser &parser)
{
    Context ctx = outer;
    const Given *command = nullptr;
    const auto named = [&](std::string_view message) {
        return usage(ctx, command != nullptr ? std::string(command->signature->command) + ": " + std::string(message)
                                             : std::string(message));
    };
    try {
        // The first word that is no option is the command (a value after an
        // option that takes one is not).
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string &a = args[i];
            if (a == "-f" || a == "--file" || a == "--socket" || a == "--format") {
                ++i;
                continue;
            }
            if (a.starts_with('-'))
                continue;
            if (a != "list" && a != "help" && a != "dump" && a != "__complete" && sig::find(a) == nullptr)
                return usage(ctx, "no command '" + common::quoted_excerpt(a) + "'" + suggestion(a, command_names()) +
                                      (suggestion(a, command_names()).empty() ? " (dispctl list shows them all)" : ""));
            break;
        }
        const Flags flags = parser.parse(args);
        command = parser.command();
        if (std::optional<std::string> extra = parser.extras()) {
            const std::string where = command != nullptr ? std::string(command->signature->command)
                                      : parser.listing() ? "list"
                                      : parser.dumping() ? "dump"
                                                         : "";
            if (extra->starts_with('-')) {
                const std::string option = extra->substr(0, extra->find('='));
                std::vector<std::string> known = options_of(where);
                const std::vector<std::string> global = global_options();
                known.insert(known.end(), global.begin(), global.end());
                return named("no option '" + common::quoted_excerpt(option) + "'" + suggestion(option, known));
            }
            return named("too many arguments, from '" + common::quoted_excerpt(*extra) + "' on");
        }
        ctx.flags.verbose = outer.flags.verbose || flags.verbose;
        ctx.flags.json = outer.flags.json || flags.json;
        if (!flags.format.empty()) {
            if (flags.format != "dec" && flags.format != "hex")
                return usage(ctx, "--format: '" + flags.format + "' is neither dec nor hex");
            ctx.flags.format = flags.format;
        }
        if (ctx.flags.verbose) {
            __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
            __android_log_set_logger(log_one_line);
        }
        if (!flags.socket.empty()) {
            if (ctx.in_batch)
                return usage(ctx, "--socket is for the command line, not for the lines of a batch file");
            // The simulator's stand-in reads it at the first call; the target's library never does.
            ::setenv("DISPSIM_SOCKET", flags.socket.c_str(), 1);
        }
        if (flags.version) {
            if (!ctx.check)
                ctx.io.out << "dispctl " << DISPCTL_VERSION << " (libdispmw " << DISPMW_VERSION_STRING << ")\n";
            return kAnswered0;
        }
        if (flags.help) {
            if (!ctx.check)
                general_help(ctx.io.out);
            return kAnswered0;
        }
        if (!flags.file.empty() || flags.keep_going) {
            if (ctx.in_batch)
                return usage(ctx, "-f and --keep-going are not for the lines of a batch file");
            if (flags.file.empty())
                return usage(ctx, "--keep-going goes with -f FILE");
            if (command != nullptr || parser.listing() || parser.helping() || parser.dumping())
                return usage(ctx, "-f FILE takes its commands from FILE, not from the command line");
            ctx.flags.file = flags.file;
            ctx.flags.keep_going = flags.keep_going;
            return run_batch(ctx, parser);
        }
        if (parser.completing()) {
            const std::vector<std::string> &topic = parser.topic();
            const std::vector<std::string> words = topic.empty() ? command_names() : options_of(topic[0]);
            for (const std::string &w : words)
                ctx.io.out << w << '\n';
            if (topic.empty())
                for (const std::string &w : global_options())
                    ctx.io.out << w << '\n';
            return kAnswered0;
        }
        if (parser.listing()) {
            if (!ctx.check)
                list(ctx.io.out, parser.list_usage(), ctx.flags.json);
            return kAnswered0;
        }
        if (parser.dumping()) {
            if (ctx.check)
                return kAnswered0;
            try {
                return run_dump(ctx, parser);
            } catch (const UsageError &e) {
                return usage(ctx, std::string("dump: ") + e.what());
            }
        }
        if (parser.helping()) {
            const std::vector<std::string> &topic = parser.topic();
            if (topic.empty()) {
                if (!ctx.check)
                    general_help(ctx.io.out);
                return kAnswered0;
            }
            const Signature *s = topic.size() == 1 ? sig::find(topic[0]) : nullptr;
            if (s == nullptr)
                return usage(
                    ctx, "help: no command '" + topic[0] + "'" + suggestion(topic[0], command_names()) +
                             (suggestion(topic[0], command_names()).empty() ? " (dispctl list shows them all)" : ""));
            if (!ctx.check)
                command_help(*s, ctx.io.out);
            return kAnswered0;
        }
        if (command == nullptr)
            return usage(ctx, "no command given (dispctl --help shows the usage)");
        if (command->help) {
            if (!ctx.check)
                command_help(*command->signature, ctx.io.out);
            return kAnswered0;
        }
        try {
            if (ctx.check && ctx.keep != nullptr) {
                auto call = std::make_unique<Call>(*command, ctx);
                call->prepare();
                // A call that holds much (a large --in block) is parsed again instead.
                if (call->held() <= kKeptBytes)
                    *ctx.keep = std::move(call);
                return kAnswered0;
            }
            return Call(*command, ctx).run();
        } catch (const UsageError &e) {
            return usage(ctx, std::string(command->signature->command) + ": " + e.what());
        }
    } catch (const CLI::ParseError &e) {
        command = parser.command();
        return named(parse_problem(e));
    } catch (const UsageError &e) {
        return usage(ctx, e.what());
    }
}

} // namespace

void note_driver_result(uint32_t service, int32_t result) noexcept
{
    // If an export calls the driver more than once, the last result is the one kept.
    t_notes.driver_called = true;
    t_notes.service = service;
    t_notes.result = result;
}

void install_log_lines() noexcept
{
    // The hook is what fills the log text quoted in failures. Setting g_watching with it tells
    // failure() that a missing driver call really means the driver was not reached.
    __android_log_set_logger(log_one_line);
    g_watching = true;
}

int run(const std::vector<std::string> &args, const Io &io)
{
    // Flags{}, not {}: with the latter GCC 12 -O3 warns falsely that flags.file may be uninitialised.
    const Context ctx{io, Flags{}, "", false, false};
    // One parser serves the command line and, with -f, every line of the batch, which is why
    // parse() has to forget the line before.
    Parser parser;
    return run_line(args, ctx, parser);
}

} // namespace dispmw::dispctl
