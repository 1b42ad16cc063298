// SPDX-License-Identifier: MIT
#include "live_view.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/screen/png.h"

extern char **environ;

namespace dispmw::test {
namespace {

int connect_to(const std::string &host, uint16_t port)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return -1;
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

} // namespace

HttpReply http_exchange(const std::string &host, uint16_t port, std::string_view request)
{
    HttpReply reply;
    const int fd = connect_to(host, port);
    if (fd < 0)
        return reply;
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    std::string in;
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 15000) <= 0)
            break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        in.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);

    const std::size_t head_end = in.find("\r\n\r\n");
    if (!in.starts_with("HTTP/1.") || head_end == std::string::npos)
        return reply;
    reply.answered = true;
    reply.status = std::atoi(in.c_str() + 9);
    std::size_t at = in.find("\r\n") + 2;
    while (at < head_end) {
        const std::size_t end = in.find("\r\n", at);
        const std::string line = in.substr(at, end - at);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos)
            reply.headers[lower(line.substr(0, colon))] = line.substr(line.find_first_not_of(' ', colon + 1));
        at = end + 2;
    }
    reply.body = in.substr(head_end + 4);
    return reply;
}

HttpReply http_request(uint16_t port, std::string_view method, std::string_view path)
{
    const std::string request = std::string(method) + " " + std::string(path) +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    return http_exchange("127.0.0.1", port, request);
}

std::optional<uint16_t> live_view_port(const std::string &said)
{
    static const std::regex line(R"(dispsimd: live view on http://[^ ]+:([0-9]+)/)");
    std::smatch m;
    if (!std::regex_search(said, m, line))
        return std::nullopt;
    return static_cast<uint16_t>(std::stoul(m[1]));
}

std::optional<screen::Frame> decode(const std::string &png)
{
    std::string error;
    std::optional<screen::Frame> frame = screen::decode_png(std::vector<uint8_t>(png.begin(), png.end()), &error);
    EXPECT_TRUE(frame.has_value()) << "not a PNG: " << error;
    return frame;
}

int run_program(const std::vector<std::string> &argv, const std::string &log, unsigned timeout_seconds,
                const std::vector<std::string> &extra_environment)
{
    // Everything the child needs is made before the fork.
    std::vector<std::string> args = argv;
    std::vector<char *> arg_pointers;
    for (std::string &a : args)
        arg_pointers.push_back(a.data());
    arg_pointers.push_back(nullptr);
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // The test's own preload stays with the test; the extra ones replace.
        const std::string_view name = entry.substr(0, entry.find('=') + 1);
        if (name == "LD_PRELOAD=" || std::any_of(extra_environment.begin(), extra_environment.end(),
                                                 [&](const std::string &extra) { return extra.starts_with(name); }))
            continue;
        env.emplace_back(entry);
    }
    env.insert(env.end(), extra_environment.begin(), extra_environment.end());
    std::vector<char *> env_pointers;
    for (std::string &e : env)
        env_pointers.push_back(e.data());
    env_pointers.push_back(nullptr);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0)
        return -1;
    const pid_t pid = spawn([&] {
        // In the forked child: descriptors, then exec.
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out, 1);
        dup2(out, 2);
        execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
        return 127;
    });
    close(out);
    return wait_child(pid, timeout_seconds);
}

void LiveViewTest::SetUp()
{
    SimTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
        return;
    const std::optional<uint16_t> port = live_view_port(daemon_.stderr_text());
    ASSERT_TRUE(port.has_value()) << "no live view line in:\n" << daemon_.stderr_text();
    port_ = *port;
    ASSERT_NE(port_, 0);
}

uint64_t LiveViewTest::changes()
{
    const HttpReply r = http_get(port_, "/changes.json");
    EXPECT_EQ(r.status, 200);
    const nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("changes") ? j["changes"].get<uint64_t>() : UINT64_MAX;
}

} // namespace dispmw::test
