// SPDX-License-Identifier: MIT
#include "sim/daemon/hardware.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace dispmw::sim {

namespace {

// 'word', built in steps: GCC 12 warns falsely (-Wrestrict, bug 105329) on "'" + a temporary string.
std::string quoted(std::string_view word)
{
    std::string text(1, '\'');
    text += word;
    text += '\'';
    return text;
}

enum class Check : uint8_t { None, Display, PlaneMask, Osd };

// Which list a selector is checked against, by the setting and the key.
Check check_of(std::string_view state, std::string_view key) noexcept
{
    if (key == "disp" || key == "inst")
        return Check::Display;
    // The plane selector of the plane enable is a mask too, but goes
    // unchecked: the compliance checks still address its plane 0.
    if (key == "mask")
        return Check::PlaneMask;
    if (key == "window" || (key == "plane" && state == "osd_luma"))
        return Check::Osd;
    return Check::None;
}

// "0x0, 0x1" into `out`.
void list_text(const std::vector<uint32_t> &values, char *out, std::size_t room) noexcept
{
    std::size_t used = 0;
    out[0] = '\0';
    for (std::size_t i = 0; i < values.size() && used < room; ++i) {
        const int n = std::snprintf(out + used, room - used, "%s0x%x", i == 0 ? "" : ", ", values[i]);
        if (n < 0)
            return;
        used += static_cast<std::size_t>(n);
    }
    if (values.empty())
        std::snprintf(out, room, "none");
}

std::string_view trim(std::string_view s)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool parse_number(std::string_view word, uint32_t *value)
{
    const bool hex = word.starts_with("0x") || word.starts_with("0X");
    const std::string_view digits = hex ? word.substr(2) : word;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), *value, hex ? 16 : 10);
    return !digits.empty() && r.ec == std::errc{} && r.ptr == digits.data() + digits.size();
}

} // namespace

Hardware::Hardware() : displays_{0, 1}, planes_{1, 2}, osds_{0, 1} {}

Hardware Hardware::any()
{
    Hardware h;
    h.any_ = true;
    return h;
}

std::optional<Hardware> Hardware::parse(std::string_view text, std::string *error)
{
    Hardware h;
    std::size_t number = 0;
    bool seen[3] = {};
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        line = trim(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        const auto fail = [&](const std::string &why) {
            *error = "line " + std::to_string(number) + ": " + why;
            return std::nullopt;
        };
        if (line == "any") {
            h.any_ = true;
            continue;
        }
        const std::size_t space = line.find_first_of(" \t");
        const std::string_view kind = line.substr(0, space);
        std::vector<uint32_t> *list = kind == "displays" ? &h.displays_
                                      : kind == "planes" ? &h.planes_
                                      : kind == "osds"   ? &h.osds_
                                                         : nullptr;
        if (list == nullptr)
            return fail(quoted(kind.substr(0, 64)) + " is none of displays, planes, osds, any");
        const std::size_t which = static_cast<std::size_t>(list == &h.displays_ ? 0 : list == &h.planes_ ? 1 : 2);
        if (seen[which])
            return fail(std::string(kind) + " given twice");
        seen[which] = true;
        list->clear();
        std::string_view rest = space == std::string_view::npos ? std::string_view{} : trim(line.substr(space));
        while (!rest.empty()) {
            const std::size_t gap = rest.find_first_of(" \t");
            const std::string_view word = rest.substr(0, gap);
            rest = gap == std::string_view::npos ? std::string_view{} : trim(rest.substr(gap));
            uint32_t v = 0;
            if (!parse_number(word, &v))
                return fail(quoted(word.substr(0, 64)) + " is not a number (decimal or 0x hex)");
            if (list == &h.planes_ && (v == 0 || (v & (v - 1)) != 0 || v > 0x80))
                return fail("a plane is one bit of a byte-wide mask (0x1 to 0x80), not " + std::string(word));
            if (std::find(list->begin(), list->end(), v) != list->end())
                return fail(std::string(word) + " given twice");
            if (list->size() >= 64)
                return fail("more than 64 " + std::string(kind));
            list->push_back(v);
        }
        std::sort(list->begin(), list->end());
    }
    return h;
}

bool Hardware::admits(const catalogue::Command &command, std::span<const uint8_t> message, char *why,
                      std::size_t room) const noexcept
{
    if (any_)
        return true;
    uint32_t plane_bits = 0;
    for (uint32_t p : planes_)
        plane_bits |= p;
    for (const catalogue::Field &f : command.fields) {
        if (f.kind != catalogue::Kind::Key || f.width > 4 || f.offset + f.width > message.size())
            continue;
        const Check check = check_of(command.state, f.name);
        if (check == Check::None)
            continue;
        uint32_t v = 0;
        std::memcpy(&v, message.data() + f.offset, f.width);
        char have[256];
        switch (check) {
        case Check::None:
            break;
        case Check::Display:
            if (std::find(displays_.begin(), displays_.end(), v) != displays_.end())
                continue;
            list_text(displays_, have, sizeof have);
            std::snprintf(why, room, "%.*s=0x%x: no display 0x%x (displays: %s)", static_cast<int>(f.name.size()),
                          f.name.data(), v, v, have);
            return false;
        case Check::PlaneMask:
            if (v != 0 && (v & ~plane_bits) == 0)
                continue;
            list_text(planes_, have, sizeof have);
            std::snprintf(why, room, "%.*s=0x%x: %s (planes: %s)", static_cast<int>(f.name.size()), f.name.data(), v,
                          v == 0 ? "addresses no plane" : "a bit of no plane", have);
            return false;
        case Check::Osd:
            if (std::find(osds_.begin(), osds_.end(), v) != osds_.end())
                continue;
            list_text(osds_, have, sizeof have);
            std::snprintf(why, room, "%.*s=0x%x: no OSD 0x%x (osds: %s)", static_cast<int>(f.name.size()),
                          f.name.data(), v, v, have);
            return false;
        }
    }
    return true;
}

nlohmann::json Hardware::to_json() const
{
    return {{"any", any_}, {"displays", displays_}, {"planes", planes_}, {"osds", osds_}};
}

std::string Hardware::to_text() const
{
    if (any_)
        return "hardware: any selector accepted\n";
    char displays[256], planes[256], osds[256];
    list_text(displays_, displays, sizeof displays);
    list_text(planes_, planes, sizeof planes);
    list_text(osds_, osds, sizeof osds);
    return std::string("hardware: displays ") + displays + "; planes " + planes + "; osds " + osds + "\n";
}

} // namespace dispmw::sim
