// SPDX-License-Identifier: MIT
// The command catalogue on any message: decoding and every formatter must
// stay within the message and the output buffer, and the JSON they write
// must parse whenever it was not cut short.
//
// Input: one byte choosing the service (a driver service or any other
// number), one byte of output room, then the message; the reply is the
// message itself, so queries show reply fields too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"

namespace {

using namespace dispmw::catalogue;

constexpr uint32_t kServices[] = {7, 9, 12, 14};

void check_json(std::span<const char> out, std::size_t len)
{
    const std::string_view text(out.data(), len);
    if (len < 3 || text.substr(len - 3) == "...")
        return;
    if (!nlohmann::json::accept(text))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const uint32_t service = data[0] < 4 * 60 ? kServices[data[0] % 4] : data[0];
    // A room of 1 to 256 bytes, or the full trace room.
    const std::size_t room = data[1] == 0 ? kLineRoom : data[1];
    // The message in a buffer of its own size, so ASan sees any read past it.
    std::vector<uint8_t> message(data + 2, data + size);
    std::vector<char> out(room);

    const Decoded d = decode(service, message.data(), message.size());
    if ((d.command == nullptr) == (d.problem == Problem::None))
        std::abort();
    if (d.command != nullptr) {
        if (d.command->length != message.size() || d.command->service != service)
            std::abort();
        for (const Field &f : d.command->fields)
            if (f.offset + f.width > message.size())
                std::abort();
    }

    for (unsigned parts : {kRequest, kReply, kAll}) {
        std::size_t n = format_text(d, parts, out);
        if (n >= room || out[n] != '\0')
            std::abort();
        n = format_json(d, parts, out);
        if (n >= room || out[n] != '\0')
            std::abort();
        check_json(out, n);
    }

    const Call call{1234, service, message, message, static_cast<int32_t>(size) - 40};
    std::size_t n = format_call_text(call, out);
    if (n >= room || out[n] != '\0')
        std::abort();
    n = format_call_json(call, out);
    if (n >= room || out[n] != '\0')
        std::abort();
    check_json(out, n);
    return 0;
}
