// SPDX-License-Identifier: MIT
// The library's log lines, captured through liblog's logger hook from every
// thread: the unit tests' harness and the end-to-end tests both read them.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace dispmw::test {

struct LogLine {
    int priority;
    std::string tag;
    std::string text;
    bool operator==(const LogLine &) const = default;
};
void PrintTo(const LogLine &line, std::ostream *os);

// A line under the library's tag at DEBUG, INFO, WARN or ERROR.
LogLine log_debug(std::string text);
LogLine log_info(std::string text);
LogLine log_warn(std::string text);
LogLine log_error(std::string text);

class LogCapture {
public:
    // Installs the logger (again, after a test's own), lowers liblog's
    // minimum priority to VERBOSE and forgets the lines so far.
    static void start();
    static std::vector<LogLine> lines();
    // Lines at WARN or above: the ones a failure or a stray writes.
    static std::vector<LogLine> problems();
};

} // namespace dispmw::test
