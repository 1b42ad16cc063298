// SPDX-License-Identifier: MIT
// What dispctl's files share: the flags and context a command line runs
// in, what the call being made left to tell, how numbers are shown, and
// the entry of each area (help, dump, batches, the line itself).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "catalogue/signatures.h"
#include "dispctl.h"
#include "simulator.h"

namespace dispmw::dispctl {

namespace sig = dispmw::signatures;
using sig::Direction;
using sig::Param;
using sig::Signature;
using sig::Type;
using sig::Value;
using Json = nlohmann::ordered_json;

class Call;   // call.h
class Parser; // parser.h

// VideoFca's members' C names, in the order of kFcaFields (the table has
// their widths, kFcaBits).
inline constexpr std::array<std::string_view, 6> kFcaMembers = {"hue",       "satsin",     "satcos",
                                                                "bReserved", "saturation", "wReserved"};

// How numbers are shown: as the trace shows each field, or all one way.
enum class Style : uint8_t {
    Trace,
    Dec,
    Hex,
};

struct Flags {
    bool verbose = false;
    bool json = false;
    bool keep_going = false;
    bool help = false;
    bool version = false;
    std::string file;
    std::string socket;
    std::string format;
};

// What the transport and the library said during the call being made.
struct Notes {
    bool driver_called = false;
    uint32_t service = 0;
    int32_t result = 0;
    std::string log; // the library's last warning or error line
};
extern thread_local Notes t_notes;
// Whether the program's IPC_FunctionCall stands in front of the transport
// (not so in-process, where a test's fake is the transport).
extern bool g_watching;

// Where a command runs: its streams, the flags that hold for it, and the
// batch line it comes from.
struct Context {
    const Io &io;
    Flags flags;
    std::string where; // "line 3: " in a batch, else ""
    bool in_batch = false;
    bool stdin_taken = false; // the batch itself is read from standard input
    bool check = false;       // a batch's first pass: everything but the call
    std::size_t line = 0;     // the batch line, 0 outside a batch
    // On the first pass: where the line's call goes, checked, for the second.
    std::unique_ptr<Call> *keep = nullptr;
};

// dispctl.cpp: a usage error, said and answered (kUsage); one command line.
int usage(const Context &ctx, std::string_view message);
int run_line(const std::vector<std::string> &args, const Context &outer, Parser &parser);

// params.cpp: what dispctl reads from the signature table's parameters.
bool takes_value(const Param &p);
bool optional_header(const Signature &s, const Param &p);
bool has_block(const Signature &s, bool input);
std::string output_name(std::string_view option);
std::string metavar(Type type);
std::string upper(std::string_view option);

// outputs.cpp: numbers and outputs as the trace shows them, and why a call
// failed.
Style style_of(const Flags &flags);
std::string show_number(uint64_t value, unsigned bits, catalogue::Show show, Style style);
const catalogue::Field *field_of(const Signature &s, const Param &p, std::size_t k = 0);
catalogue::Show show_of(const Signature &s, const Param &p, std::size_t k = 0);
// One output as a text line and as a JSON member; either may be absent.
struct Output {
    std::string name;
    std::optional<std::string> text;
    std::optional<Json> json;
};
std::vector<Output> value_outputs(const Signature &s, std::span<const Value> values, Style style);
std::optional<SimulatedHardware> asked_hardware();
std::string failure(const Signature &s, const std::vector<Value> *values = nullptr, Style style = Style::Trace);

// help.cpp: the help texts and `list`, made from the table.
void general_help(std::ostream &out);
void command_help(const Signature &s, std::ostream &out);
void list(std::ostream &out, bool usage, bool json);

// dump.cpp: `dump`, and the keys it takes.
std::vector<std::string> dump_keys();
int run_dump(const Context &ctx, const Parser &parser);

// batch.cpp: `-f FILE`.
int run_batch(const Context &ctx, Parser &parser);

} // namespace dispmw::dispctl
