/* SPDX-License-Identifier: MIT */
/*
 * A first look at the library: a few calls through the dry-run transport,
 * which prints every message the library sends (service, length, bytes)
 * beside the library's own log lines.
 */
#include "dispmw.h"

#include <android/log.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#define SHOW(call) printf("%-46s -> %d\n", #call, (call))

static char priority_letter(int priority)
{
    switch (priority) {
    case ANDROID_LOG_VERBOSE:
        return 'V';
    case ANDROID_LOG_DEBUG:
        return 'D';
    case ANDROID_LOG_INFO:
        return 'I';
    case ANDROID_LOG_WARN:
        return 'W';
    case ANDROID_LOG_ERROR:
        return 'E';
    case ANDROID_LOG_FATAL:
        return 'F';
    default:
        return '?';
    }
}

/* One line per log call: the library ends its messages with a newline,
 * liblog's own stderr logger adds another and a time stamp. */
static void print_log_line(const struct __android_logger_data *data, const char *message)
{
    size_t length = strlen(message);

    while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r'))
        --length;
    printf("%c %s: %.*s\n", priority_letter(data->priority), data->tag ? data->tag : "", (int)length, message);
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

int main(void)
{
    uint32_t version = 0xffffffffu;
    uint32_t sys_mode = 0xffffffffu;
    uint8_t enable = 0xff;
    uint32_t span_mode = 0xffffffffu;
    DispWindow window = {0, 0, 1920, 1080};
    uint8_t debug_record[16] = {1, 2, 3, 4};
    uint32_t tool_header[4] = {0, 0, 0, 0};
    uint8_t tool_data[816];
    int rc;

    /* Keep these lines in step with the transport's (stderr). */
    setvbuf(stdout, NULL, _IOLBF, 0);
    __android_log_set_logger(print_log_line);
    /* Show the DEBUG lines too; a product runs with them off. */
    __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);

    MID_DISP_GetVersion(&version);
    printf("%-46s -> version %u, answered without the driver\n", "MID_DISP_GetVersion(&version)", (unsigned)version);

    SHOW(MID_DISP_SetBgColor(0x10, 0x80, 0xf0));
    SHOW(MID_TVD_SetHue(200));
    SHOW(MID_DISP_Gamma_Change(3));
    SHOW(MID_DISP_PQ_Disable());

    rc = MID_DISP_GetSysMode(&sys_mode);
    printf("%-46s -> %d, mode %u\n", "MID_DISP_GetSysMode(&sys_mode)", rc, (unsigned)sys_mode);
    rc = MID_DISP_GetSrcPlaneEnable(&enable);
    printf("%-46s -> %d, enable %u\n", "MID_DISP_GetSrcPlaneEnable(&enable)", rc, (unsigned)enable);

    /* Geometry: a window goes by value, 16 bytes of the record. */
    SHOW(MID_DISP_SetSrcWin(0x3, window));
    SHOW(MID_DISP_EnableOsdScaling(1, 0, 0, 0, 1920, 1080));
    rc = MID_DISP_GetDispSpanMode(0, &span_mode);
    printf("%-46s -> %d, mode %u\n", "MID_DISP_GetDispSpanMode(0, &span_mode)", rc, (unsigned)span_mode);

    /* Picture: the saturation travels as a double at offset 8. */
    SHOW(MID_DISP_SetSaturation(1.0, 0));
    SHOW(MID_DISP_Set_Video_Luma(0, 50, 60));

    /* Tools: the debug record goes from the caller's own storage; the tool
     * transfers need the chunk memory driver. */
    SHOW(MID_DISP_SDBG_CMD_READ(debug_record));
    rc = MID_DISP_PQ_Tool_READ(tool_header, tool_data);
    printf("%-46s -> %d\n", "MID_DISP_PQ_Tool_READ(tool_header, tool_data)", rc);
    if (rc != 0)
        printf("The tool transfer fails here: it needs the chunk memory driver, /dev/chunkmem, which a development "
               "machine does not have.\n");
    return finish_output("dispmw_demo", 0);
}
