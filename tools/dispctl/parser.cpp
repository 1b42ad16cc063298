// SPDX-License-Identifier: MIT
#include "parser.h"

#include <algorithm>
#include <utility>

namespace dispmw::dispctl {

Parser::Parser() : app_("dispctl")
{
    // Help is ours (it is made from the table), so CLI11 adds none.
    app_.set_help_flag();
    app_.fallthrough();
    // What CLI11 does not know is ours to name (see extras()).
    app_.allow_extras();
    app_.add_flag("-v,--verbose", flags_.verbose);
    app_.add_flag("--json", flags_.json);
    app_.add_option("-f,--file", flags_.file);
    app_.add_flag("--keep-going", flags_.keep_going);
    app_.add_flag("-h,--help", flags_.help);
    app_.add_flag("-V,--version", flags_.version);
    app_.add_option("--socket", flags_.socket);
    app_.add_option("--format", flags_.format);
    list_ = app_.add_subcommand("list");
    list_->add_flag("--usage", list_usage_);
    list_->allow_extras();
    help_ = app_.add_subcommand("help");
    help_->add_option("command", topic_);
    help_->allow_extras();
    dump_ = app_.add_subcommand("dump");
    dump_->allow_extras();
    for (const std::string &k : dump_keys()) {
        dump_text_[k].clear();
        dump_->add_option("--" + k, dump_text_[k]);
    }
    complete_ = app_.add_subcommand("__complete");
    complete_->add_option("command", topic_);
    complete_->allow_extras();
    for (const Signature &s : sig::signatures())
        add(s);
    app_.require_subcommand(0, 1);
}

const Flags &Parser::parse(std::vector<std::string> args)
{
    app_.clear();
    flags_ = {};
    topic_.clear();
    list_usage_ = false;
    for (auto &[k, text] : dump_text_)
        text.clear();
    for (Given &g : given_)
        g.forget();
    std::reverse(args.begin(), args.end());
    app_.parse(std::move(args));
    return flags_;
}

std::optional<std::string> Parser::extras() const
{
    // Only the main app and the one subcommand given can hold any.
    std::vector<std::string> left = app_.remaining(false);
    if (left.empty())
        for (const CLI::App *sub : app_.get_subcommands())
            if (left = sub->remaining(false); !left.empty())
                break;
    if (left.empty())
        return std::nullopt;
    return left.front();
}

const Given *Parser::command() const
{
    for (const Given &g : given_)
        if (g.app->parsed())
            return &g;
    return nullptr;
}

void Parser::add(const Signature &s)
{
    Given &g = given_.emplace_back();
    g.signature = &s;
    g.app = app_.add_subcommand(std::string(s.command), std::string(s.summary));
    g.app->alias(std::string(s.c_name));
    g.app->allow_extras();
    g.text.resize(s.params.size());
    g.named.assign(s.params.size(), nullptr);
    bool positional = false;
    for (std::size_t i = 0; i < s.params.size(); ++i) {
        const Param &p = s.params[i];
        if (takes_value(p)) {
            g.named[i] = g.app->add_option("--" + std::string(p.option), g.text[i], std::string(p.meaning));
            positional = true;
        } else if (p.input() && p.type == Type::Fca) {
            for (std::size_t k = 0; k < sig::kFcaFields.size(); ++k)
                g.fca_named[k] = g.app->add_option("--" + std::string(sig::kFcaFields[k]), g.fca_text[k]);
        }
    }
    if (positional)
        g.app->add_option("arguments", g.positional);
    if (has_block(s, true)) {
        g.in_opt = g.app->add_option("--in", g.in);
        g.hex_opt = g.app->add_option("--hex", g.hex);
        g.in_opt->excludes(g.hex_opt);
    }
    if (has_block(s, false))
        g.out_opt = g.app->add_option("--out", g.out);
    g.app->add_flag("-h,--help", g.help);
}

} // namespace dispmw::dispctl
