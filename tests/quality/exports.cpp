// SPDX-License-Identifier: MIT
#include "exports.h"

#include <cstring>

#include "dispmw.h"

namespace dispmw::quality {

// Puts the caller's storage into a known state before a row's call. Inputs are filled with the
// tag, outputs with a separate byte, so an output the call leaves unwritten can be told from one
// holding a reply. The concurrency test passes tag ^ 0x33: tag 0x11 gives outputs of 0x22, while
// its driver answers ~0x11 = 0xee. The padding around an output shows stray writes in the same
// way.
void Caller::prepare(uint8_t new_tag, uint8_t out_fill, uint32_t tool_length)
{
    tag = new_tag;
    std::memset(out, out_fill, sizeof out);
    std::memset(in, tag, sizeof in);
    // Repeats the tag in all four bytes: 0x11 becomes 0x11111111. Words 0 and 3 of the header must
    // hold this value, because the concurrency test's transport compares both to decide whether a
    // chunk belongs to the calling thread.
    const uint32_t word = tag * 0x01010101u;
    header[0] = word;
    // Both length words get the same value, so one header serves the PQ and the panel rows alike.
    // They are the only header words that do not carry the tag.
    header[1] = tool_length; // the PQ tool's length word
    header[2] = tool_length; // the panel tool's length word
    header[3] = word;
    std::memset(payload, tag, sizeof payload);
    std::memset(pq_entry, tag, sizeof pq_entry);
    std::memset(debug, tag, sizeof debug);
}

namespace {

// Argument values: every byte is the tag.
uint8_t b(const Caller &c)
{
    return c.tag;
}
// The product of the largest tag, 0xff * 0x0101 = 0xffff, still fits, so the cast drops no bits.
uint16_t w(const Caller &c)
{
    return static_cast<uint16_t>(c.tag * 0x0101u);
}
uint32_t d(const Caller &c)
{
    // The unsigned constant matters: tag 0x88 gives 0x88888888, which a signed int product could
    // not hold.
    return c.tag * 0x01010101u;
}
// All four fields are equal, so a window row shows whose data was sent but not whether two fields
// were swapped. Tags from 0x80 up give negative fields with the same bit pattern.
DispWindow win(const Caller &c)
{
    const auto v = static_cast<int32_t>(d(c));
    return {v, v, v, v};
}
// Sets the bytes of the double rather than its numeric value, so its image in a record is eight
// tag bytes in either byte order, and the check for foreign bytes works on it as on integers.
double dbl(const Caller &c)
{
    double v;
    std::memset(&v, c.tag, sizeof v);
    return v;
}
// Views the start of the input buffer as the structure, so its reserved fields carry the tag as
// well. The buffer has to be at least as large as VideoFca, and prepare() must have run first.
const VideoFca *fca(const Caller &c)
{
    return reinterpret_cast<const VideoFca *>(c.in);
}

// Outputs, packed into Caller::out from the widest down, so that no gap
// lies between them.
template <typename T>
T *out(Caller &c, std::size_t offset)
{
    // The offset counts bytes, not elements of T: out<DispWindow>(c, 4) starts at byte 4, right
    // behind a 32-bit output at 0. It must suit the alignment of T, which is why
    // MID_DISP_GetDispAspect has its word at 0 and its two bytes at 4 and 5.
    return reinterpret_cast<T *>(c.out + offset);
}
uint8_t *o8(Caller &c, std::size_t offset = 0)
{
    return out<uint8_t>(c, offset);
}
uint16_t *o16(Caller &c, std::size_t offset = 0)
{
    return out<uint16_t>(c, offset);
}
uint32_t *o32(Caller &c, std::size_t offset = 0)
{
    return out<uint32_t>(c, offset);
}

// Used with length 0 by the rows on Channel::Local.
constexpr uint32_t kNone = 0;
// Shared by the PQ tool rows and MID_PQ_Entry. Only the message length tells them apart: 4 for a
// tool message, kPqEntryBytes for the entry.
constexpr uint32_t kPq = 7;
constexpr uint32_t kDisp = 9;
constexpr uint32_t kPanel = 12;
constexpr uint32_t kSdebug = 14;

// A row: the name is the function's own, so the two cannot drift apart.
// clang-format off
#define ROW(fn, channel, service, length, width, ...) \
    Export{#fn, Channel::channel, service, length, width, []([[maybe_unused]] Caller &c) -> int { return fn(__VA_ARGS__); }}
// The arguments are expanded inside the row's lambda, so the c in b(c) or o32(c) is that lambda's
// parameter and is evaluated at each call. Length is the message size in bytes; width is the
// number of bytes the function stores in Caller::out, such as 4 + 1 + 1 = 6 for
// MID_DISP_GetDispAspect. Display rows on another channel have to use ROW directly.
#define DISP(fn, length, width, ...) ROW(fn, Display, kDisp, length, width, __VA_ARGS__)
// clang-format on

const Export kExports[] = {
    // Single-value commands.
    DISP(MID_DISP_SetBgColor, 8, 0, b(c), b(c), b(c)),
    DISP(MID_DISP_SetBleEnable, 8, 0, b(c)),
    DISP(MID_DISP_SetSrcPlaneEnableEx, 8, 0, b(c), b(c)),
    DISP(MID_DISP_SetSrcPlaneEnable, 8, 0, b(c)),
    DISP(MID_DISP_GetSrcPlaneEnableEx, 8, 1, b(c), o8(c)),
    DISP(MID_DISP_GetSrcPlaneEnable, 8, 1, o8(c)),
    DISP(MID_DISP_SetDacOutputPath, 8, 0, d(c)),
    DISP(MID_DISP_SetMaskSel, 8, 0, b(c), b(c)),
    DISP(MID_DISP_SetForceDispMode, 8, 0, d(c)),
    DISP(MID_DISP_SetVpp2BackgroundLayer, 8, 0, d(c)),
    DISP(MID_DISP_GetVpp2BackgroundLayer, 8, 1, o8(c)),
    DISP(MID_DISP_SetG2dBackgroundLayer, 8, 0, d(c)),
    DISP(MID_DISP_GetG2dBackgroundLayer, 8, 1, o8(c)),
    DISP(MID_DISP_SetDispDisableDirectly, 8, 0, d(c)),
    DISP(MID_DISP_GetSysMode, 8, 4, o32(c)),
    DISP(MID_DISP_SetSysMode, 8, 0, d(c)),
    DISP(MID_DISP_SetOverscanMode, 8, 0, d(c)),
    DISP(MID_DISP_GetOverscanMode, 8, 4, o32(c)),
    DISP(MID_DISP_Scene_Select, 8, 0, d(c)),
    DISP(MID_DISP_Black_Panel, 8, 0, d(c)),
    DISP(MID_DISP_Gamma_Change, 8, 0, d(c)),
    DISP(MID_DISP_Set_VppBlackScreenAfterClose, 8, 0, d(c)),
    DISP(MID_DISP_SetSupFrontPanelLayerON, 4, 0),
    DISP(MID_DISP_SetSupFrontPanelLayerOFF, 4, 0),
    DISP(MID_DISP_PQ_Disable, 4, 0),
    DISP(MID_DISP_Set_HomeUIEnable, 8, 0, d(c)),
    DISP(MID_DISP_Set_ClosedCaptionEnable, 8, 0, d(c)),
    DISP(MID_DISP_Get_ClosedCaptionEnable, 8, 4, o32(c)),
    ROW(MID_DISP_Set_CVBS_DAC_Switch, DisplaySilent, kDisp, 8, 0, d(c)),
    ROW(MID_DISP_Set_System_NP_Format, DisplaySilent, kDisp, 8, 0, d(c)),
    DISP(MID_TVD_SetContrast, 8, 0, b(c)),
    DISP(MID_TVD_SetBrightness, 8, 0, b(c)),
    DISP(MID_TVD_SetSaturation, 8, 0, b(c)),
    DISP(MID_TVD_SetHue, 8, 0, b(c)),
    DISP(MID_DISP_SetSharpness, 8, 0, b(c)),
    // The one function without a result: its row answers 0.
    Export{"MID_DISP_GetVersion", Channel::Local, kNone, 0, 4,
           [](Caller &c) -> int {
               // Written out by hand because ROW returns the function's result, and a void call
               // cannot be returned as an int.
               MID_DISP_GetVersion(o32(c));
               return 0;
           }},
    ROW(MID_DISP_GetDeintEnable, Local, kNone, 0, 1, o8(c)),

    // Source and display windows.
    DISP(MID_DISP_SetSrcWin, 24, 0, b(c), win(c)),
    DISP(MID_DISP_GetSrcWin, 24, 16, b(c), out<DispWindow>(c, 0)),
    DISP(MID_DISP_SetDispWin, 28, 0, b(c), d(c), win(c)),
    DISP(MID_DISP_GetDispWin, 28, 16, b(c), d(c), out<DispWindow>(c, 0)),
    DISP(MID_DISP_SetSrcWin_and_SetDispWin, 44, 0, b(c), win(c), d(c), win(c)),
    DISP(MID_DISP_SetExtScanInfo, 16, 0, b(c), d(c), c.in),
    DISP(MID_DISP_GetExtScanInfo, 16, 4, b(c), o8(c)),
    DISP(MID_DISP_SetDmixPlane, 24, 0, d(c), win(c)),
    DISP(MID_DISP_GetDmixPlane, 24, 20, o32(c, 0), out<DispWindow>(c, 4)),

    // Aspect, span and source information.
    DISP(MID_DISP_SetDispSpanMode, 12, 0, d(c), d(c)),
    DISP(MID_DISP_GetDispSpanMode, 12, 4, d(c), o32(c)),
    DISP(MID_DISP_GetSrcAfd, 20, 1, o8(c)),
    DISP(MID_DISP_SetDispAspect, 12, 0, b(c), b(c), d(c)),
    DISP(MID_DISP_GetDispAspect, 12, 6, o8(c, 4), o8(c, 5), o32(c, 0)),
    DISP(MID_DISP_GetCodecSize, 16, 8, d(c), o32(c, 0), o32(c, 4)),
    DISP(MID_DISP_GetSrcMemInfoEx, 16, 6, d(c), o16(c, 0), o16(c, 2), o16(c, 4)),
    DISP(MID_DISP_GetSrcMemInfo, 16, 6, o16(c, 0), o16(c, 2), o16(c, 4)),
    DISP(MID_DISP_SetDispFrmRate, 12, 0, d(c), d(c)),
    DISP(MID_DISP_GetDispFrmRate, 12, 4, o32(c), d(c)),
    DISP(MID_DISP_GetATGFormat, 8, 4, o32(c)),
    DISP(MID_DISP_GetDTGFormat, 12, 8, o32(c, 0), o32(c, 4)),

    // Scaling, routing and display modes.
    DISP(MID_DISP_EnableOsdScaling, 20, 0, d(c), d(c), w(c), w(c), w(c), w(c)),
    DISP(MID_DISP_DisableOsdScaling, 8, 0, d(c)),
    DISP(MID_DISP_UpdateScaling, 12, 0, d(c), d(c)),
    DISP(MID_DISP_SetDispEnableEx, 12, 0, d(c), b(c)),
    DISP(MID_DISP_GetDispEnableEx, 12, 1, d(c), o8(c)),
    DISP(MID_DISP_DirectFlipBufferEx, 20, 0, d(c), d(c), d(c), c.in),
    DISP(MID_DISP_GetActivePlane, 12, 4, d(c), o32(c)),
    DISP(MID_DISP_SetVideoSrcToDisp, 12, 0, d(c), d(c)),
    DISP(MID_DISP_SetVideoSrcToDispWithRatio, 16, 0, d(c), d(c), d(c)),
    DISP(MID_DISP_GetVideoSrcToDisp, 12, 4, o32(c), d(c)),
    DISP(MID_DISP_Dump_Vpp_Buf, 12, 0, d(c), d(c)),
    DISP(MID_DISP_Set_DisplayModeBgc, 20, 0, d(c), d(c), d(c), d(c)),
    DISP(MID_DISP_Get_DisplayModeBgc, 20, 12, d(c), o32(c, 0), o32(c, 4), o32(c, 8)),
    DISP(MID_DISP_Set_DisplayMode, 12, 0, d(c), d(c)),
    DISP(MID_DISP_Get_DisplayMode, 12, 4, d(c), o32(c)),
    DISP(MID_DISP_Set_DispOutputRatio, 16, 0, d(c), d(c), d(c)),
    DISP(MID_DISP_Get_DispOutputRatio, 16, 4, d(c), o32(c), d(c)),

    // Colour and luma adjustments.
    DISP(MID_DISP_SetHue, 12, 0, d(c), d(c)),
    DISP(MID_DISP_GetHue, 12, 4, o32(c), d(c)),
    DISP(MID_DISP_SetSaturation, 24, 0, dbl(c), d(c)),
    DISP(MID_DISP_GetSaturation, 24, 8, out<double>(c, 0), d(c)),
    DISP(MID_DISP_SetContrast, 12, 0, b(c), d(c)),
    DISP(MID_DISP_GetContrast, 12, 1, o8(c), d(c)),
    DISP(MID_DISP_SetBrightness, 12, 0, b(c), d(c)),
    DISP(MID_DISP_GetBrightness, 12, 1, o8(c), d(c)),
    DISP(MID_DISP_Set_Video_Luma, 16, 0, d(c), d(c), d(c)),
    DISP(MID_DISP_Get_Video_Luma, 16, 8, d(c), o32(c, 0), o32(c, 4)),
    DISP(MID_DISP_Set_Osd_Luma, 16, 0, d(c), d(c), d(c)),
    DISP(MID_DISP_Get_Osd_Luma, 16, 8, d(c), o32(c, 0), o32(c, 4)),
    DISP(MID_DISP_Set_Video_FCA, 20, 0, d(c), fca(c)),
    DISP(MID_DISP_Get_Video_FCA, 20, 10, d(c), out<VideoFca>(c, 0)),

    // Shared-memory tool transfers: the message is the chunk's 4-byte word.
    ROW(MID_DISP_Panel_Tool_WRITE, ToolWrite, kPanel, 4, 0, c.header, c.payload, c.chunk_size),
    ROW(MID_DISP_Panel_Tool_READ, ToolRead, kPanel, 4, 0, c.header, c.payload, c.chunk_size),
    ROW(MID_DISP_PQ_Tool_WRITE, ToolWrite, kPq, 4, 0, c.header, c.payload),
    ROW(MID_DISP_PQ_Tool_READ, ToolRead, kPq, 4, 0, c.header, c.payload),

    // PQ entry and debug commands.
    ROW(MID_PQ_Entry, PqEntry, kPq, kPqEntryBytes, 0, c.pq_entry),
    ROW(MID_DISP_SDBG_CMD_READ, Debug, kSdebug, kDebugBytes, 0, c.debug),
    ROW(MID_DISP_SDBG_CMD_WRITE, Debug, kSdebug, kDebugBytes, 0, c.debug),
};

#undef DISP
#undef ROW

} // namespace

// The view refers to a constant array with static storage, so it stays valid for the whole run and
// threads can read it without a lock. The row order is the same at each call, which lets the
// concurrency test match its recorded observations to rows by index.
std::span<const Export> exports()
{
    return kExports;
}

// Tells whether a transport result counts as a failure on a channel. The rules differ for positive
// values: 5 fails a Display row but not a Debug or tool row, while -1 fails both.
bool transport_fails(Channel channel, int32_t result)
{
    switch (channel) {
    // The transport's result has no bearing on these rows, so even -1 is no failure here.
    case Channel::Local:
        return false;
    case Channel::Display:
    case Channel::DisplaySilent:
    case Channel::PqEntry:
        return result != 0;
    case Channel::Debug:
    case Channel::ToolWrite:
    case Channel::ToolRead:
        return result < 0;
    }
    // Reached only by a value that matches no case above; it counts as failing whatever the
    // result.
    return true;
}

} // namespace dispmw::quality
