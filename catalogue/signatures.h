// SPDX-License-Identifier: MIT
// The signature of every export, as the public header declares it: its
// parameters in order with their types, directions and meanings, the
// catalogue fields each one fills or reads, the command-line names made from
// the C names, and a thunk that calls the export from an array of argument
// values and writes its outputs back into that array.
//
// dispctl, its tests and the round-trip test of the catalogue all walk this
// one table, so a command-line argument, the field it travels in and the
// argument of the real call cannot drift apart.
//
// Names.  A command is the export's name without its prefix, in kebab case:
// MID_DISP_ is dropped, MID_TVD_ becomes "tvd-", MID_PQ_ becomes "pq-".  The
// rest splits into words at every underscore, before an upper-case letter
// that follows a lower-case letter or a digit, and before the last letter of
// a run of capitals that a lower-case letter follows; digits stay with the
// word they follow; the words are lower-cased and joined with '-':
//   MID_DISP_SetSrcWin_and_SetDispWin  set-src-win-and-set-disp-win
//   MID_DISP_GetATGFormat              get-atg-format
//   MID_DISP_Set_HomeUIEnable          set-home-ui-enable
//   MID_DISP_SetSupFrontPanelLayerON   set-sup-front-panel-layer-on
//   MID_DISP_Panel_Tool_READ           panel-tool-read
//   MID_DISP_SDBG_CMD_READ             sdbg-cmd-read
//   MID_DISP_SetG2dBackgroundLayer     set-g2d-background-layer
//   MID_TVD_SetHue                     tvd-set-hue
// An option is named after the catalogue field that the parameter fills or
// reads, '_' made '-' (mask, disp, src-win; the crop ratios crop0 to crop3
// are "crop"), so that one thing has one name across the commands, in the
// trace and in the simulator's state.  A parameter that travels in no field
// (the tool header, the chunk size) is named by its C name without its
// prefixes, by the same rule as a command:
// first the output pointer's 'p', then the width prefix "st", 'b', 'w' or
// 'd', each only when an upper-case letter follows it, so that names with
// no prefix keep their first letter:
//   bSrcPlaneMask  src-plane-mask     pdSysMode   sys-mode
//   pstWin         win                pwMemInfo0  mem-info0
//   window         window             ratio_mode  ratio-mode
// Output names are the option names with '_' for '-' (src_win), as the
// trace names the field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"
#include "dispmw.h"
#include "wire/tool_block.h"
#include "wire/tools.h"

namespace dispmw::signatures {

// The public header's groups.
enum class Family : uint8_t {
    SingleValue,
    Windows,
    Aspect,
    Scaling,
    Picture,
    Tools,
    PqDebug,
};
// "single-value", "windows", "aspect", "scaling", "picture", "tools", "pq-debug".
[[nodiscard]] std::string_view family_name(Family family) noexcept;

enum class Type : uint8_t {
    U8,
    U16,
    U32,
    Double, // IEEE 754 binary64
    Window, // DispWindow
    Fca,    // VideoFca, by pointer
    Crop,   // uint8_t[4], by pointer: the four crop ratios
    Header, // uint32_t[4], by pointer: a tool header
    Block,  // bytes by pointer: a tool payload, the flip block, the PQ entry or debug record
};
// "u8", "u16", "u32", "double", "window", "fca", "u8[4]", "u32[4]", "block".
[[nodiscard]] std::string_view type_name(Type type) noexcept;

// The width of a number in bits: 8 and 16 for U8 and U16, else 32 (a
// word, as a U32 and each part of a header are).
[[nodiscard]] constexpr unsigned bits_of(Type type) noexcept
{
    return type == Type::U8 ? 8 : type == Type::U16 ? 16 : 32;
}

enum class Direction : uint8_t {
    In,
    Out,
    InOut,
};
// "in", "out", "in/out".
[[nodiscard]] std::string_view direction_name(Direction direction) noexcept;

// How an output is made from its reply field.
enum class Convert : uint8_t {
    None,    // copied at the output's width
    NonZero, // 1 for any non-zero reply word, else 0
};

// An output without a range check.
inline constexpr uint32_t kUnchecked = UINT32_MAX;

struct Param {
    std::string_view c_name; // as the header names it: "bSrcPlaneMask"
    std::string_view option; // "mask"
    Type type;
    Direction direction;
    std::string_view meaning; // one line
    // The catalogue fields of the request that it fills, and of the reply
    // that it reads, in the order of its parts (a window is one field, the
    // crop ratios four, a VideoFca six); empty when it travels in none.
    std::span<const std::string_view> fills;
    std::span<const std::string_view> reads;
    // An output written only when the reply is at most this; any other
    // value leaves it as it was.
    uint32_t highest = kUnchecked;
    Convert convert = Convert::None;
    // A block of a fixed size (the flip block, the PQ entry, the debug
    // record); 0 for a tool payload, whose size the transfer gives.
    uint32_t block_size = 0;

    [[nodiscard]] bool input() const noexcept { return direction != Direction::Out; }
    [[nodiscard]] bool output() const noexcept { return direction != Direction::In; }
};

// A request field that a forwarding export sets itself.
struct Fixed {
    std::string_view field;
    uint32_t value;
};

// The names of VideoFca's members as the catalogue calls them, in order;
// also the options that give them on the command line.
inline constexpr std::array<std::string_view, 6> kFcaFields = {"hue",       "satsin",     "satcos",
                                                               "reserved0", "saturation", "reserved1"};

// VideoFca's members' widths in bits, in the order of kFcaFields (held to
// the header's struct by the table).
inline constexpr std::array<unsigned, 6> kFcaBits = {16, 16, 16, 8, 8, 16};

// The largest READ payload a caller makes room for: a chunk beyond it, this
// and the header, is taken for a mistake and refused before the call.
inline constexpr std::size_t kLargestRead = 16u << 20;
inline constexpr std::size_t kLargestReadChunk = kLargestRead + wire::kToolHeaderSize;

// A tool header's direction word and the value in it that asks for the
// block kept under the selector (a READ); any other value hands one over.
inline constexpr std::size_t kToolDirectionWord = wire::kToolDirectionWord;
inline constexpr uint32_t kToolRead = wire::kToolRead;

// One argument or output of a call.  The member that the parameter's type
// names is used; a block points to the caller's storage.
struct Value {
    uint32_t number = 0;              // U8, U16, U32
    double real = 0;                  // Double
    DispWindow window{};              // Window
    VideoFca fca{};                   // Fca
    std::array<uint8_t, 4> crop{};    // Crop
    std::array<uint32_t, 4> header{}; // Header
    std::span<uint8_t> block;         // Block
};

struct Signature {
    std::string_view c_name;  // "MID_DISP_SetSrcWin"
    std::string_view command; // "set-src-win"
    Family family;
    std::string_view summary; // one line
    // The catalogue command it sends, by name; "" for the two exports that
    // answer without the driver.
    std::string_view message;
    bool has_result; // false only for MID_DISP_GetVersion, which returns nothing
    std::span<const Param> params;
    std::span<const Fixed> fixed;
    // Tool transfers: the header word that holds the payload length, and
    // the chunk size (0 when the dChunkSize parameter gives it).
    int length_word = -1;
    uint32_t chunk_size = 0;
    // Calls the export with params.size() values; writes every output back
    // into its value, which keeps what it held where the export writes
    // nothing.  Use call(), which checks the values first.
    int (*thunk)(Value *args) = nullptr;

    // The catalogue's command, or nullptr.
    [[nodiscard]] const catalogue::Command *catalogue_command() const noexcept;
    // The index of a parameter by option name.
    [[nodiscard]] std::optional<std::size_t> param(std::string_view option) const noexcept;
    [[nodiscard]] bool tool() const noexcept { return length_word >= 0; }
};

// Every export, in the order of the public header (the tests hold the
// table to the header and to the catalogue).
[[nodiscard]] std::span<const Signature> signatures() noexcept;

// By command name ("set-src-win") or C name ("MID_DISP_SetSrcWin").
[[nodiscard]] const Signature *find(std::string_view name) noexcept;

// The bytes that block parameter `index` must hold, given the other values:
// its fixed size; for a tool WRITE's payload the header's length word; for a
// READ's payload the room behind the header in the chunk.
[[nodiscard]] std::size_t block_bytes(const Signature &signature, std::size_t index,
                                      std::span<const Value> args) noexcept;

// Settles a tool call's header before the call; nothing for any other
// export.  A READ whose direction word is 0 asks for the block back
// (kToolRead): 0 would hand the tool an empty block instead.  A WRITE's
// length word becomes `payload_bytes` when the caller gave no header, and
// must equal it when it did.  Empty when settled, else why not ("the
// header's word 2 gives 8 payload bytes, the payload holds 4").
[[nodiscard]] std::string settle_tool_header(const Signature &signature, std::span<Value> args,
                                             std::size_t payload_bytes, bool header_given);

// Calls the export through its thunk.  Nothing is called, and the answer is
// empty, when `args` does not hold one value per parameter or a block is
// smaller than block_bytes(); otherwise the export's result (0 for
// MID_DISP_GetVersion).
std::optional<int> call(const Signature &signature, std::span<Value> args) noexcept;

// Whether an input selects what its command sets or reads: it fills a field
// that the catalogue marks as a key (a plane mask, a display, a source).
[[nodiscard]] bool key(const Signature &signature, const Param &param) noexcept;

// The order of a command's inputs on the command line, as indices into its
// parameters: the keys first, in one order for every command -- mask, disp,
// src, then any other key in the C order -- then the values in the C order.
[[nodiscard]] std::vector<std::size_t> argument_order(const Signature &signature);

// The naming rules above, for any name.
[[nodiscard]] std::string command_name(std::string_view c_name);
[[nodiscard]] std::string option_name(std::string_view c_param);
// The option of a parameter that fills or reads these fields.
[[nodiscard]] std::string field_option_name(std::span<const std::string_view> fields, std::string_view c_param);

} // namespace dispmw::signatures
