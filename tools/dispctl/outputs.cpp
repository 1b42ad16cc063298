// SPDX-License-Identifier: MIT
// Numbers and outputs as the trace shows them, and why a call failed.
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/results.h"
#include "shared.h"
#include "values.h"

namespace dispmw::dispctl {
namespace {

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

} // namespace

Style style_of(const Flags &flags)
{
    return flags.format == "dec" ? Style::Dec : flags.format == "hex" ? Style::Hex : Style::Trace;
}

// A number as the trace shows its field (catalogue::Show), or as `style` says.
std::string show_number(uint64_t value, unsigned bits, catalogue::Show show, Style style)
{
    const uint64_t mask = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    value &= mask;
    char text[32];
    const bool hex = style == Style::Hex || (style == Style::Trace && show == catalogue::Show::Hex);
    if (hex) {
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    } else if (show == catalogue::Show::Signed && bits < 64 && (value >> (bits - 1)) != 0) {
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value) - static_cast<long long>(mask) - 1);
    } else {
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    }
    return text;
}

// The catalogue field that part k of a parameter fills (an input) or reads.
const catalogue::Field *field_of(const Signature &s, const Param &p, std::size_t k)
{
    const catalogue::Command *c = s.catalogue_command();
    const auto names = p.direction == Direction::Out ? p.reads : p.fills;
    return c != nullptr && k < names.size() ? c->field(names[k]) : nullptr;
}

catalogue::Show show_of(const Signature &s, const Param &p, std::size_t k)
{
    const catalogue::Field *f = field_of(s, p, k);
    return f != nullptr ? f->show : catalogue::Show::Decimal;
}

// The simulator's TV, asked by the program only: in-process, a test's fake
// transport is the driver.
std::optional<SimulatedHardware> asked_hardware()
{
    return g_watching ? simulated_hardware() : std::nullopt;
}

// Why a call failed, from what the transport and the library said: the
// driver's own result when it refused, else the library's error line.
std::string failure(const Signature &s, const std::vector<Value> *values, Style style)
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
            for (const int32_t x : {w.dStartX, w.dStartY, w.dResW, w.dResH}) {
                // Appended in steps: GCC 12 warns falsely (-Wrestrict, bug 105329) on "," + a temporary string.
                if (!text.empty())
                    text += ',';
                text += show_number(static_cast<uint32_t>(x), 32, catalogue::Show::Signed,
                                    style == Style::Hex ? Style::Hex : Style::Dec);
            }
            outs.push_back({name, text, Json::array({w.dStartX, w.dStartY, w.dResW, w.dResH})});
            break;
        }
        case Type::Crop: {
            std::string text;
            for (std::size_t k = 0; k < 4; ++k) {
                if (k != 0)
                    text += ',';
                text += number(p, k, v.crop[k], 8);
            }
            outs.push_back({name, text, Json::array({v.crop[0], v.crop[1], v.crop[2], v.crop[3]})});
            break;
        }
        case Type::Header: {
            std::string text;
            for (std::size_t k = 0; k < 4; ++k) {
                if (k != 0)
                    text += ',';
                text += show_number(v.header[k], 32, catalogue::Show::Hex, style);
            }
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

} // namespace dispmw::dispctl
