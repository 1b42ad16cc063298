// SPDX-License-Identifier: MIT
// A library that breaks the rule "a failed tool READ leaves the caller's
// storage alone", preloaded in front of libdispmw: each tool READ goes on to
// the real export, and when it fails, scribbles on the header
// (SCRIBBLE=header) or on the buffer (SCRIBBLE=buffer), so that the test of
// that rule can be seen to catch it.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using PanelRead = int (*)(uint32_t *, void *, uint32_t);
using PqRead = int (*)(uint32_t *, void *);

void scribble(int result, uint32_t *header, void *buffer)
{
    if (result == 0)
        return;
    const char *what = std::getenv("SCRIBBLE");
    if (what != nullptr && std::strcmp(what, "header") == 0)
        header[1] = 0xbad;
    else if (what != nullptr && std::strcmp(what, "buffer") == 0)
        static_cast<uint8_t *>(buffer)[0] = 0x11;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int MID_DISP_Panel_Tool_READ(uint32_t *header, void *buffer,
                                                                               uint32_t chunk)
{
    const auto next = reinterpret_cast<PanelRead>(::dlsym(RTLD_NEXT, "MID_DISP_Panel_Tool_READ"));
    const int r = next(header, buffer, chunk);
    scribble(r, header, buffer);
    return r;
}

extern "C" __attribute__((visibility("default"))) int MID_DISP_PQ_Tool_READ(uint32_t *header, void *buffer)
{
    const auto next = reinterpret_cast<PqRead>(::dlsym(RTLD_NEXT, "MID_DISP_PQ_Tool_READ"));
    const int r = next(header, buffer);
    scribble(r, header, buffer);
    return r;
}
