// SPDX-License-Identifier: MIT
// The live view's endpoints against a real dispsimd: what each answers,
// that the view only reads, that it follows what the library sets, and
// that neither malformed requests nor other users get anywhere.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dispmw.h"
#include "live_view.h"
#include "sim/screen/colour.h"

namespace dispmw::test {
namespace {

using nlohmann::json;

json get_json(uint16_t port, const std::string &path)
{
    const HttpReply r = http_get(port, path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json") << path;
    return json::parse(r.body, nullptr, false);
}

// The rows of a state in /state.json, and the family it is listed under.
struct StateRows {
    std::string family;
    json set = json::array();
};

StateRows state_rows(const json &state, const std::string &name)
{
    StateRows rows;
    for (const json &family : state["families"])
        for (const json &s : family["states"])
            if (s["state"] == name) {
                rows.family = family["family"];
                rows.set = s["set"];
            }
    return rows;
}

TEST_F(LiveViewTest, ServesThePageItsFilesAndNothingElse)
{
    struct Case {
        const char *path;
        const char *type;
        const char *contains;
    };
    for (const Case &c : {Case{"/", "text/html; charset=utf-8", "<img id=\"frame\" src=\"/frame.png\""},
                          Case{"/index.html", "text/html; charset=utf-8", "/live.js"},
                          Case{"/live.js", "text/javascript; charset=utf-8", "/changes.json"},
                          Case{"/live.css", "text/css; charset=utf-8", "#frame"}}) {
        HttpReply r = http_get(port_, c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.header("content-type"), c.type) << c.path;
        EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.path;
        // The page may fetch from this daemon only.
        EXPECT_NE(r.header("content-security-policy").find("connect-src 'self'"), std::string::npos) << c.path;
        EXPECT_EQ(r.header("cache-control"), "no-store") << c.path;

        // HEAD: the same head, no body.
        HttpReply head = http_request(port_, "HEAD", c.path);
        EXPECT_EQ(head.status, 200) << c.path;
        EXPECT_EQ(head.header("content-length"), std::to_string(r.body.size())) << c.path;
        EXPECT_TRUE(head.body.empty()) << c.path;
    }
    for (const char *path :
         {"/nothing", "/frame.jpg", "/frameXpng", "/live_js", "/../../etc/passwd", "/state.json/x", "/%00"})
        EXPECT_EQ(http_get(port_, path).status, 404) << path;
}

TEST_F(LiveViewTest, RefusesEveryMethodThatIsNotARead)
{
    for (const char *method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
        for (const char *path : {"/", "/state.json", "/faults", "/frame.png", "/nothing"}) {
            const std::string request = std::string(method) + " " + path +
                                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                        "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                        "Content-Length: 11\r\nConnection: close\r\n\r\nrule=always";
            HttpReply r = http_exchange("127.0.0.1", port_, request);
            EXPECT_EQ(r.status, 405) << method << " " << path;
            EXPECT_EQ(r.header("allow"), "GET, HEAD") << method << " " << path;
        }
    }
    EXPECT_EQ(changes(), 0u) << "a refused request changed the model";
    std::string faults;
    ASSERT_EQ(daemon_.control("faults", &faults), sim::Status::Ok);
    EXPECT_EQ(faults, "");
}

TEST_F(LiveViewTest, WhatTheLibrarySetsShowsInTheStateAndTheFrame)
{
    const HttpReply before = http_get(port_, "/frame.png");
    ASSERT_EQ(before.status, 200);
    EXPECT_EQ(before.header("content-type"), "image/png");
    EXPECT_EQ(before.header("x-dispsim-changes"), "0");
    const std::optional<screen::Frame> old_frame = decode(before.body);
    ASSERT_TRUE(old_frame);
    ASSERT_EQ(old_frame->width, 1920u);
    ASSERT_EQ(old_frame->height, 1080u);
    // The main plane fills the panel at first: the white bar at (100,100).
    const screen::Rgba white_bar{191, 191, 191, 255};
    EXPECT_EQ(old_frame->pixel(100, 100), white_bar);

    // Red as Y, Cb, Cr, and a window of a quarter of the panel in its middle.
    ASSERT_EQ(MID_DISP_SetBgColor(63, 102, 240), 0);
    ASSERT_EQ(MID_DISP_SetDispWin(0x1, 0, DispWindow{480, 270, 960, 540}), 0);

    const json state = get_json(port_, "/state.json");
    EXPECT_EQ(state["changes"], 2);
    const StateRows windows = state_rows(state, "disp_win");
    EXPECT_EQ(windows.family, "windows");
    EXPECT_EQ(windows.set,
              json::parse(R"j([{"keys":{"mask":"0x1","disp":"0x0"},"values":{"win":"(480,270,960,540)"}}])j"));
    const StateRows background = state_rows(state, "bg_color");
    EXPECT_EQ(background.family, "single-value");
    EXPECT_EQ(background.set, json::parse(R"([{"keys":{},"values":{"comp0":"0x3f","comp1":"0x66","comp2":"0xf0"}}])"));
    EXPECT_EQ(state_rows(state, "src_win").set, json::array()) << "a setting nobody set";

    const HttpReply after = http_get(port_, "/frame.png");
    EXPECT_EQ(after.header("x-dispsim-changes"), "2");
    const std::optional<screen::Frame> frame = decode(after.body);
    ASSERT_TRUE(frame);
    const screen::Rgba red = screen::ycbcr709_to_rgb(63, 102, 240);
    EXPECT_EQ(frame->pixel(100, 100), red);
    EXPECT_EQ(frame->pixel(479, 269), red);
    EXPECT_EQ(frame->pixel(1440, 810), red);
    // The source frame's corner where the window starts; the bars at half size.
    EXPECT_EQ(frame->pixel(480, 270), white_bar);
    EXPECT_EQ(frame->pixel(480 + 120 + 10, 280), (screen::Rgba{191, 191, 0, 255})) << "the yellow bar";

    // The trace shows the calls as they went, and only once.
    const json trace = get_json(port_, "/trace.json?after=0");
    std::string lines;
    for (const json &l : trace["lines"])
        lines += l["text"].get<std::string>() + "\n";
    EXPECT_NE(lines.find("DISP SetBgColor comp0=0x3f comp1=0x66 comp2=0xf0 -> 0"), std::string::npos) << lines;
    EXPECT_NE(lines.find("DISP SetDispWin mask=0x1 disp=0x0 win=(480,270,960,540) -> 0"), std::string::npos) << lines;
    const json rest = get_json(port_, "/trace.json?after=" + std::to_string(trace["last"].get<uint64_t>()));
    EXPECT_EQ(rest["lines"], json::array());
    EXPECT_EQ(rest["last"], trace["last"]);
}

TEST_F(LiveViewTest, TheTraceKeepsTheLastThousandLines)
{
    DispWindow w{};
    for (int i = 0; i < 1100; ++i)
        ASSERT_EQ(MID_DISP_GetSrcWin(0x1, &w), 0);
    const json all = get_json(port_, "/trace.json?after=0");
    const uint64_t last = all["last"];
    ASSERT_GE(last, 1100u);
    ASSERT_EQ(all["lines"].size(), 1000u);
    for (std::size_t i = 0; i < 1000; ++i)
        ASSERT_EQ(all["lines"][i]["n"], last - 999 + i) << "line " << i;
    EXPECT_EQ(all["lines"][999]["text"], all["lines"][998]["text"].get<std::string>());
    EXPECT_NE(all["lines"][999]["text"].get<std::string>().find("DISP GetSrcWin mask=0x1 -> 0"), std::string::npos);

    const json tail = get_json(port_, "/trace.json?after=" + std::to_string(last - 5));
    ASSERT_EQ(tail["lines"].size(), 5u);
    EXPECT_EQ(tail["lines"][0]["n"], last - 4);

    for (const char *after : {"x", "-1", "", "1e3", "18446744073709551616", "5%00"}) {
        const HttpReply r = http_get(port_, std::string("/trace.json?after=") + after);
        EXPECT_EQ(r.status, 400) << after;
    }
}

TEST_F(LiveViewTest, ListsTheFaultRulesAsTheyAreUsed)
{
    EXPECT_EQ(get_json(port_, "/faults"), json::parse(R"({"enabled":true,"rules":[]})"));
    control_ok("fault fail SetSrcWin count 3\nreply GetDispSpanMode mode=4 always");
    EXPECT_EQ(get_json(port_, "/faults")["rules"],
              json::parse(R"(["fail SetSrcWin result -1 count 3","reply GetDispSpanMode mode=4 always"])"));
    const std::string before = get_json(port_, "/changes.json")["faults"];
    EXPECT_EQ(MID_DISP_SetSrcWin(0x1, DispWindow{0, 0, 720, 480}), 1);
    EXPECT_EQ(get_json(port_, "/faults")["rules"][0], "fail SetSrcWin result -1 count 2");
    EXPECT_NE(get_json(port_, "/changes.json")["faults"], before) << "the page would not know to fetch them";
}

TEST_F(LiveViewTest, OnlyAnswersToLoopbackNames)
{
    struct Case {
        std::string host;
        int status;
    };
    const std::string port = std::to_string(port_);
    for (const Case &c : {Case{"127.0.0.1:" + port, 200}, Case{"localhost:" + port, 200}, Case{"[::1]:" + port, 200},
                          Case{"evil.example:" + port, 403}, Case{"127.0.0.1.evil.example:" + port, 403},
                          Case{"localhost:1" + port, 403}, Case{"localhost", 403}}) {
        const HttpReply r =
            http_exchange("127.0.0.1", port_, "GET /state.json HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
        EXPECT_EQ(r.status, c.status) << c.host;
    }
}

TEST_F(LiveViewTest, RefusesAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to connect as another user";
    const uint16_t port = port_;
    const int status = run_in_child([port] {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return 3;
        const HttpReply r = http_get(port, "/state.json");
        if (r.status != 403)
            return 1;
        return r.body.find("uid 65534 is not the daemon's (0)") == std::string::npos ? 2 : 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(http_get(port_, "/state.json").status, 200) << "the daemon's own user";
}

TEST_F(LiveViewTest, MalformedRequestsNeverStopIt)
{
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    std::string many_headers = "GET / HTTP/1.1\r\n" + host;
    while (many_headers.size() < (8u << 20))
        many_headers += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    const std::vector<std::string> requests = {
        std::string("\x00\x01\x02\xff garbage\r\n\r\n", 16),
        "\r\n\r\n",
        "GET\r\n\r\n",
        "GET / HTTP/9.9\r\n\r\n",
        "FETCH / HTTP/1.1\r\n" + host + "\r\n",
        "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
        "GET / HTTP/1.1\r\n" + host + "X-Long: " + std::string(20000, 'b') + "\r\n\r\n",
        many_headers + "\r\n",
        "GET / HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello",
        "GET / HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999\r\n\r\n",
        "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nffffffff\r\n",
        "GET / HTTP/1.1\r\n" + host + "Range: bytes=-1-2,5-3,99999999999-\r\n\r\n",
        "GET /frame.png?overlay=%zz%00 HTTP/1.1\r\n" + host + "\r\n",
        "GET / HTTP/1.1\r\n", // and then nothing
    };
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const HttpReply r = http_exchange("127.0.0.1", port_, requests[i]);
        if (r.answered) {
            EXPECT_TRUE(r.status == 200 || r.status == 206 || r.status == 400 || r.status == 404 || r.status == 405 ||
                        r.status == 413 || r.status == 414 || r.status == 416)
                << "request " << i << ": " << r.status;
        }
        ASSERT_EQ(kill(daemon_.pid(), 0), 0) << "the daemon died on request " << i;
    }
    EXPECT_EQ(http_get(port_, "/changes.json").status, 200);
    std::string status;
    EXPECT_EQ(daemon_.control("status", &status), sim::Status::Ok) << "the driver is still there";
}

TEST_F(LiveViewTest, ASilentClientHoldsNothingUpForLong)
{
    // More idle connections than worker threads: each is let go at the
    // request deadline, and a real request still gets through.
    std::vector<int> idle;
    for (int i = 0; i < 8; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        idle.push_back(fd);
    }
    // At most one request deadline (2 s) natively; the bound only stops a
    // hung test, with room for a loaded machine.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(http_get(port_, "/changes.json").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    for (const int fd : idle)
        close(fd);
}

// An IPv4 address of this machine that is not loopback, if it has one.
std::string outside_address()
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    std::string found;
    for (ifaddrs *i = list; i != nullptr && found.empty(); i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET)
            continue;
        const auto *in = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127)
            continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        found = text;
    }
    freeifaddrs(list);
    return found;
}

class LiveViewAddressTest : public ::testing::Test {
protected:
    void TearDown() override { daemon_.stop(); }
    SimDaemon daemon_;
};

TEST_F(LiveViewAddressTest, APortAloneIsLoopbackOnly)
{
    std::string error;
    ASSERT_TRUE(daemon_.start({"--http", "0"}, &error)) << error;
    const std::string said = daemon_.stderr_text();
    const std::optional<uint16_t> port = live_view_port(said);
    ASSERT_TRUE(port) << said;
    EXPECT_NE(said.find("dispsimd: live view on http://127.0.0.1:" + std::to_string(*port) + "/"), std::string::npos)
        << said;
    EXPECT_EQ(http_get(*port, "/changes.json").status, 200);
    const std::string outside = outside_address();
    if (outside.empty())
        GTEST_SKIP() << "this machine has no address but loopback to try from";
    EXPECT_FALSE(http_exchange(outside, *port, "GET / HTTP/1.1\r\n\r\n").answered) << "reachable on " << outside;
}

TEST_F(LiveViewAddressTest, ANamedAddressIsServedAsNamed)
{
    const std::string outside = outside_address();
    if (outside.empty())
        GTEST_SKIP() << "this machine has no address but loopback to serve on";
    std::string error;
    ASSERT_TRUE(daemon_.start({"--http", outside + ":0"}, &error)) << error;
    const std::string said = daemon_.stderr_text();
    const std::optional<uint16_t> port = live_view_port(said);
    ASSERT_TRUE(port) << said;
    EXPECT_NE(said.find("live view on http://" + outside + ":"), std::string::npos) << said;
    // From an address that is not loopback, with the machine's name for it.
    const HttpReply r = http_exchange(outside, *port, "GET /changes.json HTTP/1.1\r\nHost: " + outside + "\r\n\r\n");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(http_exchange("127.0.0.1", *port, "GET / HTTP/1.1\r\n\r\n").answered) << "bound to loopback too";
}

TEST_F(LiveViewAddressTest, RefusesAddressesThatAreNone)
{
    for (const char *address : {"", "http", "65536", "-1", "127.0.0.1:", ":8080", "::1:8080", "127.0.0.1:x"}) {
        std::string error;
        EXPECT_FALSE(daemon_.start({"--http", address}, &error)) << address;
        EXPECT_NE(error.find("(exit status 2)"), std::string::npos) << address << ": " << error;
        EXPECT_NE(error.find("--http"), std::string::npos) << address << ": " << error;
        daemon_.stop();
    }
    std::string error;
    EXPECT_FALSE(daemon_.start({"--http", "192.0.2.1:0"}, &error)) << "an address this machine does not have";
    EXPECT_NE(error.find("(exit status 1)"), std::string::npos) << error;
    EXPECT_NE(error.find("--http: cannot listen on 192.0.2.1:0"), std::string::npos) << error;
}

} // namespace
} // namespace dispmw::test
