// SPDX-License-Identifier: MIT
// dispsim: looks into the driver simulator and steers it.
//
//   dispsim status [--json]      the daemon: socket, connections, calls, chunks, model, rules
//   dispsim state [--json]       every setting the model keeps, and the tool blocks
//   dispsim reset                the model and the blocks back to their defaults
//   dispsim fault RULE...        add fault rules, all or none
//   dispsim faults               the rules in force, one a line (valid input again)
//   dispsim clear                drop every rule
//   dispsim snapshot FILE.png [--overlay]   the panel's frame as PNG, windows outlined
//
// Exit status: 0 done, 1 the daemon refused (a bad rule, --no-faults) or
// FILE could not be written, 2 a usage error or no daemon to talk to.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/client/client.h"
#include "sim/daemon/faults.h"
#include "sim/protocol.h"

namespace {

using namespace dispmw::sim;

constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

int fail(int status, const std::string &message)
{
    std::fprintf(stderr, "dispsim: %s\n", message.c_str());
    return status;
}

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
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file)
        file.write(png.data(), static_cast<std::streamsize>(png.size()));
    if (file)
        file.close();
    if (!file)
        return fail(kExitRefused, "snapshot: " + path + ": " + std::strerror(errno));
    std::printf("%s: %ux%u, %zu bytes\n", path.c_str(), big_endian(png, 16), big_endian(png, 20), png.size());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"dispsim: look into the driver simulator (dispsimd) and steer it"};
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
    app.add_subcommand("reset", "return the model and the blocks to their defaults");
    CLI::App *fault = app.add_subcommand("fault", "add fault rules, all or none; each rule is one of\n"
                                                  "  fail COMMAND|service:N [result R] [count N|always]\n"
                                                  "  reply QUERY FIELD=VALUE... [count N|always]\n"
                                                  "  fail chunk-alloc|chunk-free [result R] [count N|always]\n"
                                                  "(quoted or not: a rule starts at each 'fail' or 'reply')");
    // Rule words are no options of ours, "-1" included.
    fault->prefix_command();
    app.add_subcommand("faults", "the rules in force, one a line, with the uses left");
    app.add_subcommand("clear", "drop every fault rule");
    CLI::App *snapshot =
        app.add_subcommand("snapshot", "write the frame the panel shows now as a PNG file (1920x1080)");
    std::string snapshot_file;
    bool overlay = false;
    snapshot->add_option("FILE", snapshot_file, "the PNG file to write")->required()->type_name("FILE.png");
    snapshot->add_flag("--overlay", overlay, "outline every window and label it with its plane and coordinates");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return kExitUsage;
    }

    const CLI::App *command = app.get_subcommands().front();
    std::string line = command->get_name();
    if (command == fault) {
        const std::vector<std::string> words = fault->remaining();
        const std::string rules = rules_from_words(words);
        if (rules.empty())
            return fail(kExitUsage, "fault: give at least one rule (dispsim fault --help)");
        line += " " + rules;
    } else if (command == snapshot) {
        if (overlay)
            line += " overlay";
    } else if (json) {
        line += " --json";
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
            return write_snapshot(snapshot_file, reply);
        std::fwrite(reply.data(), 1, reply.size(), stdout);
        return 0;
    case Status::Refused:
        return fail(kExitRefused, command->get_name() + ": " + reply);
    case Status::BadVersion:
    case Status::BadFrame:
        break;
    }
    return fail(kExitUsage, command->get_name() + ": " + reply);
}
