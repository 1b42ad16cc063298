// SPDX-License-Identifier: MIT
// What the live view's tests share: a daemon of the test's own with the
// live view on an ephemeral loopback port (read from the line it prints),
// raw HTTP exchanges with it, and programs run with a time limit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "sim/screen/frame.h"
#include "sim_daemon.h"

namespace dispmw::test {

namespace screen = sim::screen;

struct HttpReply {
    bool answered = false; // a status line came back
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;

    [[nodiscard]] std::string header(const std::string &lower_case_name) const
    {
        const auto it = headers.find(lower_case_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Sends `request` as it is to host:port and reads the reply until the
// server closes (it serves one request per connection).
HttpReply http_exchange(const std::string &host, uint16_t port, std::string_view request);
// GET (or another method) of `path` with a loopback Host header.
HttpReply http_request(uint16_t port, std::string_view method, std::string_view path);
inline HttpReply http_get(uint16_t port, std::string_view path)
{
    return http_request(port, "GET", path);
}

// The port of "dispsimd: live view on http://HOST:PORT/" in what the
// daemon said.
std::optional<uint16_t> live_view_port(const std::string &said);

// The PNG of a reply, decoded; a failed expectation when it is none.
std::optional<screen::Frame> decode(const std::string &png);

// The program `argv[0]` run with the arguments, its output to `log`;
// its exit status as waitpid gives it, or -1 when it outlived the limit.
int run_program(const std::vector<std::string> &argv, const std::string &log, unsigned timeout_seconds,
                const std::vector<std::string> &extra_environment = {});

// A daemon of each test's own with the live view on 127.0.0.1:0.
class LiveViewTest : public SimTest {
protected:
    void SetUp() override;
    std::vector<std::string> daemon_options() const override { return {"--http", "127.0.0.1:0"}; }

    // The model's change counter, as the live view says it.
    uint64_t changes();

    uint16_t port_ = 0;
};

} // namespace dispmw::test
