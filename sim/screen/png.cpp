// SPDX-License-Identifier: MIT
#include "sim/screen/png.h"

#include <spng.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/screen/compose.h"

namespace dispmw::sim::screen {
namespace {

// Turns frames into PNG data and back through libspng, in memory first and with files as a thin
// layer on top. Writing encodes the whole picture before the file is opened, and reading loads the
// whole file before decoding it. A snapshot composes the scene, optionally draws the overlay on
// the result, and takes the same writing path. Codec contexts and files are held by owning
// pointers, so each early return releases them, and error texts pass through one helper that
// accepts a null destination.
void say(std::string *error, std::string text)
{
    if (error != nullptr)
        *error = std::move(text);
}

struct ContextFree {
    void operator()(spng_ctx *ctx) const noexcept { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

// Discards the result of fclose(), which is why write_png() closes its file by hand.
struct FileClose {
    void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// Returns true on an error so that calls can be chained with ||: the chain stops at the first
// failing call, and *error keeps that call's message.
bool failed(int rc, const char *what, std::string *error)
{
    if (rc == 0)
        return false;
    say(error, std::string(what) + ": " + spng_strerror(rc));
    return true;
}

} // namespace

bool encode_png(const Frame &frame, std::vector<uint8_t> *png, std::string *error, PngCompression compression)
{
    // Widened before multiplying, so the product is not computed in 32 bits. The size check below
    // relies on it, and it keeps the copying loop inside the frame's bytes.
    const std::size_t pixels = std::size_t{frame.width} * frame.height;
    if (frame.width == 0 || frame.height == 0 || frame.rgba.size() != pixels * 4) {
        say(error, "not a frame: " + std::to_string(frame.width) + "x" + std::to_string(frame.height) + " with " +
                       std::to_string(frame.rgba.size()) + " bytes");
        return false;
    }
    // Drops alpha by copying the first three of every four bytes: pixel 2 moves from offset 8 to
    // offset 6.
    std::vector<uint8_t> rgb(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i)
        std::memcpy(&rgb[i * 3], &frame.rgba[i * 4], 3);

    const Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) {
        say(error, "PNG encoder: out of memory");
        return false;
    }
    spng_ihdr ihdr{};
    ihdr.width = frame.width;
    ihdr.height = frame.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    // Trying every filter on every row costs more than it saves on these
    // pictures: one filter, or none.
    const bool fast = compression == PngCompression::Fast;
    // The order matters: the options and the header must be set before encoding starts.
    // SPNG_FMT_PNG says that the input already has the header's layout, so rgb must be tightly
    // packed 8-bit RGB. SPNG_ENCODE_FINALIZE also writes the closing chunk.
    if (failed(spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1), "PNG encoder", error) ||
        failed(spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, fast ? 1 : 6), "PNG encoder", error) ||
        failed(spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, fast ? SPNG_FILTER_CHOICE_NONE : SPNG_FILTER_CHOICE_UP),
               "PNG encoder", error) ||
        failed(spng_set_ihdr(ctx.get(), &ihdr), "PNG header", error) ||
        failed(spng_encode_image(ctx.get(), rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), "PNG encoding",
               error))
        return false;
    std::size_t length = 0;
    int rc = 0;
    // Available because SPNG_ENCODE_TO_BUFFER was set. The caller owns the returned buffer, so
    // freeing the context does not release it and std::free() must. The caller's *png is replaced
    // only once this has succeeded.
    void *buffer = spng_get_png_buffer(ctx.get(), &length, &rc);
    if (buffer == nullptr) {
        say(error, std::string("PNG encoding: ") + spng_strerror(rc));
        return false;
    }
    png->assign(static_cast<const uint8_t *>(buffer), static_cast<const uint8_t *>(buffer) + length);
    std::free(buffer);
    return true;
}

bool write_png(const Frame &frame, const std::string &path, std::string *error)
{
    std::vector<uint8_t> png;
    if (!encode_png(frame, &png, error))
        return false;
    // Opening with "wb" truncates an existing file, so a frame that cannot be encoded leaves the
    // old file as it was.
    File file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        say(error, path + ": " + std::strerror(errno));
        return false;
    }
    // fwrite() may merely fill the stdio buffer. Flushing here brings out errors such as a full
    // disk while they can still be reported.
    if (std::fwrite(png.data(), 1, png.size(), file.get()) != png.size() || std::fflush(file.get()) != 0) {
        say(error, path + ": " + std::strerror(errno));
        return false;
    }
    // release() gives up ownership first; otherwise the deleter would close the same file a second
    // time.
    if (std::fclose(file.release()) != 0) {
        say(error, path + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

std::optional<Frame> decode_png(const std::vector<uint8_t> &png, std::string *error)
{
    const Context ctx(spng_ctx_new(0));
    if (!ctx) {
        say(error, "PNG decoder: out of memory");
        return std::nullopt;
    }
    spng_ihdr ihdr{};
    std::size_t size = 0;
    // The limits are set before the header is read, so an oversized image is refused before any
    // pixel memory is allocated. The context reads from png without copying it, so png must stay
    // alive until decoding ends.
    if (failed(spng_set_image_limits(ctx.get(), kMaxPanelWidth, kMaxPanelHeight), "PNG decoder", error) ||
        failed(spng_set_png_buffer(ctx.get(), png.data(), png.size()), "PNG decoder", error) ||
        failed(spng_get_ihdr(ctx.get(), &ihdr), "PNG header", error) ||
        failed(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size), "PNG size", error))
        return std::nullopt;
    Frame frame;
    frame.width = ihdr.width;
    frame.height = ihdr.height;
    frame.rgba.resize(size);
    // A 1920x1080 picture must need exactly 8294400 bytes, which keeps the rule that
    // Frame::pixel() relies on.
    if (size != std::size_t{frame.width} * frame.height * 4) {
        say(error, "PNG size: not 8-bit RGBA");
        return std::nullopt;
    }
    // SPNG_DECODE_TRNS applies the file's tRNS chunk, if it has one, to the alpha channel.
    if (failed(spng_decode_image(ctx.get(), frame.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS), "PNG decoding",
               error))
        return std::nullopt;
    return frame;
}

std::optional<Frame> read_png(const std::string &path, std::string *error)
{
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        say(error, path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    std::vector<uint8_t> png;
    uint8_t chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0)
        png.insert(png.end(), chunk, chunk + n);
    // fread() returns 0 both at the end of the file and on an error; ferror() tells them apart, so
    // a partly read file is not passed on for decoding.
    if (std::ferror(file.get()) != 0) {
        say(error, path + ": " + std::strerror(errno));
        return std::nullopt;
    }
    return decode_png(png, error);
}

bool write_snapshot(const Scene &scene, uint64_t frame_counter, const std::string &path, bool overlay,
                    std::string *error)
{
    Frame frame = compose(scene, frame_counter);
    // The overlay is drawn straight onto the composed pixels, so it has to come after compose()
    // and before encoding.
    if (overlay)
        draw_overlay(frame, scene);
    return write_png(frame, path, error);
}

} // namespace dispmw::sim::screen
