// SPDX-License-Identifier: MIT
#include "log_capture.h"

#include <android/log.h>

#include <mutex>
#include <utility>

namespace dispmw::test {
namespace {

constexpr char kTag[] = "DispMiddleware";

std::mutex g_mutex;
std::vector<LogLine> g_lines;

void capture(const struct __android_logger_data *data, const char *message)
{
    std::lock_guard lock(g_mutex);
    g_lines.push_back({data->priority, data->tag != nullptr ? data->tag : "", message != nullptr ? message : ""});
}

} // namespace

void PrintTo(const LogLine &line, std::ostream *os)
{
    std::string text = line.text;
    if (!text.empty() && text.back() == '\n')
        text = text.substr(0, text.size() - 1) + "\\n";
    *os << "{prio " << line.priority << ", \"" << line.tag << "\", \"" << text << "\"}";
}

LogLine log_debug(std::string text)
{
    return {ANDROID_LOG_DEBUG, kTag, std::move(text)};
}
LogLine log_info(std::string text)
{
    return {ANDROID_LOG_INFO, kTag, std::move(text)};
}
LogLine log_warn(std::string text)
{
    return {ANDROID_LOG_WARN, kTag, std::move(text)};
}
LogLine log_error(std::string text)
{
    return {ANDROID_LOG_ERROR, kTag, std::move(text)};
}

void LogCapture::start()
{
    __android_log_set_logger(capture);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    std::lock_guard lock(g_mutex);
    g_lines.clear();
}

std::vector<LogLine> LogCapture::lines()
{
    std::lock_guard lock(g_mutex);
    return g_lines;
}

std::vector<LogLine> LogCapture::problems()
{
    std::vector<LogLine> out;
    for (LogLine &l : lines())
        if (l.priority >= ANDROID_LOG_WARN)
            out.push_back(std::move(l));
    return out;
}

} // namespace dispmw::test
