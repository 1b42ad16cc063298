// SPDX-License-Identifier: MIT
// The library's log lines: liblog's __android_log_print under one tag.
//
// These are macros, not functions, for two reasons: the call must reach
// __android_log_print itself (a program may take that symbol over), and the
// compiler must see the literal format to check it against the values.  The
// empty string in front of the format makes anything but a literal fail to
// compile.  The tag is a literal too: the linker keeps one copy, and each
// call reaches it relative to the code rather than through the GOT.  The
// result of the log call is ignored on purpose: logging never changes a
// command's result.
#pragma once

#include <android/log.h>

#define DISPMW_LOG_TAG "DispMiddleware"

#define DISPMW_LOG(prio, fmt, ...) \
    static_cast<void>(__android_log_print((prio), DISPMW_LOG_TAG, "" fmt __VA_OPT__(, ) __VA_ARGS__))

#define DISPMW_DEBUG(fmt, ...) DISPMW_LOG(ANDROID_LOG_DEBUG, fmt __VA_OPT__(, ) __VA_ARGS__)
#define DISPMW_INFO(fmt, ...) DISPMW_LOG(ANDROID_LOG_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)
#define DISPMW_WARN(fmt, ...) DISPMW_LOG(ANDROID_LOG_WARN, fmt __VA_OPT__(, ) __VA_ARGS__)
#define DISPMW_ERROR(fmt, ...) DISPMW_LOG(ANDROID_LOG_ERROR, fmt __VA_OPT__(, ) __VA_ARGS__)
