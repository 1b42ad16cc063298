// SPDX-License-Identifier: MIT
// dispsim: looks into the driver simulator and steers it.
//
//   dispsim status [--json]      the daemon: socket, connections, calls, chunks, model, rules
//   dispsim state [--json]       every setting the model keeps, and the tool blocks
//   dispsim reset                the model and the blocks back to their defaults
//   dispsim fault RULE...        add fault rules, all or none
//   dispsim faults               the rules in force, one a line (valid input again)
//   dispsim clear                drop every rule
//   dispsim clear-block panel|pq SELECTOR   forget one tool block
//   dispsim snapshot FILE.png [--overlay]   the panel's frame as PNG, windows outlined
//   dispsim save FILE, load FILE the model and the blocks to a file and back
//   dispsim rewind              answer from the recording again from its start
//   dispsim run [--trace FILE] [--socket PATH] [--preload PATH] -- PROGRAM ARGS...
//                                a program against a daemon of its own (run.h)
//   dispsim replay FILE [--until N|--step] [--snapshot-each DIR]
//                                a recording's requests sent again (replay.h)
//   dispsim diff A B [--json]    two recordings' settings side by side
//
// Exit status: 0 done, 1 the daemon refused (a bad rule, --no-faults) or
// FILE could not be written or read, 2 a usage error or no daemon to talk
// to; `run` exits with its program's.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/output.h"
#include "common/own_file.h"
#include "common/usage.h"
#include "dispmw_version.h"
#include "sim/client/client.h"
#include "sim/ctl/listings.h"
#include "sim/ctl/replay.h"
#include "sim/ctl/run.h"
#include "sim/daemon/faults.h"
#include "sim/daemon/session.h"
#include "sim/daemon/state_file.h"
#include "sim/protocol.h"

namespace {

using namespace dispmw::sim;
namespace usage = dispmw::common::usage;

// Turns one command line into one control line for the daemon and its answer into output and an
// exit status. check_command_word() vets the command before CLI11 parses, and main() then checks
// leftover words and operands itself, so that its messages can name the command. replay, diff and
// run branch off with a request struct and return their own function's status. The other commands
// build `line`, open a single connection and send it once; snapshot and save put the reply into a
// local file, the rest print it.
constexpr int kExitRefused = 1;
// Also returned when no connection opens or when the exchange itself fails, which keeps 1 for a
// daemon that answered with a refusal.
constexpr int kExitUsage = usage::kExitUsage;

constexpr std::string_view kCommands[] = {"status",   "state", "reset", "fault", "faults", "clear", "clear-block",
                                          "snapshot", "save",  "load",  "run",   "replay", "diff",  "rewind"};
// Feeds the suggestions only. What is accepted before the command is decided by the comparisons in
// check_command_word(), so the two must change together.
constexpr std::string_view kOptions[] = {"--socket", "--help", "--version", "-h", "-V"};

int fail(int status, const std::string &message)
{
    std::fprintf(stderr, "dispsim: %s\n", message.c_str());
    return status;
}

int usage_error(const std::string &message)
{
    return usage::fail("dispsim", message);
}

// PNG stores its numbers with the highest byte first: 00 00 07 80 gives 0x780, 1920. The cast to
// uint8_t keeps a byte of 0x80 or more from being sign-extended over the bits already gathered.
// The caller must make sure that four bytes follow `at`.
uint32_t big_endian(std::string_view bytes, std::size_t at)
{
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
}

// The daemon hands over the PNG bytes; the file is written here, by the
// user who asked, where they asked.
int write_snapshot(const std::string &path, const std::string &png)
{
    constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
    // The signature, then the header chunk: length, "IHDR", width, height.
    if (png.size() < 24 || std::string_view(png).substr(0, kSignature.size()) != kSignature ||
        std::string_view(png).substr(12, 4) != "IHDR")
        return fail(kExitRefused, "snapshot: the daemon's answer is not a PNG image");
    std::string why;
    if (!dispmw::common::write_own_file(path, png, &why))
        return fail(kExitRefused, "snapshot: " + path + ": " + why);
    std::printf("%s: %ux%u, %zu bytes\n", path.c_str(), big_endian(png, 16), big_endian(png, 20), png.size());
    return 0;
}

// The state file's text as a control line ("load JSON"), compacted when
// that makes it fit one request; empty with *why when it cannot.  It is
// parsed within the bounds the daemon reads it with, so that no file makes
// this program deep or large.
std::string load_line(const std::string &path, std::string *why)
{
    std::string text;
    if (!read_bounded_file(path, kMaxStateFile, "a state file", &text, why)) {
        *why = path + ": " + *why;
        return {};
    }
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        *why = path + " is empty: not a saved state";
        return {};
    }
    nlohmann::json state;
    std::string error;
    if (!dispmw::common::parse_bounded_json(text, state, error, dispmw::common::kMaxJsonDepth, kMaxStateValues)) {
        *why = path + ": " + error + ", so not a saved state";
        return {};
    }
    if (text.size() + 5 > kMaxRequestPayload) {
        text = state.dump();
        state = nullptr;
    }
    if (text.size() + 5 > kMaxRequestPayload) {
        *why = path + " holds " + std::to_string(text.size()) + " bytes of state even compacted, more than one " +
               "control request carries (" + std::to_string(kMaxRequestPayload - 5) +
               "): start dispsimd with --state " + path + " instead";
        return {};
    }
    return "load " + text;
}

// Checks the form only: the number is dropped and the daemon gets the text as typed. The whole
// text must be one unsigned 32-bit number, so "12ab" fails on the unread rest, "4294967296" on
// range and "-1" on its sign.
bool parse_selector(std::string_view text)
{
    // from_chars takes no "0x" itself, so the prefix is cut off first: "0x1F" leaves "1F" for base
    // 16. "0x" alone leaves nothing and is refused by the empty test.
    const bool hex = text.starts_with("0x") || text.starts_with("0X");
    const std::string_view digits = hex ? text.substr(2) : text;
    uint32_t v = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
    return !digits.empty() && r.ec == std::errc{} && r.ptr == digits.data() + digits.size();
}

// The command word, found before CLI11 sees the line, so that a missing or
// misspelt one gets a line of ours; nullopt when the line is fine as it is
// (a command, or only --help or --version).  Otherwise the exit status.
std::optional<int> check_command_word(int argc, char **argv)
{
    bool only_asks = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view a = argv[i];
        // The path is stepped over with its option, so that 'dispsim --socket state reset' finds
        // reset as the command and not state.
        if (a == "--socket") {
            if (i + 1 >= argc)
                return usage_error("--socket needs a PATH (see 'dispsim --help')");
            ++i;
        } else if (a.starts_with("--socket=")) {
        } else if (a == "-h" || a == "--help" || a == "-V" || a == "--version") {
            only_asks = true;
        } else if (a.starts_with("-")) {
            // Reached only for words before the command, since the loop ends at the first word
            // without a dash. Options after it are left to CLI11 and to main().
            return usage_error("no option '" + std::string(a) + "' before the command; " +
                               usage::suggestion(a, kOptions, "see 'dispsim --help'"));
        } else {
            break;
        }
    }
    // All words were options. 'dispsim --socket /tmp/s --help' ends here with only_asks set and
    // goes on to CLI11, which prints the help.
    if (i == argc) {
        if (only_asks)
            return std::nullopt;
        return usage_error("no command given: say what to do, as in 'dispsim state' (see 'dispsim --help')");
    }
    // The match is exact: "stat" is not taken as short for status but answered with a suggestion.
    const std::string_view word = argv[i];
    for (std::string_view c : kCommands)
        if (word == c)
            return std::nullopt;
    return usage_error("no command '" + std::string(word) + "'; " +
                       usage::suggestion(word, kCommands, "see 'dispsim --help' for the commands"));
}

// A file dispsim run writes (--trace, --snapshot): a regular file or none
// yet, in a directory that is there.  "" when it is, else why not.
std::string writable_place(const std::string &option, const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode))
            return {};
        return option + " " + path + ": not a regular file" +
               (option == "--trace" ? "; '--trace -' traces to standard error" : "");
    }
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return option + " " + path + ": no directory " + folder;
    return {};
}

// The options of run that only a daemon of its own takes, and the files it writes.
std::string check_run(const RunRequest &r, bool no_global_socket)
{
    if (r.strict && r.answer_from.empty())
        return "--strict refuses what a recording does not hold: give --answer-from FILE too";
    const bool own_daemon = r.socket.empty() && no_global_socket;
    for (const auto &[option, given] : {std::pair<const char *, bool>{"--faults", !r.faults.empty()},
                                        {"--answer-from", !r.answer_from.empty()},
                                        {"--hardware", !r.hardware.empty()},
                                        {"--trace", !r.trace.empty()}})
        if (given && !own_daemon)
            return std::string(option) + " sets up a daemon of run's own: drop --socket";
    if (!r.trace.empty() && r.trace != "-")
        if (std::string why = writable_place("--trace", r.trace); !why.empty())
            return why;
    if (!r.snapshot.empty())
        if (std::string why = writable_place("--snapshot", r.snapshot); !why.empty())
            return why;
    return {};
}

int dispsim_main(int argc, char **argv)
{
    if (const int status = print_listing({argv, static_cast<std::size_t>(argc)}); status >= 0)
        return status;
    if (const std::optional<int> status = check_command_word(argc, argv))
        return *status;

    CLI::App app{"dispsim: look into the driver simulator (dispsimd) and steer it"};
    app.set_version_flag("-V,--version", "dispsim " DISPSIM_VERSION " (libdispmw " DISPMW_VERSION_STRING ")",
                         "print the version and exit");
    app.require_subcommand(1, 1);
    std::string socket;
    app.add_option("--socket", socket,
                   "the daemon's socket (default: $DISPSIM_SOCKET, else $XDG_RUNTIME_DIR/dispsim/driver, "
                   "else /tmp/dispsim-$UID/driver)")
        ->type_name("PATH");
    bool json = false;
    CLI::App *status = app.add_subcommand("status", "the daemon: socket, connections, calls, chunks, model, rules");
    status->add_flag("--json", json, "as JSON");
    CLI::App *state = app.add_subcommand("state", "every setting the model keeps, and the tool blocks");
    state->add_flag("--json", json, "as JSON, with every state's keys and defaults");
    CLI::App *reset = app.add_subcommand("reset", "return the model and the blocks to their defaults");
    CLI::App *fault = app.add_subcommand("fault", "add fault rules, all or none; each rule is one of\n"
                                                  "  fail COMMAND|service:N [result R] [count N|always]\n"
                                                  "  reply QUERY FIELD=VALUE... [count N|always]\n"
                                                  "  fail chunk-alloc|chunk-free [result R] [count N|always]\n"
                                                  "(quoted or not: a rule starts at each 'fail' or 'reply')");
    // Rule words are no options of ours, "-1" included.
    fault->prefix_command();
    CLI::App *faults = app.add_subcommand("faults", "the rules in force, one a line, with the uses left");
    CLI::App *clear = app.add_subcommand("clear", "drop every fault rule");
    CLI::App *rewind = app.add_subcommand(
        "rewind", "answer from the daemon's recording (dispsimd --answer-from) again from its first call");
    CLI::App *clear_block = app.add_subcommand("clear-block", "forget the panel or PQ tool block kept under SELECTOR");
    std::string block_kind;
    std::string block_selector;
    clear_block->add_option("KIND", block_kind, "panel or pq")->type_name("panel|pq");
    clear_block->add_option("SELECTOR", block_selector, "the block's selector, decimal or 0x hex")
        ->type_name("SELECTOR");
    CLI::App *snapshot =
        app.add_subcommand("snapshot", "write the frame the panel shows now as a PNG file (1920x1080)");
    std::string file;
    bool overlay = false;
    snapshot->add_option("FILE", file, "the PNG file to write")->type_name("FILE.png");
    snapshot->add_flag("--overlay", overlay, "outline every window and label it with its plane and coordinates");
    CLI::App *save = app.add_subcommand("save", "write the model's settings and the blocks to FILE (JSON, 0600)");
    save->add_option("FILE", file, "the file to write")->type_name("FILE");
    CLI::App *load = app.add_subcommand("load", "replace the model's settings and the blocks with FILE's");
    load->add_option("FILE", file, "a file that save wrote")->type_name("FILE");
    CLI::App *run = app.add_subcommand("run", "run PROGRAM against a daemon of its own, started and stopped "
                                              "around it, and exit with its status");
    RunRequest request;
    run->add_option("--trace", request.trace, "the daemon's trace to FILE, - for standard error (default: no trace)")
        ->type_name("FILE|-");
    run->add_option("--socket", request.socket, "use the daemon already listening at PATH")->type_name("PATH");
    run->add_option("--preload", request.preload,
                    "the chunk memory stand-in to preload (default: $DISPSIM_CHUNKMEM, else the one beside "
                    "dispsim); an ARM program needs the ARM build's")
        ->type_name("PATH");
    run->add_option("--faults", request.faults, "the daemon starts with these fault rules, one a line")
        ->type_name("FILE");
    run->add_option("--answer-from", request.answer_from,
                    "the daemon answers from this recording first (dispsimd --answer-from)")
        ->type_name("FILE");
    run->add_flag("--strict", request.strict, "with --answer-from: refuse a call the recording does not hold");
    run->add_option("--hardware", request.hardware, "what the simulated TV has (dispsimd --hardware)")
        ->type_name("FILE|any");
    run->add_option("--snapshot", request.snapshot, "when the program has ended, write the panel's frame as PNG")
        ->type_name("FILE.png");
    run->add_option("PROGRAM", request.argv, "the program and its arguments, after --")->type_name("PROGRAM ARGS...");
    run->positionals_at_end();
    CLI::App *replay = app.add_subcommand("replay", "send a recording's requests to the daemon in order and report "
                                                    "where its answers differ from the recorded ones");
    ReplayRequest replay_request;
    uint64_t until = 0;
    replay->add_option("FILE", replay_request.file, "the recording, as dispmw-trace made it")->type_name("");
    auto *until_option = replay->add_option("--until", until, "stop after event N of the recording")->type_name("N");
    auto *step_option = replay->add_flag("--step", replay_request.step, "show each call and wait for Enter to send it");
    long replay_pid = 0;
    auto *pid_option =
        replay->add_option("--pid", replay_pid, "only the calls of process PID (default: every process's, in order)")
            ->type_name("PID");
    replay
        ->add_option("--snapshot-each", replay_request.snapshot_dir,
                     "write DIR/NNNNNN.png after each call NNNNNN that changes the model (the screen)")
        ->type_name("DIR");
    CLI::App *diff = app.add_subcommand("diff", "two recordings side by side: per setting what each ended with and "
                                                "the first change where they part");
    DiffRequest diff_request;
    diff->add_option("A", diff_request.a, "a recording")->type_name("");
    diff->add_option("B", diff_request.b, "another recording")->type_name("");
    diff->add_flag("--json", diff_request.json, "as JSON");
    for (CLI::App *sub : {status, state, reset, faults, clear, rewind, clear_block, snapshot, save, load, replay, diff})
        sub->allow_extras();

    const auto refuse = [&](const CLI::ParseError &e) {
        // An option of the command's: the command's name first.
        const std::string what = e.what();
        const std::string option = what.substr(0, what.find(':'));
        const CLI::App *sub = app.get_subcommands().empty() ? nullptr : app.get_subcommands().front();
        if (sub != nullptr && sub->get_option_no_throw(option) != nullptr)
            return usage_error(sub->get_name() + ": " + usage::describe(e, "dispsim " + sub->get_name() + " --help"));
        // run takes no extras: an option it does not know before '--' is its own.
        if (sub != nullptr && sub->get_name() == "run") {
            std::vector<std::string> spelled;
            for (const CLI::Option *o : sub->get_options())
                for (const std::string &long_name : o->get_lnames())
                    spelled.push_back("--" + long_name);
            const std::vector<std::string_view> names(spelled.begin(), spelled.end());
            for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
                const std::string_view a = argv[i];
                const std::string_view name = a.substr(0, a.find('='));
                if (name.starts_with("--") && std::find(names.begin(), names.end(), name) == names.end() &&
                    name != "--socket" && name != "--help")
                    return usage_error("run: no option '" + std::string(name) + "'; " +
                                       usage::suggestion(name, names, "see 'dispsim run --help'"));
            }
            return usage_error("run: " + usage::describe(e, "dispsim run --help"));
        }
        return usage_error(usage::describe(e, "dispsim --help"));
    };
    if (const std::optional<int> ended = usage::parse(app, argc, argv, refuse))
        return *ended;

    CLI::App *command = app.get_subcommands().front();
    const std::string name = command->get_name();
    const std::string see = "see 'dispsim " + name + " --help'";
    if (command != fault && command != run) {
        for (const std::string &extra : command->remaining()) {
            std::vector<std::string> spelled;
            for (const CLI::Option *o : command->get_options())
                for (const std::string &long_name : o->get_lnames())
                    spelled.push_back("--" + long_name);
            const std::vector<std::string_view> names(spelled.begin(), spelled.end());
            if (extra.starts_with("-"))
                return usage_error(name + ": no option '" + extra + "'; " + usage::suggestion(extra, names, see));
            return usage_error(name + ": unexpected argument '" + extra + "'; " + see);
        }
    }

    if (command == replay) {
        if (replay_request.file.empty())
            return usage_error("replay: give the recording FILE (" + see + ")");
        if (until_option->count() > 0 && step_option->count() > 0)
            return usage_error("replay: --until and --step exclude each other: give one (" + see + ")");
        if (until_option->count() > 0)
            replay_request.until = until;
        if (pid_option->count() > 0)
            replay_request.pid = replay_pid;
        replay_request.socket = socket;
        return replay_recording(replay_request);
    }
    if (command == diff) {
        if (diff_request.a.empty() || diff_request.b.empty())
            return usage_error("diff: give two recordings, A and B (" + see + ")");
        return diff_recordings(diff_request);
    }

    std::string line = name;
    if (command == fault) {
        const std::vector<std::string> words = fault->remaining();
        const std::string rules = rules_from_words(words);
        if (rules.empty())
            return usage_error("fault: give at least one rule, as in 'dispsim fault fail SetSrcWin' (" + see + ")");
        line += " " + rules;
    } else if (command == snapshot || command == save || command == load) {
        if (file.empty())
            return usage_error(name + ": give the FILE" + (command == snapshot ? ".png to write" : "") + " (" + see +
                               ")");
        if (command == snapshot && overlay)
            line += " overlay";
    } else if (command == clear_block) {
        if (block_kind != "panel" && block_kind != "pq")
            return usage_error("clear-block: say which block: panel or pq, then its selector (" + see + ")");
        if (!parse_selector(block_selector))
            return usage_error("clear-block: give the selector, decimal or 0x hex" +
                               (block_selector.empty() ? std::string() : ", not '" + block_selector + "'") + " (" +
                               see + ")");
        line += " " + block_kind + " " + block_selector;
    } else if (command == run) {
        if (request.argv.empty())
            return usage_error("run: give the program to run after '--', as in 'dispsim run -- ./app' (" + see + ")");
        if (const std::string why = check_run(request, socket.empty()); !why.empty())
            return usage_error("run: " + why + " (" + see + ")");
        if (request.socket.empty())
            request.socket = socket;
        return run_program(request);
    } else if (json) {
        line += " --json";
    }
    if (command == load) {
        std::string why;
        line = load_line(file, &why);
        if (line.empty())
            return fail(kExitRefused, "load: " + why);
    }

    const std::string path = socket_path(socket);
    std::string error;
    std::optional<Connection> connection = Connection::open(path, &error);
    if (!connection)
        return fail(kExitUsage, error);
    std::string reply;
    switch (connection->control(line, &reply)) {
    case Status::Ok:
        if (command == snapshot)
            return write_snapshot(file, reply);
        if (command == save) {
            if (!dispmw::common::write_own_file(file, reply, &error))
                return fail(kExitRefused, "save: " + file + ": " + error + " (not saved)");
            return 0;
        }
        std::fwrite(reply.data(), 1, reply.size(), stdout);
        return 0;
    case Status::Refused:
        return fail(kExitRefused, name + ": " + reply);
    case Status::BadVersion:
    case Status::BadFrame:
        break;
    }
    return fail(kExitUsage, name + ": " + reply);
}

} // namespace

int main(int argc, char **argv)
{
    return dispmw::common::finish_output("dispsim", dispsim_main(argc, argv));
}
