// SPDX-License-Identifier: MIT
#include "sim/screen/colour.h"

#include <cmath>
#include <cstdint>
#include <numbers>

namespace dispmw::sim::screen {
namespace {

// BT.709 luma weights.
constexpr double kKr = 0.2126;
constexpr double kKb = 0.0722;
// Derived, so that the three weights add up to 1 (this one is 0.7152): white then has luma 255,
// and greys have no chroma.
constexpr double kKg = 1.0 - kKr - kKb;

// Rounded to the nearest code value and clamped; NaN is 0.
uint8_t to_byte(double v) noexcept
{
    // Negated because every comparison with NaN is false: v <= 0.0 would let NaN through to
    // lround.
    if (!(v > 0.0))
        return 0;
    if (v >= 255.0)
        return 255;
    return static_cast<uint8_t>(std::lround(v));
}

using Matrix = double[3][3];

// out must not be a or b, since it is written while both are still being read.
void multiply(const Matrix &a, const Matrix &b, Matrix &out) noexcept
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
}

// Full-range RGB to Y'CbCr (Cb, Cr centred on 0) and back.
constexpr Matrix kToYcc = {
    {kKr, kKg, kKb},
    {-kKr / (2 * (1 - kKb)), -kKg / (2 * (1 - kKb)), 0.5},
    {0.5, -kKg / (2 * (1 - kKr)), -kKb / (2 * (1 - kKr))},
};
constexpr Matrix kToRgb = {
    {1, 0, 2 * (1 - kKr)},
    {1, -2 * (1 - kKb) * kKb / kKg, -2 * (1 - kKr) * kKr / kKg},
    {1, 2 * (1 - kKb), 0},
};

// The map of luma gain and offset, chroma rotation and gain, in RGB.
Adjustment in_rgb(double luma_gain, double luma_offset, double degrees, double chroma_gain) noexcept
{
    const double radians = degrees * std::numbers::pi / 180.0;
    const double c = std::cos(radians) * chroma_gain;
    const double s = std::sin(radians) * chroma_gain;
    // The first row and column touch only luma; the lower right block rotates (Cb, Cr) and scales
    // it.
    const Matrix ycc = {{luma_gain, 0, 0}, {0, c, -s}, {0, s, c}};
    Matrix half;
    // Products apply from right to left: to Y'CbCr, adjust, then back to RGB.
    multiply(ycc, kToYcc, half);
    Adjustment out;
    multiply(kToRgb, half, out.matrix);
    // The offset is on luma alone, which every channel takes at weight 1.
    for (double &o : out.offset)
        o = luma_offset;
    return out;
}

double luma_gain(const Luma &luma) noexcept
{
    // A contrast of 0 leaves luma alone, and 64 gives a gain of 1.5.
    return (128.0 + luma.contrast) / 128.0;
}

} // namespace

Rgba ycbcr709_to_rgb(uint8_t y, uint8_t cb, uint8_t cr) noexcept
{
    // Limited range: luma 16..235, chroma 16..240 around 128.
    const double ly = (y - 16) * (255.0 / 219.0);
    const double lcb = (cb - 128) * (255.0 / 224.0);
    const double lcr = (cr - 128) * (255.0 / 224.0);
    // The matrix entries left out are the zero ones: red takes no Cb and blue no Cr. Luma 16 gives
    // 0 and 235 gives 255; codes outside that range are clamped by to_byte.
    return Rgba{to_byte(ly + kToRgb[0][2] * lcr), to_byte(ly + kToRgb[1][1] * lcb + kToRgb[1][2] * lcr),
                to_byte(ly + kToRgb[2][1] * lcb), 255};
}

Rgba background_colour(const Scene &scene) noexcept
{
    return ycbcr709_to_rgb(scene.background[0], scene.background[1], scene.background[2]);
}

Rgba Adjustment::apply(Rgba in) const noexcept
{
    const double v[3] = {double(in.r), double(in.g), double(in.b)};
    uint8_t out[3];
    for (int i = 0; i < 3; ++i)
        out[i] = to_byte(matrix[i][0] * v[0] + matrix[i][1] * v[1] + matrix[i][2] * v[2] + offset[i]);
    return Rgba{out[0], out[1], out[2], in.a};
}

Adjustment video_adjustment(const Picture &picture, const Luma &luma) noexcept
{
    if (picture.pq_disabled)
        return Adjustment{};
    // (Y * plane gain + plane offset) * display gain + display offset.
    const double display_gain = picture.contrast / 128.0;
    const double gain = luma_gain(luma) * display_gain;
    // The plane's offset passes through the display gain too. With plane contrast 0 and brightness
    // 10, and display contrast 192 and brightness 138, the gain is 1.5 and the offset 10 * 1.5 +
    // 10 = 25.
    const double offset = luma.brightness * display_gain + (picture.brightness - 128);
    // The remainder keeps its sign, so 390 becomes 30 and -30 stays, each the same rotation as
    // before.
    const double degrees = static_cast<double>(static_cast<int32_t>(picture.hue) % 360);
    double saturation = picture.saturation;
    // Has to precede the clamp: fmax(NaN, 0.0) is 0.0, which would turn the picture grey.
    if (std::isnan(saturation))
        saturation = 1.0;
    saturation = std::fmin(std::fmax(saturation, 0.0), 16.0);
    return in_rgb(gain, offset, degrees, saturation);
}

Adjustment osd_adjustment(const Picture &picture, const Luma &luma) noexcept
{
    // Disabling the picture processing drops the plane's own luma settings as well.
    if (picture.pq_disabled)
        return Adjustment{};
    return in_rgb(luma_gain(luma), luma.brightness, 0.0, 1.0);
}

} // namespace dispmw::sim::screen
