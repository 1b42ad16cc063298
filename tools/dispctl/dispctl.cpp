// SPDX-License-Identifier: MIT
// dispctl's commands: one subcommand per export, made from the signature
// table, and `list`, `help` and batch files around them.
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
#include <cstring>
#include <deque>
#include <fstream>
#include <initializer_list>
#include <iomanip>
#include <istream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "catalogue/signatures.h"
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

// The largest READ buffer dispctl makes (a chunk beyond it is a mistake).
constexpr std::size_t kLargestRead = 16u << 20;

// VideoFca's members, in the order of kFcaFields: their widths and C names.
constexpr std::array<unsigned, 6> kFcaBits = {16, 16, 16, 8, 8, 16};
constexpr std::array<std::string_view, 6> kFcaMembers = {"hue",       "satsin",     "satcos",
                                                         "bReserved", "saturation", "wReserved"};

struct Flags {
    bool verbose = false;
    bool json = false;
    bool keep_going = false;
    bool help = false;
    std::string file;
};

// Where a command runs: its streams, the flags that hold for it, and the
// batch line it comes from.
struct Context {
    const Io &io;
    Flags flags;
    std::string where; // "line 3: " in a batch, else ""
    bool in_batch = false;
    bool stdin_taken = false; // the batch itself is read from standard input
};

int usage(const Context &ctx, std::string_view message)
{
    ctx.io.err << "dispctl: " << ctx.where << message << '\n';
    return kUsage;
}

unsigned bits_of(Type type)
{
    switch (type) {
    case Type::U8:
        return 8;
    case Type::U16:
        return 16;
    default:
        return 32;
    }
}

// Inputs that take a value of their own, by position or by name.
bool takes_value(const Param &p)
{
    return p.input() && p.type != Type::Fca && p.type != Type::Block;
}

// A WRITE's header may be left out: it defaults to zeros with the payload's
// length in its length word.
bool optional_header(const Signature &s, const Param &p)
{
    return s.tool() && p.type == Type::Header && p.direction == Direction::In;
}

bool has_block(const Signature &s, bool input)
{
    return std::any_of(s.params.begin(), s.params.end(),
                       [input](const Param &p) { return p.type == Type::Block && (input ? p.input() : p.output()); });
}

std::string output_name(std::string_view option)
{
    std::string name(option);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

std::string metavar(Type type)
{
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
    std::transform(s.begin(), s.end(), s.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
    return s;
}

// --- help ---

void row(std::ostream &out, std::string_view name, std::string_view type, std::string_view meaning)
{
    out << "  " << std::left << std::setw(28) << std::string(name) << ' ' << std::setw(10) << std::string(type) << ' '
        << meaning << '\n';
}

std::string block_type(const Param &p)
{
    return p.block_size != 0 ? std::to_string(p.block_size) + " bytes" : "block";
}

void general_help(std::ostream &out)
{
    out << "usage: dispctl [-v] [--json] COMMAND [ARGUMENT...] [--NAME VALUE...]\n"
           "       dispctl [-v] [--json] [--keep-going] -f FILE\n"
           "       dispctl list\n"
           "       dispctl help COMMAND    (or: dispctl COMMAND --help)\n"
           "\n"
           "Calls one function of the display middleware library and prints what it answers.\n"
           "COMMAND is the function's name in kebab case without its prefix (set-src-win) or its C name\n"
           "(MID_DISP_SetSrcWin); `dispctl list` shows all of them.\n"
           "\n"
           "options:\n"
           "  -v, --verbose      show the library's log lines down to DEBUG (on standard error)\n"
           "  --json             print one JSON object with the result and the outputs\n"
           "  -f, --file FILE    run one command per line of FILE (- for standard input); # comments,\n"
           "                     quotes as in a shell; stops at the first failing line; a regular file\n"
           "                     of at most 16 MiB, lines of at most 64 KiB\n"
           "  --keep-going       with -f, run every line and fail at the end\n"
           "  -h, --help         this text\n"
           "\n"
           "Arguments go by position, in the order of the function's parameters, or by name (--disp-id 1);\n"
           "named ones are taken out first.  Numbers are decimal (no leading zero) or 0x-hex and must fit\n"
           "the parameter's width; windows are x,y,w,h (signed); the saturation is a finite decimal\n"
           "fraction; blocks come from a file (--in FILE, - for standard input) or as hex (--hex 0011...).\n"
           "\n"
           "Outputs are printed one per line as name=value, in the order of the parameters, the name\n"
           "being the parameter's without its prefixes (pdSysMode: sys_mode=2).\n"
           "\n"
           "exit status: 0 the function answered 0, 1 it answered 1, 2 dispctl was called wrongly.\n";
}

void command_help(const Signature &s, std::ostream &out)
{
    out << "usage: dispctl " << s.command;
    for (const Param &p : s.params) {
        if (takes_value(p) && optional_header(s, p))
            out << " [" << upper(p.option) << ']';
        else if (takes_value(p))
            out << ' ' << upper(p.option);
        else if (p.input() && p.type == Type::Fca)
            out << " [--MEMBER N]...";
    }
    if (has_block(s, true))
        out << " --in FILE|--hex HEX";
    if (has_block(s, false))
        out << " [--out FILE]";
    out << " [--json]\n";
    out << s.c_name << " (" << sig::family_name(s.family) << "): " << s.summary << '\n';

    bool any = false;
    for (const Param &p : s.params) {
        if (!p.input())
            continue;
        if (!any)
            out << "\narguments, by position in this order or by name:\n";
        any = true;
        if (p.type == Type::Fca) {
            for (std::size_t k = 0; k < sig::kFcaFields.size(); ++k)
                row(out, "--" + std::string(sig::kFcaFields[k]) + " N", "u" + std::to_string(kFcaBits[k]),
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
                row(out, name + '_' + std::string(sig::kFcaFields[k]) + "=N", "u" + std::to_string(kFcaBits[k]),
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

void list(std::ostream &out)
{
    for (const Signature &s : sig::signatures())
        out << std::left << std::setw(34) << std::string(s.command) << ' ' << std::setw(38) << std::string(s.c_name)
            << ' ' << sig::family_name(s.family) << '\n';
}

// --- the command line ---

// What one subcommand was given.  Held in a deque: CLI11 keeps the
// addresses of the members.
struct Given {
    const Signature *signature = nullptr;
    CLI::App *app = nullptr;
    std::vector<std::string> text;    // per parameter
    std::vector<CLI::Option *> named; // per parameter that takes a value
    std::array<std::string, 6> fca_text;
    std::array<CLI::Option *, 6> fca_named{};
    std::vector<std::string> positional;
    std::string in, out, hex;
    CLI::Option *in_opt = nullptr, *out_opt = nullptr, *hex_opt = nullptr;
    bool help = false;

    // CLI11 leaves a variable alone when its option is not given, so what an
    // earlier line gave goes before the next one is parsed.
    void forget()
    {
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
        app_.fallthrough();
        app_.add_flag("-v,--verbose", flags_.verbose);
        app_.add_flag("--json", flags_.json);
        app_.add_option("-f,--file", flags_.file);
        app_.add_flag("--keep-going", flags_.keep_going);
        app_.add_flag("-h,--help", flags_.help);
        list_ = app_.add_subcommand("list");
        help_ = app_.add_subcommand("help");
        help_->add_option("command", topic_);
        for (const Signature &s : sig::signatures())
            add(s);
        app_.require_subcommand(0, 1);
    }

    Parser(const Parser &) = delete;
    Parser &operator=(const Parser &) = delete;

    // Parses one command line, forgetting the one before; answers the flags
    // it gave.
    const Flags &parse(std::vector<std::string> args)
    {
        app_.clear();
        flags_ = {};
        topic_.clear();
        for (Given &g : given_)
            g.forget();
        std::reverse(args.begin(), args.end());
        app_.parse(std::move(args));
        return flags_;
    }

    bool listing() const { return list_->parsed(); }
    bool helping() const { return help_->parsed(); }
    const std::vector<std::string> &topic() const { return topic_; }
    // The export's subcommand that was given, if any.
    const Given *command() const
    {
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
        g.app->alias(std::string(s.c_name));
        g.text.resize(s.params.size());
        g.named.assign(s.params.size(), nullptr);
        bool positional = false;
        for (std::size_t i = 0; i < s.params.size(); ++i) {
            const Param &p = s.params[i];
            if (takes_value(p)) {
                g.named[i] = g.app->add_option("--" + std::string(p.option), g.text[i], std::string(p.meaning));
                positional = true;
            } else if (p.input() && p.type == Type::Fca) {
                for (std::size_t k = 0; k < sig::kFcaFields.size(); ++k)
                    g.fca_named[k] = g.app->add_option("--" + std::string(sig::kFcaFields[k]), g.fca_text[k]);
            }
        }
        if (positional)
            g.app->add_option("arguments", g.positional);
        if (has_block(s, true)) {
            g.in_opt = g.app->add_option("--in", g.in);
            g.hex_opt = g.app->add_option("--hex", g.hex);
            g.in_opt->excludes(g.hex_opt);
        }
        if (has_block(s, false))
            g.out_opt = g.app->add_option("--out", g.out);
        g.app->add_flag("-h,--help", g.help);
    }

    Flags flags_;
    CLI::App app_;
    CLI::App *list_ = nullptr;
    CLI::App *help_ = nullptr;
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
        if (bytes.size() + static_cast<std::size_t>(n) > kLargestRead)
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
    if (g.hex_opt->count() > 0)
        return parse_hex(g.hex, "--hex");
    if (g.in_opt->count() == 0)
        throw UsageError("give the " + std::string(g.signature->command == "pq-entry" ? "PQ entry record" : "block") +
                         " with --in FILE or --hex HEX");
    if (g.in == "-") {
        if (ctx.stdin_taken)
            throw UsageError("--in -: standard input holds the batch");
        return read_all(ctx.io.in, "standard input");
    }
    std::ifstream file(g.in, std::ios::binary);
    if (!file)
        throw UsageError("--in: cannot read " + g.in + ": " + std::strerror(errno));
    return read_all(file, g.in);
}

// One output as a text line and as a JSON member; either may be absent.
struct Output {
    std::string name;
    std::optional<std::string> text;
    std::optional<Json> json;
};

class Call {
public:
    Call(const Given &g, const Context &ctx) : g_(g), s_(*g.signature), ctx_(ctx)
    {
        values_.resize(s_.params.size());
        blocks_.resize(s_.params.size());
    }

    int run()
    {
        take_arguments();
        prepare_outputs();
        const std::optional<int> result = sig::call(s_, values_);
        if (!result)
            throw UsageError("the arguments do not fit " + std::string(s_.c_name)); // call() refuses, never overruns
        return answer(*result);
    }

private:
    std::optional<std::string> next_value(std::size_t i)
    {
        if (g_.named[i] != nullptr && g_.named[i]->count() > 0)
            return g_.text[i];
        if (next_positional_ >= g_.positional.size())
            return std::nullopt;
        // A header that may be left out takes a positional only if it is a
        // word list, so `panel-tool-write 64 --in FILE` is the chunk size.
        if (optional_header(s_, s_.params[i]) && g_.positional[next_positional_].find(',') == std::string::npos)
            return std::nullopt;
        return g_.positional[next_positional_++];
    }

    std::string missing(const Param &p) const
    {
        return "missing " + upper(p.option) + " (" + std::string(sig::type_name(p.type)) + ", " +
               std::string(p.meaning) + "): give it in its place or as --" + std::string(p.option);
    }

    void take_arguments()
    {
        std::optional<std::size_t> header, payload;
        bool header_given = false;
        for (std::size_t i = 0; i < s_.params.size(); ++i) {
            const Param &p = s_.params[i];
            Value &v = values_[i];
            if (!p.input())
                continue;
            const std::string what = "--" + std::string(p.option);
            if (p.type == Type::Fca) {
                std::array<uint32_t, 6> parts{};
                for (std::size_t k = 0; k < parts.size(); ++k)
                    if (g_.fca_named[k]->count() > 0)
                        parts[k] = parse_unsigned(g_.fca_text[k], kFcaBits[k], "--" + std::string(sig::kFcaFields[k]));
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
                header = i;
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
            throw UsageError("too many arguments, from '" + g_.positional[next_positional_] + "' on");

        // A WRITE's payload and the header's length word must agree.
        if (s_.tool() && header && payload && s_.params[*payload].direction == Direction::In) {
            const auto word = static_cast<std::size_t>(s_.length_word);
            const std::size_t size = blocks_[*payload].size();
            uint32_t &length = values_[*header].header[word];
            if (!header_given)
                length = static_cast<uint32_t>(size);
            else if (length != size)
                throw UsageError("the header's word " + std::to_string(word) + " gives " + std::to_string(length) +
                                 " payload bytes, the payload holds " + std::to_string(size));
        }
    }

    void check_block(const Param &p, std::vector<uint8_t> &block) const
    {
        if (p.block_size == 0)
            return;
        if (p.direction == Direction::InOut && block.size() != p.block_size)
            throw UsageError("the record is " + std::to_string(p.block_size) + " bytes, not " +
                             std::to_string(block.size()));
        if (block.size() > p.block_size)
            throw UsageError("the block holds at most " + std::to_string(p.block_size) + " bytes, not " +
                             std::to_string(block.size()));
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
                if (size > kLargestRead)
                    throw UsageError("a chunk of more than " + std::to_string(kLargestRead + 16) + " bytes");
                blocks_[i].assign(size, 0);
            }
        }
        for (std::size_t i = 0; i < s_.params.size(); ++i)
            values_[i].block = blocks_[i];
        if (g_.out_opt != nullptr && g_.out_opt->count() > 0) {
            if (g_.out == "-") {
                if (ctx_.flags.json)
                    throw UsageError("--out - and --json both want standard output");
            } else {
                out_file_.open(g_.out, std::ios::binary | std::ios::trunc);
                if (!out_file_)
                    throw UsageError("--out: cannot write " + g_.out + ": " + std::strerror(errno));
            }
        }
    }

    // The block of an output as the export left it: a READ's payload as long
    // as the tool's header says.
    std::span<const uint8_t> output_block(std::size_t i) const
    {
        std::span<const uint8_t> b = blocks_[i];
        if (s_.tool()) {
            for (std::size_t h = 0; h < s_.params.size(); ++h)
                if (s_.params[h].type == Type::Header)
                    return b.first(std::min<std::size_t>(b.size(), values_[h].header[s_.length_word]));
        }
        return b;
    }

    static std::string joined(std::initializer_list<long long> values)
    {
        std::string text;
        for (long long v : values)
            text += (text.empty() ? "" : ",") + std::to_string(v);
        return text;
    }

    std::vector<Output> outputs(std::optional<std::size_t> &to_file) const
    {
        std::vector<Output> outs;
        for (std::size_t i = 0; i < s_.params.size(); ++i) {
            const Param &p = s_.params[i];
            const Value &v = values_[i];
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
                    outs.push_back({name, std::to_string(v.number), Json(v.number)});
                break;
            case Type::Double:
                outs.push_back({name, format_double(v.real), Json(v.real)});
                break;
            case Type::Window: {
                const DispWindow &w = v.window;
                outs.push_back({name, joined({w.dStartX, w.dStartY, w.dResW, w.dResH}),
                                Json::array({w.dStartX, w.dStartY, w.dResW, w.dResH})});
                break;
            }
            case Type::Crop:
                outs.push_back({name, joined({v.crop[0], v.crop[1], v.crop[2], v.crop[3]}),
                                Json::array({v.crop[0], v.crop[1], v.crop[2], v.crop[3]})});
                break;
            case Type::Header:
                outs.push_back({name, joined({v.header[0], v.header[1], v.header[2], v.header[3]}),
                                Json::array({v.header[0], v.header[1], v.header[2], v.header[3]})});
                break;
            case Type::Fca: {
                // One line per member; one object in JSON.
                const uint32_t parts[6] = {v.fca.hue,       v.fca.satsin,     v.fca.satcos,
                                           v.fca.bReserved, v.fca.saturation, v.fca.wReserved};
                Json object = Json::object();
                for (std::size_t k = 0; k < 6; ++k) {
                    const std::string member(sig::kFcaFields[k]);
                    object[member] = parts[k];
                    outs.push_back({name + '_' + member, std::to_string(parts[k]), std::nullopt});
                }
                outs.push_back({name, std::nullopt, object});
                break;
            }
            case Type::Block:
                if (g_.out_opt != nullptr && g_.out_opt->count() > 0) {
                    to_file = i;
                    break;
                }
                outs.push_back({name, to_hex(output_block(i)), Json(to_hex(output_block(i)))});
                break;
            }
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
            if (ctx_.flags.json)
                ctx_.io.out << json.dump() << '\n';
            ctx_.io.err << "dispctl: " << ctx_.where << s_.command << ": " << s_.c_name << " answered " << result
                        << '\n';
            return kAnswered1;
        }

        std::optional<std::size_t> to_file;
        const std::vector<Output> outs = outputs(to_file);
        if (to_file) {
            const std::span<const uint8_t> b = output_block(*to_file);
            std::ostream &sink = g_.out == "-" ? ctx_.io.out : out_file_;
            sink.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
            sink.flush();
            if (!sink)
                throw UsageError("--out: cannot write " + g_.out);
            if (g_.out == "-")
                return kAnswered0; // the block alone goes to standard output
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

    const Given &g_;
    const Signature &s_;
    const Context &ctx_;
    std::vector<Value> values_;
    std::vector<std::vector<uint8_t>> blocks_;
    std::size_t next_positional_ = 0;
    std::ofstream out_file_;
};

// --- lines and batches ---

int run_line(const std::vector<std::string> &args, const Context &outer, Parser &parser);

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
        const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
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
    text.resize(used);
    return text;
}

// The next line of a batch, without its newline; false at the end.  Lines
// longer than kLongestLine, and more than kLargestBatch bytes in all, are
// refused as they are read, so standard input is bounded too.
bool next_line(std::istream &in, std::string &line, std::size_t n, std::size_t &total)
{
    line.clear();
    std::streambuf *buf = in.rdbuf();
    bool any = false;
    for (;;) {
        const int c = buf != nullptr ? buf->sbumpc() : std::char_traits<char>::eof();
        if (c == std::char_traits<char>::eof())
            return any;
        any = true;
        if (++total > kLargestBatch)
            throw BatchError{"larger than 16 MiB"};
        if (c == '\n')
            return true;
        if (line.size() == kLongestLine)
            throw BatchError{"line " + std::to_string(n) + " is longer than 64 KiB"};
        line += static_cast<char>(c);
    }
}

int run_batch(const Context &ctx, Parser &parser)
{
    const auto refuse = [&](const std::string &why) { return usage(ctx, "-f " + ctx.flags.file + ": " + why); };
    std::istringstream file;
    std::istream *in = &ctx.io.in;
    if (ctx.flags.file != "-") {
        try {
            file.str(read_batch_file(ctx.flags.file));
        } catch (const BatchError &e) {
            return refuse(e.why);
        }
        // Every line of a file is within bounds before the first one runs.
        std::string line;
        std::size_t total = 0;
        try {
            for (std::size_t n = 1; next_line(file, line, n, total); ++n) {
            }
        } catch (const BatchError &e) {
            return refuse(e.why);
        }
        file.clear();
        file.seekg(0);
        in = &file;
    }
    Context line_ctx{ctx.io, ctx.flags, "", true, ctx.flags.file == "-"};
    line_ctx.flags.file.clear();
    int first_failure = 0, failures = 0;
    std::size_t first_line = 0, total = 0;
    std::string line;
    for (std::size_t n = 1;; ++n) {
        try {
            if (!next_line(*in, line, n, total))
                break;
        } catch (const BatchError &e) {
            return refuse(e.why);
        }
        line_ctx.where = ctx.where + "line " + std::to_string(n) + ": ";
        int rc;
        try {
            const std::vector<std::string> words = split_words(line);
            if (words.empty())
                continue;
            rc = run_line(words, line_ctx, parser);
        } catch (const UsageError &e) {
            rc = usage(line_ctx, e.what());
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
    if (in->bad())
        return refuse("cannot read it");
    if (failures > 1)
        ctx.io.err << "dispctl: " << ctx.where << failures << " lines failed, the first at line " << first_line << '\n';
    return first_failure;
}

// The library's lines on standard error, one each: "D DispMiddleware: text"
// (liblog's own logger adds a time stamp and leaves an empty line after
// each, since the library's formats end in a newline).
void log_one_line(const struct __android_logger_data *data, const char *message)
{
    static constexpr char kLetters[] = "??VDIWEF";
    const unsigned priority = static_cast<unsigned>(data->priority);
    const char letter = priority < sizeof kLetters - 1 ? kLetters[priority] : '?';
    std::string_view text(message != nullptr ? message : "");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    std::fprintf(stderr, "%c %s: %.*s\n", letter, data->tag != nullptr ? data->tag : "", static_cast<int>(text.size()),
                 text.data());
}

int run_line(const std::vector<std::string> &args, const Context &outer, Parser &parser)
{
    Context ctx = outer;
    try {
        if (!args.empty() && !args[0].starts_with('-') && args[0] != "list" && args[0] != "help" &&
            sig::find(args[0]) == nullptr)
            return usage(ctx, "unknown command '" + args[0] + "' (dispctl list shows them all)");
        const Flags flags = parser.parse(args);
        ctx.flags.verbose = outer.flags.verbose || flags.verbose;
        ctx.flags.json = outer.flags.json || flags.json;
        if (ctx.flags.verbose) {
            __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
            __android_log_set_logger(log_one_line);
        }
        if (flags.help) {
            general_help(ctx.io.out);
            return kAnswered0;
        }
        const Given *command = parser.command();
        if (!flags.file.empty() || flags.keep_going) {
            if (ctx.in_batch)
                return usage(ctx, "-f and --keep-going are not for the lines of a batch file");
            if (flags.file.empty())
                return usage(ctx, "--keep-going goes with -f FILE");
            if (command != nullptr || parser.listing() || parser.helping())
                return usage(ctx, "-f FILE takes its commands from FILE, not from the command line");
            ctx.flags.file = flags.file;
            ctx.flags.keep_going = flags.keep_going;
            return run_batch(ctx, parser);
        }
        if (parser.listing()) {
            list(ctx.io.out);
            return kAnswered0;
        }
        if (parser.helping()) {
            const std::vector<std::string> &topic = parser.topic();
            if (topic.empty()) {
                general_help(ctx.io.out);
                return kAnswered0;
            }
            const Signature *s = topic.size() == 1 ? sig::find(topic[0]) : nullptr;
            if (s == nullptr)
                return usage(ctx, "help: no command '" + topic[0] + "' (dispctl list shows them all)");
            command_help(*s, ctx.io.out);
            return kAnswered0;
        }
        if (command == nullptr)
            return usage(ctx, "no command given (dispctl --help shows the usage)");
        if (command->help) {
            command_help(*command->signature, ctx.io.out);
            return kAnswered0;
        }
        try {
            return Call(*command, ctx).run();
        } catch (const UsageError &e) {
            return usage(ctx, std::string(command->signature->command) + ": " + e.what());
        }
    } catch (const CLI::ParseError &e) {
        return usage(ctx, e.what());
    } catch (const UsageError &e) {
        return usage(ctx, e.what());
    }
}

} // namespace

int run(const std::vector<std::string> &args, const Io &io)
{
    // Flags{}, not {}: with the latter GCC 12 -O3 warns falsely that flags.file may be uninitialised.
    const Context ctx{io, Flags{}, "", false, false};
    Parser parser;
    return run_line(args, ctx, parser);
}

} // namespace dispmw::dispctl
