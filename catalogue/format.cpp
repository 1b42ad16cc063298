// SPDX-License-Identifier: MIT
// Showing decoded messages and calls as text lines and JSON, into caller
// storage, without allocating.
#include "catalogue/catalogue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace dispmw::catalogue {
namespace {

// How a copied name is escaped: a trace line is one line of printable ASCII,
// whatever it shows.
enum class Style : uint8_t {
    Text, // \xNN
    Json, // \u00NN, and \" and \\ as well
};

// Appends to a fixed buffer; what does not fit is dropped and the text ends
// in "..." instead.
class Writer {
public:
    explicit Writer(std::span<char> out) noexcept : out_(out) {}

    // A name or a word the line shows (not its own punctuation): control
    // characters and non-ASCII bytes never go out raw, so nothing a line
    // shows can end it early or reach a terminal.  Every byte a message
    // carries is shown in hex or as a number; the names come from the
    // catalogue, and are escaped all the same.
    void name(std::string_view s, Style style) noexcept
    {
        static constexpr char kDigits[] = "0123456789abcdef";
        for (const char c : s) {
            const auto b = static_cast<unsigned char>(c);
            const bool plain = b >= 0x20 && b < 0x7f && (style == Style::Text || (c != '"' && c != '\\'));
            if (plain) {
                put(c);
            } else if (style == Style::Json && (c == '"' || c == '\\')) {
                put('\\');
                put(c);
            } else {
                put(style == Style::Json ? "\\u00" : "\\x");
                put(kDigits[b >> 4]);
                put(kDigits[b & 15]);
            }
        }
    }

    void put(std::string_view s) noexcept
    {
        for (char c : s)
            put(c);
    }

    void put(char c) noexcept
    {
        if (len_ + 1 < out_.size())
            out_[len_++] = c;
        else
            cut_ = true;
    }

    template <typename T>
    void number(T v, int base = 10) noexcept
    {
        char digits[32];
        const auto r = std::to_chars(digits, digits + sizeof digits, v, base);
        put(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
    }

    void real(double v) noexcept
    {
        char digits[40];
        const auto r = std::to_chars(digits, digits + sizeof digits, v);
        if (r.ec == std::errc{})
            put(std::string_view(digits, static_cast<std::size_t>(r.ptr - digits)));
    }

    void hex_bytes(std::span<const uint8_t> bytes) noexcept
    {
        static constexpr char kDigits[] = "0123456789abcdef";
        for (uint8_t b : bytes) {
            put(kDigits[b >> 4]);
            put(kDigits[b & 15]);
        }
    }

    std::size_t finish() noexcept
    {
        if (out_.empty())
            return 0;
        if (cut_) {
            // The last characters that fitted make way for "...".
            const std::size_t dots = std::min<std::size_t>(3, len_);
            len_ -= dots;
            for (std::size_t i = 0; i < dots; ++i)
                out_[len_++] = '.';
        }
        out_[len_] = '\0';
        return len_;
    }

private:
    std::span<char> out_;
    std::size_t len_ = 0;
    bool cut_ = false;
};

bool shown(const Field &f, unsigned parts) noexcept
{
    switch (f.kind) {
    case Kind::Key:
    case Kind::Value:
        return (parts & kRequest) != 0;
    case Kind::Reply:
        return (parts & kReply) != 0;
    case Kind::Filler:
        return false;
    }
    return false;
}

// A window's four fields, "(x,y,w,h)" in text and "[x,y,w,h]" in JSON.
void window(Writer &w, const DispWindow &win, char open, char close) noexcept
{
    w.put(open);
    w.number(win.dStartX);
    w.put(',');
    w.number(win.dStartY);
    w.put(',');
    w.number(win.dResW);
    w.put(',');
    w.number(win.dResH);
    w.put(close);
}

// Long byte blocks show their first bytes in a text line; JSON has them all.
constexpr std::size_t kTextBytes = 16;

void text_value(Writer &w, const Field &f, std::span<const uint8_t> bytes) noexcept
{
    switch (f.show) {
    case Show::Hex:
        w.put("0x");
        w.number(unsigned_value(f, bytes), 16);
        break;
    case Show::Decimal:
        w.number(unsigned_value(f, bytes));
        break;
    case Show::Signed:
        w.number(signed_value(f, bytes));
        break;
    case Show::Double:
        w.real(double_value(f, bytes));
        break;
    case Show::Window:
        window(w, window_value(f, bytes), '(', ')');
        break;
    case Show::Bytes: {
        const auto block = bytes.subspan(f.offset, f.width);
        if (block.size() <= 2 * kTextBytes) {
            w.hex_bytes(block);
        } else {
            w.hex_bytes(block.first(kTextBytes));
            w.put("..(");
            w.number(block.size());
            w.put(" bytes)");
        }
        break;
    }
    }
}

void json_value(Writer &w, const Field &f, std::span<const uint8_t> bytes) noexcept
{
    switch (f.show) {
    case Show::Hex:
    case Show::Decimal:
        w.number(unsigned_value(f, bytes));
        break;
    case Show::Signed:
        w.number(signed_value(f, bytes));
        break;
    case Show::Double: {
        const double v = double_value(f, bytes);
        if (std::isfinite(v))
            w.real(v);
        else
            w.put("null"); // JSON has no NaN or infinity
        break;
    }
    case Show::Window:
        window(w, window_value(f, bytes), '[', ']');
        break;
    case Show::Bytes:
        w.put('"');
        w.hex_bytes(bytes.subspan(f.offset, f.width));
        w.put('"');
        break;
    }
}

void text_fields(Writer &w, const Command &c, std::span<const uint8_t> bytes, unsigned parts) noexcept
{
    for (const Field &f : c.fields) {
        if (!shown(f, parts))
            continue;
        w.put(' ');
        w.name(f.name, Style::Text);
        w.put('=');
        text_value(w, f, bytes);
    }
}

void json_fields(Writer &w, const Command &c, std::span<const uint8_t> bytes, unsigned parts) noexcept
{
    w.put('{');
    bool first = true;
    for (const Field &f : c.fields) {
        if (!shown(f, parts))
            continue;
        if (!first)
            w.put(',');
        first = false;
        w.put('"');
        w.name(f.name, Style::Json);
        w.put("\":");
        json_value(w, f, bytes);
    }
    w.put('}');
}

void text_service(Writer &w, uint32_t service) noexcept
{
    const std::string_view name = service_name(service);
    if (name.empty()) {
        w.put("SVC");
        w.number(service);
    } else {
        w.name(name, Style::Text);
    }
}

void json_service(Writer &w, uint32_t service) noexcept
{
    const std::string_view name = service_name(service);
    if (name.empty()) {
        w.number(service);
    } else {
        w.put('"');
        w.name(name, Style::Json);
        w.put('"');
    }
}

// An unknown message: what it carries and why it is not known.
void text_unknown(Writer &w, const Decoded &d) noexcept
{
    w.put("unknown");
    if (d.code != kNoCode) {
        w.put(" code=");
        w.number(d.code);
    }
    w.put(" length=");
    w.number(d.bytes.size());
    w.put(" problem=\"");
    w.name(describe(d.problem), Style::Text);
    w.put('"');
    if (d.expected != nullptr) {
        w.put(" expected=");
        w.number(d.expected->length);
    }
    w.put(" bytes=");
    w.hex_bytes(d.bytes.first(std::min<std::size_t>(d.bytes.size(), 4 * kTextBytes)));
    if (d.bytes.size() > 4 * kTextBytes)
        w.put("..");
}

void json_unknown(Writer &w, const Decoded &d) noexcept
{
    w.put("\"command\":null,\"problem\":\"");
    w.name(describe(d.problem), Style::Json);
    w.put('"');
    if (d.code != kNoCode) {
        w.put(",\"code\":");
        w.number(d.code);
    }
    if (d.expected != nullptr) {
        w.put(",\"expected\":");
        w.number(d.expected->length);
    }
    w.put(",\"length\":");
    w.number(d.bytes.size());
    w.put(",\"bytes\":\"");
    w.hex_bytes(d.bytes);
    w.put('"');
}

} // namespace

std::size_t format_text(const Decoded &d, unsigned parts, std::span<char> out) noexcept
{
    Writer w(out);
    if (d.command == nullptr) {
        text_unknown(w, d);
    } else {
        w.name(d.command->name, Style::Text);
        text_fields(w, *d.command, d.bytes, parts);
    }
    return w.finish();
}

std::size_t format_json(const Decoded &d, unsigned parts, std::span<char> out) noexcept
{
    Writer w(out);
    w.put("{\"service\":");
    json_service(w, d.service);
    w.put(',');
    if (d.command == nullptr) {
        json_unknown(w, d);
    } else {
        w.put("\"command\":\"");
        w.name(d.command->name, Style::Json);
        w.put("\",\"fields\":");
        json_fields(w, *d.command, d.bytes, parts);
    }
    w.put('}');
    return w.finish();
}

std::string to_text(const Decoded &d, unsigned parts)
{
    std::string line(kLineRoom, '\0');
    line.resize(format_text(d, parts, line));
    return line;
}

nlohmann::json to_json(const Decoded &d, unsigned parts)
{
    std::string text(kLineRoom, '\0');
    text.resize(format_json(d, parts, text));
    return nlohmann::json::parse(text, nullptr, false);
}

std::size_t format_call_text(const Call &call, std::span<char> out) noexcept
{
    Writer w(out);
    if (call.pid >= 0) {
        w.put('[');
        w.number(call.pid);
        w.put("] ");
    }
    text_service(w, call.service);
    w.put(' ');
    const Decoded request = decode(call.service, call.request.data(), call.request.size());
    if (request.command == nullptr) {
        text_unknown(w, request);
    } else {
        w.name(request.command->name, Style::Text);
        text_fields(w, *request.command, request.bytes, kRequest);
    }
    w.put(" -> ");
    w.number(call.result);
    if (request.command != nullptr && request.command->succeeded(call.result) &&
        call.reply.size() == request.bytes.size())
        text_fields(w, *request.command, call.reply, kReply);
    return w.finish();
}

std::size_t format_call_json(const Call &call, std::span<char> out) noexcept
{
    Writer w(out);
    w.put('{');
    if (call.pid >= 0) {
        w.put("\"pid\":");
        w.number(call.pid);
        w.put(',');
    }
    w.put("\"service\":");
    json_service(w, call.service);
    w.put(',');
    const Decoded request = decode(call.service, call.request.data(), call.request.size());
    if (request.command == nullptr) {
        json_unknown(w, request);
    } else {
        w.put("\"command\":\"");
        w.name(request.command->name, Style::Json);
        w.put("\",\"request\":");
        json_fields(w, *request.command, request.bytes, kRequest);
    }
    w.put(",\"result\":");
    w.number(call.result);
    if (request.command != nullptr && request.command->succeeded(call.result) &&
        call.reply.size() == request.bytes.size() && request.command->query()) {
        w.put(",\"reply\":");
        json_fields(w, *request.command, call.reply, kReply);
    }
    w.put('}');
    return w.finish();
}

} // namespace dispmw::catalogue
