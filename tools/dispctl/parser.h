// SPDX-License-Identifier: MIT
// dispctl's command line: the global flags, list, help, dump and one
// subcommand per export, read by CLI11.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "shared.h"

namespace dispmw::dispctl {

// What one subcommand was given.  Held in a deque: CLI11 keeps the
// addresses of the members.
struct Given {
    const Signature *signature = nullptr;
    CLI::App *app = nullptr;
    std::vector<std::string> text;    // per parameter
    std::vector<CLI::Option *> named; // per parameter that takes a value
    std::array<std::string, 6> fca_text;
    std::array<CLI::Option *, 6> fca_named{};
    std::vector<std::string> positional;
    std::string in, out, hex;
    CLI::Option *in_opt = nullptr, *out_opt = nullptr, *hex_opt = nullptr;
    bool help = false;

    // CLI11 leaves a variable alone when its option is not given, so what an
    // earlier line gave goes before the next one is parsed.
    void forget()
    {
        for (std::string &t : text)
            t.clear();
        for (std::string &t : fca_text)
            t.clear();
        positional.clear();
        in.clear();
        out.clear();
        hex.clear();
        help = false;
    }
};

// Made once per run and reused for every line of a batch: adding the 96
// subcommands costs CLI11 a name check against every one added before (about
// 2 ms), far more than parsing a line.
class Parser {
public:
    Parser();

    Parser(const Parser &) = delete;
    Parser &operator=(const Parser &) = delete;

    // Parses one command line, forgetting the one before; answers the flags
    // it gave.
    const Flags &parse(std::vector<std::string> args);

    bool listing() const { return list_->parsed(); }
    bool list_usage() const { return list_usage_; }
    bool helping() const { return help_->parsed(); }
    bool dumping() const { return dump_->parsed(); }
    bool completing() const { return complete_->parsed(); }
    const std::map<std::string, std::string> &dump_text() const { return dump_text_; }
    CLI::App *dump_app() const { return dump_; }
    // The first word that no option or argument took, if any.
    std::optional<std::string> extras() const;
    const std::vector<std::string> &topic() const { return topic_; }
    // The export's subcommand that was given, if any.
    const Given *command() const;

private:
    void add(const Signature &s);

    Flags flags_;
    CLI::App app_;
    CLI::App *list_ = nullptr;
    CLI::App *help_ = nullptr;
    CLI::App *dump_ = nullptr;
    CLI::App *complete_ = nullptr;
    bool list_usage_ = false;
    std::map<std::string, std::string> dump_text_;
    std::vector<std::string> topic_;
    std::deque<Given> given_;
};

} // namespace dispmw::dispctl
