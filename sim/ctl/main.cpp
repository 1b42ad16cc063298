// SPDX-License-Identifier: MIT
// dispsim: looks into the driver simulator and steers it.
//
//   dispsim status [--json]      the daemon: socket, connections, calls, chunks, model, rules
//   dispsim state [--json]       every setting the model keeps, and the tool blocks
//   dispsim reset                the model and the blocks back to their defaults
//   dispsim fault RULE...        add fault rules, all or none
//   dispsim faults               the rules in force, one a line (valid input again)
//   dispsim clear                drop every rule
//
// Exit status: 0 done, 1 the daemon refused (a bad rule, --no-faults), 2 a
// usage error or no daemon to talk to.
#include <cstdio>
#include <optional>
#include <string>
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
