// SPDX-License-Identifier: MIT
// dispctl's commands: one subcommand per export, made from the signature
// table, and `list`, `help`, `dump` and batch files around them.  This file
// reads one command line and hands it to its area: help.cpp, dump.cpp,
// batch.cpp, call.cpp (one call), parser.cpp (the command line itself).
#include "dispctl.h"

#include <android/log.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "call.h"
#include "common/bounded_json.h"
#include "common/nearest.h"
#include "dispmw_version.h"
#include "parser.h"
#include "shared.h"
#include "values.h"

namespace dispmw::dispctl {

thread_local Notes t_notes;
bool g_watching = false;

namespace {

// A batch's first pass keeps the calls it checked up to this size each.
constexpr std::size_t kKeptBytes = 64u << 10;

// "; did you mean 'set-hue'?" when one name is near, else "".
std::string suggestion(std::string_view given, const std::vector<std::string> &names)
{
    const std::string_view best = common::nearest(given, names, std::max<std::size_t>(2, given.size() / 4));
    return best.empty() ? "" : "; did you mean '" + std::string(best) + "'?";
}

std::vector<std::string> command_names()
{
    std::vector<std::string> names = {"list", "help", "dump"};
    for (const Signature &s : sig::signatures())
        names.emplace_back(s.command);
    return names;
}

std::vector<std::string> global_options()
{
    return {"-v",     "--verbose",    "--json", "--format",  "--socket", "-f",
            "--file", "--keep-going", "-V",     "--version", "-h",       "--help"};
}

// The options a command takes, for a suggestion and for completion.
std::vector<std::string> options_of(std::string_view command)
{
    std::vector<std::string> names;
    if (command == "list")
        return {"--usage", "--json"};
    if (command == "dump") {
        for (const std::string &k : dump_keys())
            names.push_back("--" + k);
        names.emplace_back("--json");
        return names;
    }
    const Signature *s = sig::find(command);
    if (s == nullptr)
        return names;
    for (std::size_t i : sig::argument_order(*s)) {
        const Param &p = s->params[i];
        if (takes_value(p))
            names.push_back("--" + std::string(p.option));
        else if (p.type == Type::Fca)
            for (std::string_view m : sig::kFcaFields)
                names.push_back("--" + std::string(m));
    }
    if (has_block(*s, true))
        names.insert(names.end(), {"--in", "--hex"});
    if (has_block(*s, false))
        names.emplace_back("--out");
    names.insert(names.end(), {"--json", "--help"});
    return names;
}

// CLI11's complaints, in dispctl's words.
std::string parse_problem(const CLI::ParseError &e)
{
    const std::string what = e.what();
    const std::string name = what.substr(0, what.find(':'));
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) != nullptr) {
        if (what.find("At most") != std::string::npos || what.find("at most") != std::string::npos)
            return name + " is given more than once";
        return name + " needs a value";
    }
    if (dynamic_cast<const CLI::ExcludesError *>(&e) != nullptr)
        return "give --in or --hex, not both";
    return "this command line cannot be read";
}

// The library's lines on standard error, one each: "D DispMiddleware: text"
// (liblog's own logger adds a time stamp and leaves an empty line after
// each, since the library's formats end in a newline).
void log_one_line(const struct __android_logger_data *data, const char *message)
{
    static constexpr char kLetters[] = "??VDIWEF";
    const unsigned priority = static_cast<unsigned>(data->priority);
    const char letter = priority < sizeof kLetters - 1 ? kLetters[priority] : '?';
    std::string_view text(message != nullptr ? message : "");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    std::fprintf(stderr, "%c %s: %.*s\n", letter, data->tag != nullptr ? data->tag : "", static_cast<int>(text.size()),
                 text.data());
    if (priority >= ANDROID_LOG_WARN)
        t_notes.log.assign(text);
}

} // namespace

int usage(const Context &ctx, std::string_view message)
{
    ctx.io.err << "dispctl: " << ctx.where << message << '\n';
    if (ctx.in_batch && ctx.flags.json)
        ctx.io.out << Json{{"line", ctx.line}, {"error", std::string(message)}}.dump() << '\n';
    return kUsage;
}

int run_line(const std::vector<std::string> &args, const Context &outer, Parser &parser)
{
    Context ctx = outer;
    const Given *command = nullptr;
    const auto named = [&](std::string_view message) {
        return usage(ctx, command != nullptr ? std::string(command->signature->command) + ": " + std::string(message)
                                             : std::string(message));
    };
    try {
        // The first word that is no option is the command (a value after an
        // option that takes one is not).
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string &a = args[i];
            if (a == "-f" || a == "--file" || a == "--socket" || a == "--format") {
                ++i;
                continue;
            }
            if (a.starts_with('-'))
                continue;
            if (a != "list" && a != "help" && a != "dump" && a != "__complete" && sig::find(a) == nullptr)
                return usage(ctx, "no command '" + common::quoted_excerpt(a) + "'" + suggestion(a, command_names()) +
                                      (suggestion(a, command_names()).empty() ? " (dispctl list shows them all)" : ""));
            break;
        }
        const Flags flags = parser.parse(args);
        command = parser.command();
        if (std::optional<std::string> extra = parser.extras()) {
            const std::string where = command != nullptr ? std::string(command->signature->command)
                                      : parser.listing() ? "list"
                                      : parser.dumping() ? "dump"
                                                         : "";
            if (extra->starts_with('-')) {
                const std::string option = extra->substr(0, extra->find('='));
                std::vector<std::string> known = options_of(where);
                const std::vector<std::string> global = global_options();
                known.insert(known.end(), global.begin(), global.end());
                return named("no option '" + common::quoted_excerpt(option) + "'" + suggestion(option, known));
            }
            return named("too many arguments, from '" + common::quoted_excerpt(*extra) + "' on");
        }
        ctx.flags.verbose = outer.flags.verbose || flags.verbose;
        ctx.flags.json = outer.flags.json || flags.json;
        if (!flags.format.empty()) {
            if (flags.format != "dec" && flags.format != "hex")
                return usage(ctx, "--format: '" + flags.format + "' is neither dec nor hex");
            ctx.flags.format = flags.format;
        }
        if (ctx.flags.verbose) {
            __android_log_set_minimum_priority(ANDROID_LOG_DEBUG);
            __android_log_set_logger(log_one_line);
        }
        if (!flags.socket.empty()) {
            if (ctx.in_batch)
                return usage(ctx, "--socket is for the command line, not for the lines of a batch file");
            // The simulator's stand-in reads it at the first call; the target's library never does.
            ::setenv("DISPSIM_SOCKET", flags.socket.c_str(), 1);
        }
        if (flags.version) {
            if (!ctx.check)
                ctx.io.out << "dispctl " << DISPCTL_VERSION << " (libdispmw " << DISPMW_VERSION_STRING << ")\n";
            return kAnswered0;
        }
        if (flags.help) {
            if (!ctx.check)
                general_help(ctx.io.out);
            return kAnswered0;
        }
        if (!flags.file.empty() || flags.keep_going) {
            if (ctx.in_batch)
                return usage(ctx, "-f and --keep-going are not for the lines of a batch file");
            if (flags.file.empty())
                return usage(ctx, "--keep-going goes with -f FILE");
            if (command != nullptr || parser.listing() || parser.helping() || parser.dumping())
                return usage(ctx, "-f FILE takes its commands from FILE, not from the command line");
            ctx.flags.file = flags.file;
            ctx.flags.keep_going = flags.keep_going;
            return run_batch(ctx, parser);
        }
        if (parser.completing()) {
            const std::vector<std::string> &topic = parser.topic();
            const std::vector<std::string> words = topic.empty() ? command_names() : options_of(topic[0]);
            for (const std::string &w : words)
                ctx.io.out << w << '\n';
            if (topic.empty())
                for (const std::string &w : global_options())
                    ctx.io.out << w << '\n';
            return kAnswered0;
        }
        if (parser.listing()) {
            if (!ctx.check)
                list(ctx.io.out, parser.list_usage(), ctx.flags.json);
            return kAnswered0;
        }
        if (parser.dumping()) {
            if (ctx.check)
                return kAnswered0;
            try {
                return run_dump(ctx, parser);
            } catch (const UsageError &e) {
                return usage(ctx, std::string("dump: ") + e.what());
            }
        }
        if (parser.helping()) {
            const std::vector<std::string> &topic = parser.topic();
            if (topic.empty()) {
                if (!ctx.check)
                    general_help(ctx.io.out);
                return kAnswered0;
            }
            const Signature *s = topic.size() == 1 ? sig::find(topic[0]) : nullptr;
            if (s == nullptr)
                return usage(
                    ctx, "help: no command '" + topic[0] + "'" + suggestion(topic[0], command_names()) +
                             (suggestion(topic[0], command_names()).empty() ? " (dispctl list shows them all)" : ""));
            if (!ctx.check)
                command_help(*s, ctx.io.out);
            return kAnswered0;
        }
        if (command == nullptr)
            return usage(ctx, "no command given (dispctl --help shows the usage)");
        if (command->help) {
            if (!ctx.check)
                command_help(*command->signature, ctx.io.out);
            return kAnswered0;
        }
        try {
            if (ctx.check && ctx.keep != nullptr) {
                auto call = std::make_unique<Call>(*command, ctx);
                call->prepare();
                // A call that holds much (a large --in block) is parsed again instead.
                if (call->held() <= kKeptBytes)
                    *ctx.keep = std::move(call);
                return kAnswered0;
            }
            return Call(*command, ctx).run();
        } catch (const UsageError &e) {
            return usage(ctx, std::string(command->signature->command) + ": " + e.what());
        }
    } catch (const CLI::ParseError &e) {
        command = parser.command();
        return named(parse_problem(e));
    } catch (const UsageError &e) {
        return usage(ctx, e.what());
    }
}

void note_driver_result(uint32_t service, int32_t result) noexcept
{
    t_notes.driver_called = true;
    t_notes.service = service;
    t_notes.result = result;
}

void install_log_lines() noexcept
{
    __android_log_set_logger(log_one_line);
    g_watching = true;
}

int run(const std::vector<std::string> &args, const Io &io)
{
    // Flags{}, not {}: with the latter GCC 12 -O3 warns falsely that flags.file may be uninitialised.
    const Context ctx{io, Flags{}, "", false, false};
    Parser parser;
    return run_line(args, ctx, parser);
}

} // namespace dispmw::dispctl
