// SPDX-License-Identifier: MIT
// The driver of the tracer's test program: a shared library that defines
// IPC_FunctionCall.  The program links it, so a preloaded tracer comes
// before it in the lookup order and finds it as the next definition.
//
// It answers a few queries with known values and fails a few calls, and it
// keeps a count and an order-free digest of every request it is handed: the
// program prints both, so equal figures with and without the tracer show
// that the driver got the same messages.
#include "trace_driver.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "channel/drvipc.h"
#include "wire/codes.h"
#include "wire/picture.h"
#include "wire/single_value.h"
#include "wire/tools.h"
#include "wire/windows.h"

namespace {

using namespace dispmw::wire;

std::atomic<uint32_t> g_calls{0};
std::atomic<uint64_t> g_digest{0};

uint64_t fnv1a(uint32_t service, const uint8_t *bytes, uint32_t length)
{
    uint64_t h = 0xcbf29ce484222325u;
    auto mix = [&h](uint8_t b) { h = (h ^ b) * 0x100000001b3u; };
    for (unsigned i = 0; i < 4; ++i)
        mix(static_cast<uint8_t>(service >> (8 * i)));
    for (uint32_t i = 0; i < length; ++i)
        mix(bytes[i]);
    return h;
}

// Writes a reply field where the record keeps it.
template <typename R, typename T>
void answer(void *msg, T R::*member, const T &value)
{
    R record;
    std::memcpy(&record, msg, sizeof record);
    record.*member = value;
    std::memcpy(msg, &record, sizeof record);
}

int32_t display(void *msg, uint32_t length)
{
    Code code;
    if (length < sizeof code)
        return -1;
    std::memcpy(&code, msg, sizeof code);
    switch (code) {
    case Code::GetSrcWin:
        answer(msg, &SrcWinRecord::win, DispWindow{16, 9, 1280, 720});
        return 0;
    case Code::GetDispWin:
        // A failing driver may leave anything behind; the caller must not see it.
        std::memset(static_cast<uint8_t *>(msg) + offsetof(DispWinRecord, win), 0x5a, sizeof(DispWindow));
        errno = EIO;
        return -1;
    case Code::GetSaturation: {
        uint64_t bits;
        const double saturation = 0.75;
        std::memcpy(&bits, &saturation, sizeof bits);
        answer(msg, &SaturationRecord::saturation, bits);
        return 0;
    }
    case Code::SetSysMode: {
        WordRecord record;
        std::memcpy(&record, msg, sizeof record);
        return record.value == 99 ? 3 : 0; // a failure that is not -1
    }
    case Code::GetSysMode:
        answer(msg, &WordRecord::value, uint32_t{2});
        return 0;
    case Code::Get_Video_Luma:
        answer(msg, &LumaRecord::brightness, static_cast<uint32_t>(-5));
        answer(msg, &LumaRecord::contrast, uint32_t{40});
        return 0;
    case Code::SetSrcWin:
    case Code::SetDispWin:
    case Code::SetSaturation:
        return 0;
    default:
        errno = ENODEV;
        return -1; // a command this driver does not have
    }
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t IPC_FunctionCall(uint32_t dService, void *pMsg, uint32_t dLength)
{
    auto *bytes = static_cast<uint8_t *>(pMsg);
    g_calls.fetch_add(1, std::memory_order_relaxed);
    g_digest.fetch_add(fnv1a(dService, bytes, dLength), std::memory_order_relaxed);

    switch (dService) {
    case IPC_SVC_DISP:
        return display(pMsg, dLength);
    case IPC_SVC_PQ:
        if (dLength != kPqEntryLength)
            return -1;
        // A read-case answer: every byte new, the read-case byte zero.
        for (uint32_t i = 0; i < dLength; ++i)
            bytes[i] = static_cast<uint8_t>(0xff - i);
        bytes[kPqEntryReadCaseByte] = 0;
        return 0;
    case IPC_SVC_SDEBUG:
        for (uint32_t i = 0; i < dLength; ++i)
            bytes[i] = static_cast<uint8_t>(bytes[i] + 0x10);
        return 5; // the debug channel's success is any result of 0 or more
    default:
        errno = ENODEV;
        return -1;
    }
}

__attribute__((visibility("default"))) uint32_t trace_driver_calls(void)
{
    return g_calls.load();
}

__attribute__((visibility("default"))) uint64_t trace_driver_digest(void)
{
    return g_digest.load();
}

} // extern "C"
