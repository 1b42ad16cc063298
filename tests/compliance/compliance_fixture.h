// SPDX-License-Identifier: MIT
// dispmw-compliance run as a program against a dispsimd of the test's own
// (SimTest): its output parsed into verdicts and fail: lines, what the
// driver holds as JSON, the driver given settings of its own first.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chunk_preload.h"
#include "compliance_paths.h"
#include "dispmw.h"
#include "program_command.h"
#include "sim_daemon.h"

namespace dispmw::test {

using json = nlohmann::json;

struct Outcome {
    int status = -1; // the exit status, or -1 when the tool did not exit normally
    std::string out;
    std::string err;
};

inline void PrintTo(const Outcome &r, std::ostream *os)
{
    *os << "exit " << r.status << "\n--- stdout:\n" << r.out << "--- stderr:\n" << r.err;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every "test NAME: RESULT" line of a run.
inline std::map<std::string, std::string> verdicts(const std::string &out)
{
    std::map<std::string, std::string> v;
    static const std::regex line("^test ([^ ]+): (.*)$");
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, line))
            v[m[1]] = m[2];
    }
    return v;
}

// The fail: lines printed just before a test's line.
inline std::vector<std::string> failures_of(const std::string &out, const std::string &test)
{
    std::vector<std::string> pending, found;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        if (l.starts_with("    fail: "))
            pending.push_back(l.substr(10));
        if (l.starts_with("test ")) {
            if (l.starts_with("test " + test + ": "))
                found = pending;
            pending.clear();
        }
    }
    return found;
}

// What the driver holds, as a value per instance: an instance set to its
// defaults reads as one never set (no driver can unset a value), and the
// counters are left out.
inline json effective_state(const std::string &state_json)
{
    const json s = json::parse(state_json);
    json out = json::object();
    for (const auto &[name, st] : s.at("states").items())
        for (const json &set : st.at("set"))
            for (const auto &[field, value] : set.at("values").items())
                if (!st.at("defaults").contains(field) || st.at("defaults").at(field) != value) {
                    out[name][set.at("keys").dump()] = set.at("values");
                    break;
                }
    out["blocks"] = s.at("blocks");
    return out;
}

class Compliance : public SimTest {
protected:
    // Starts the tool with `args`; its output goes to files in the daemon's
    // folder.  With the chunk memory stand-in preloaded, as the manual says.
    pid_t start(const std::vector<std::string> &args)
    {
        std::vector<std::string> variables;
        if (!preload_.empty())
            variables.push_back("LD_PRELOAD=" + preload_);
        ProgramCommand command = program_command(kEmulator, kCompliance, args, variables,
                                                 [](std::string_view e) { return variable_of(e, "DRVIPC_DRY_RUN"); });
        out_ = daemon_.folder() + "/stdout";
        err_ = daemon_.folder() + "/stderr.tool";
        std::vector<char *> cargv = command.argv_pointers(), cenv = command.env_pointers();
        std::vector<char *> eargv = command.emulated_argv_pointers(), eenv = command.emulated_env_pointers();
        const std::string out = out_, err = err_;
        return spawn([&] {
            return exec_redirected(cargv.data(), cenv.data(), "/dev/null", out.c_str(), err.c_str(), eargv.data(),
                                   eenv.data());
        });
    }

    Outcome finish(pid_t child)
    {
        const int status = wait_child(child, 300);
        Outcome r;
        r.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = read_file(out_);
        r.err = read_file(err_);
        return r;
    }

    Outcome run(std::vector<std::string> args) { return finish(start(args)); }

    // The whole suite, quickly: few latency calls, the tool tests on scratch selectors.
    Outcome run_all(std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"--latency-calls", "5",     "--allow-tool-writes", "--panel-scratch", "0xc0de",
                                         "--pq-scratch",    "0x7e57"};
        args.insert(args.end(), more.begin(), more.end());
        return run(args);
    }

    std::string state()
    {
        std::string reply;
        EXPECT_EQ(daemon_.control("state --json", &reply), sim::Status::Ok) << reply;
        return reply;
    }

    // Values a platform holds before the run, none of them the defaults, so
    // that a restore to defaults cannot pass for one to what was there.
    void give_the_driver_settings()
    {
        ASSERT_EQ(MID_DISP_SetHue(0x33, 0), 0);
        ASSERT_EQ(MID_DISP_SetHue(0x44, 1), 0);
        ASSERT_EQ(MID_DISP_SetSrcWin(0x1, DispWindow{10, 20, 300, 400}), 0);
        ASSERT_EQ(MID_DISP_SetSaturation(0.625, 0), 0);
        ASSERT_EQ(MID_DISP_SetDispSpanMode(0, 2), 0);
        ASSERT_EQ(MID_DISP_Set_DispOutputRatio(1, 7, 0), 0);
        const uint32_t header[4] = {0xc0de, 0, 8, 0};
        const uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_EQ(MID_DISP_Panel_Tool_WRITE(header, block, 4096), 0);
        // No library call deletes a block: a scratch selector that held none
        // keeps the test's, so give the PQ one a block too.
        const uint32_t pq_header[4] = {0x7e57, 4, 0, 0};
        ASSERT_EQ(MID_DISP_PQ_Tool_WRITE(pq_header, block), 0);
    }

    std::string out_, err_;
    // What the tool runs with preloaded: the chunk memory stand-in, as the
    // manual says; "" for nothing.
    std::string preload_ = chunk_preload(kChunkMemory);
};

} // namespace dispmw::test
