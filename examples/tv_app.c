/* SPDX-License-Identifier: MIT */
/*
 * What a TV application does with the display at start-up and on a channel
 * change: route the video source to the panel, place the source and display
 * windows, set the aspect and span mode and the picture, read the settings
 * back, and hand the panel tool a calibration block and read it back.
 *
 * Every result is checked; a failure is reported as an application would,
 * with the step that failed, and the program exits 1.  Plain C99.
 *
 *   tv_app [channel]     the channel picks the picture settings (default 1)
 */
#include "dispmw.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum {
    kMainPlane = 0x1, /* plane mask bit of the main video plane */
    kPanel = 0,       /* display 0: the panel */
    kVideoSource = 1, /* the tuner's decoder */
    kSpanSingle = 0,  /* span mode: one display */
};

static int failures;

static int check(int result, const char *step)
{
    if (result != 0) {
        fprintf(stderr, "tv_app: %s failed\n", step);
        ++failures;
    }
    return result == 0;
}

static void expect_u32(const char *what, uint32_t got, uint32_t want)
{
    if (got != want) {
        fprintf(stderr, "tv_app: %s reads back 0x%lx, set 0x%lx\n", what, (unsigned long)got, (unsigned long)want);
        ++failures;
    }
}

static void expect_window(const char *what, DispWindow got, DispWindow want)
{
    if (memcmp(&got, &want, sizeof got) != 0) {
        fprintf(stderr, "tv_app: %s reads back (%d,%d,%d,%d), set (%d,%d,%d,%d)\n", what, (int)got.dStartX,
                (int)got.dStartY, (int)got.dResW, (int)got.dResH, (int)want.dStartX, (int)want.dStartY, (int)want.dResW,
                (int)want.dResH);
        ++failures;
    }
}

/* The panel tool: a calibration block written, then read back.  Word 0 of
 * the header names the block, word 2 is the payload length, word 3 is 1 to
 * ask for the block. */
static void panel_calibration(void)
{
    enum { kChunk = 4096, kBlockId = 0x0ca1, kLength = 256 };
    uint32_t header[4] = {kBlockId, 0, kLength, 0};
    static uint8_t block[kLength];
    static uint8_t back[kChunk - 16];
    uint32_t read_header[4] = {kBlockId, 0, 0, 1};
    size_t i;

    for (i = 0; i < sizeof block; ++i)
        block[i] = (uint8_t)(i * 7 + 3);
    if (!check(MID_DISP_Panel_Tool_WRITE(header, block, kChunk), "writing the panel calibration block"))
        return;
    if (!check(MID_DISP_Panel_Tool_READ(read_header, back, kChunk), "reading the panel calibration block"))
        return;
    expect_u32("panel block length", read_header[2], kLength);
    if (read_header[2] == kLength && memcmp(back, block, kLength) != 0) {
        fprintf(stderr, "tv_app: the panel calibration block reads back changed\n");
        ++failures;
    }
}

/* Whatever was printed reached standard output, or the status says not:
 * a full disk or a closed pipe is no success. */
static int finish_output(const char *program, int status)
{
    errno = 0;
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s: cannot write the output: %s\n", program, errno != 0 ? strerror(errno) : "a write failed");
        return status != 0 ? status : 1;
    }
    return status;
}

int main(int argc, char **argv)
{
    const uint32_t channel = argc > 1 ? (uint32_t)strtoul(argv[1], NULL, 0) : 1;
    /* A 16:9 picture on the whole panel, cropped by overscan at the source. */
    const DispWindow source = {16, 9, 1888, 1062};
    const DispWindow panel = {0, 0, 1920, 1080};
    const uint32_t hue = 50 + channel % 8;
    const double saturation = 1.0 + (double)(channel % 4) / 8.0;
    const uint8_t contrast = (uint8_t)(0x80 + channel % 16);
    const uint8_t brightness = (uint8_t)(0x80 - channel % 16);
    uint32_t routed = 0, span = 0, got_hue = 0;
    double got_saturation = 0.0;
    uint8_t got_contrast = 0, got_brightness = 0;
    DispWindow got_source, got_panel;

    printf("tv_app: channel %lu\n", (unsigned long)channel);

    /* Start-up: the source to the panel, the span. */
    check(MID_DISP_SetVideoSrcToDisp(kVideoSource, kPanel), "routing the video source to the panel");
    check(MID_DISP_SetDispSpanMode(kPanel, kSpanSingle), "setting the span mode");

    /* Channel change: geometry, aspect, picture. */
    check(MID_DISP_SetSrcWin(kMainPlane, source), "setting the source window");
    check(MID_DISP_SetDispWin(kMainPlane, kPanel, panel), "setting the display window");
    check(MID_DISP_SetDispAspect(0, 1, 0), "setting the aspect");
    check(MID_DISP_SetHue(hue, kPanel), "setting the hue");
    check(MID_DISP_SetSaturation(saturation, kPanel), "setting the saturation");
    check(MID_DISP_SetContrast(contrast, kPanel), "setting the contrast");
    check(MID_DISP_SetBrightness(brightness, kPanel), "setting the brightness");

    /* What the driver holds now. */
    if (check(MID_DISP_GetVideoSrcToDisp(&routed, kPanel), "reading the routing"))
        expect_u32("video source of the panel", routed, kVideoSource);
    if (check(MID_DISP_GetDispSpanMode(kPanel, &span), "reading the span mode"))
        expect_u32("span mode", span, kSpanSingle);
    if (check(MID_DISP_GetSrcWin(kMainPlane, &got_source), "reading the source window"))
        expect_window("source window", got_source, source);
    if (check(MID_DISP_GetDispWin(kMainPlane, kPanel, &got_panel), "reading the display window"))
        expect_window("display window", got_panel, panel);
    if (check(MID_DISP_GetHue(&got_hue, kPanel), "reading the hue"))
        expect_u32("hue", got_hue, hue);
    if (check(MID_DISP_GetSaturation(&got_saturation, kPanel), "reading the saturation") &&
        got_saturation != saturation) {
        fprintf(stderr, "tv_app: saturation reads back %g, set %g\n", got_saturation, saturation);
        ++failures;
    }
    if (check(MID_DISP_GetContrast(&got_contrast, kPanel), "reading the contrast"))
        expect_u32("contrast", got_contrast, contrast);
    if (check(MID_DISP_GetBrightness(&got_brightness, kPanel), "reading the brightness"))
        expect_u32("brightness", got_brightness, brightness);

    panel_calibration();

    if (failures != 0) {
        fprintf(stderr, "tv_app: %d step(s) failed\n", failures);
        return finish_output("tv_app", 1);
    }
    /* The numbers as the driver trace shows these fields. */
    printf("tv_app: picture set and read back: hue=0x%lx saturation=%g contrast=0x%x brightness=0x%x\n",
           (unsigned long)got_hue, got_saturation, (unsigned)got_contrast, (unsigned)got_brightness);
    return finish_output("tv_app", 0);
}
