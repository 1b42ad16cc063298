// SPDX-License-Identifier: MIT
// dispctl's help: the general text, one command's usage, arguments and
// outputs, and `list`, all made from the signature table.
#include <iomanip>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "shared.h"

namespace dispmw::dispctl {
namespace {

// "u8", built in steps: GCC 12 warns falsely (-Wrestrict, bug 105329) on "u" + a temporary string.
std::string width_text(unsigned bits)
{
    std::string text(1, 'u');
    text += std::to_string(bits);
    return text;
}

void row(std::ostream &out, std::string_view name, std::string_view type, std::string_view meaning)
{
    out << "  " << std::left << std::setw(28) << std::string(name) << ' ' << std::setw(10) << std::string(type) << ' '
        << meaning << '\n';
}

std::string block_type(const Param &p)
{
    return p.block_size != 0 ? std::to_string(p.block_size) + " bytes" : "block";
}

// The inputs that take a value, in the order they go by position.
std::vector<std::size_t> positional_order(const Signature &s)
{
    std::vector<std::size_t> order;
    for (std::size_t i : sig::argument_order(s))
        if (takes_value(s.params[i]))
            order.push_back(i);
    return order;
}

std::string usage_line(const Signature &s)
{
    std::string line = "dispctl " + std::string(s.command);
    for (std::size_t i : positional_order(s)) {
        const Param &p = s.params[i];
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

} // namespace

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
                row(out, "--" + std::string(sig::kFcaFields[k]) + " N", width_text(sig::kFcaBits[k]),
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
                row(out, std::string(sig::kFcaFields[k]) + "=N", width_text(sig::kFcaBits[k]),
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
    if (json) {
        Json all = Json::array();
        for (const Signature &s : sig::signatures()) {
            Json args = Json::array();
            for (std::size_t i : sig::argument_order(s)) {
                const Param &p = s.params[i];
                args.push_back({{"name", std::string(p.option)},
                                {"type", std::string(sig::type_name(p.type))},
                                {"key", sig::key(s, p)}});
            }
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

} // namespace dispmw::dispctl
