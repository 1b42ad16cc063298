// SPDX-License-Identifier: MIT
// Telling which command a message is, and reading its fields.
#include "catalogue/catalogue.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "wire/services.h"

namespace dispmw::catalogue {

bool Command::query() const noexcept
{
    for (const Field &f : fields)
        if (f.kind == Kind::Reply)
            return true;
    return false;
}

const Field *Command::field(std::string_view field_name) const noexcept
{
    for (const Field &f : fields)
        if (f.name == field_name)
            return &f;
    return nullptr;
}

bool Command::succeeded(int32_t result) const noexcept
{
    const bool strict = service == IPC_SVC_DISP || name == "PQ_Entry";
    return strict ? result == 0 : result >= 0;
}

std::string_view service_name(uint32_t service) noexcept
{
    switch (service) {
    case IPC_SVC_PQ:
        return "PQ";
    case IPC_SVC_DISP:
        return "DISP";
    case IPC_SVC_PANEL_TOOL:
        return "PANEL_TOOL";
    case IPC_SVC_SDEBUG:
        return "SDEBUG";
    default:
        return "";
    }
}

uint32_t service_number(std::string_view name) noexcept
{
    for (uint32_t s : {IPC_SVC_PQ, IPC_SVC_DISP, IPC_SVC_PANEL_TOOL, IPC_SVC_SDEBUG})
        if (service_name(s) == name)
            return s;
    return 0;
}

std::string_view describe(Problem problem) noexcept
{
    switch (problem) {
    case Problem::None:
        return "";
    case Problem::UnknownService:
        return "unknown service";
    case Problem::NoCode:
        return "shorter than a command code";
    case Problem::UnknownCode:
        return "unknown code";
    case Problem::WrongLength:
        return "wrong length";
    }
    return "unknown";
}

Decoded decode(uint32_t service, const void *message, std::size_t length) noexcept
{
    Decoded d;
    d.service = service;
    if (message != nullptr)
        d.bytes = std::span(static_cast<const uint8_t *>(message), length);

    if (service == IPC_SVC_DISP) {
        if (d.bytes.size() < sizeof(uint32_t)) {
            d.problem = Problem::NoCode;
            return d;
        }
        std::memcpy(&d.code, d.bytes.data(), sizeof d.code);
        const Command *c = find_code(d.code);
        if (c == nullptr)
            d.problem = Problem::UnknownCode;
        else if (c->length != d.bytes.size()) {
            d.problem = Problem::WrongLength;
            d.expected = c;
        } else
            d.command = c;
        return d;
    }

    // Off the display service, the service and the length tell the message.
    bool service_known = false;
    for (const Command &c : commands()) {
        if (c.service != service || c.code != kNoCode)
            continue;
        service_known = true;
        if (c.length == d.bytes.size()) {
            d.command = &c;
            return d;
        }
        if (d.expected == nullptr)
            d.expected = &c;
    }
    d.problem = service_known ? Problem::WrongLength : Problem::UnknownService;
    return d;
}

uint64_t unsigned_value(const Field &field, std::span<const uint8_t> bytes) noexcept
{
    uint64_t v = 0;
    if (field.width <= sizeof v && field.offset + field.width <= bytes.size())
        std::memcpy(&v, bytes.data() + field.offset, field.width); // little-endian, as the wire is
    return v;
}

int64_t signed_value(const Field &field, std::span<const uint8_t> bytes) noexcept
{
    const uint64_t v = unsigned_value(field, bytes);
    if (field.width == 0 || field.width >= 8)
        return static_cast<int64_t>(v);
    const unsigned shift = 64u - 8u * field.width;
    return static_cast<int64_t>(v << shift) >> shift;
}

double double_value(const Field &field, std::span<const uint8_t> bytes) noexcept
{
    return std::bit_cast<double>(unsigned_value(field, bytes));
}

DispWindow window_value(const Field &field, std::span<const uint8_t> bytes) noexcept
{
    DispWindow w{};
    if (field.width == sizeof w && field.offset + field.width <= bytes.size())
        std::memcpy(&w, bytes.data() + field.offset, sizeof w);
    return w;
}

} // namespace dispmw::catalogue
