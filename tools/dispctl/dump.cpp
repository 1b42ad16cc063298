// SPDX-License-Identifier: MIT
// dispctl dump: every query that takes only keys, called for every
// combination of the keys' values, one line (or JSON object) each.
#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "parser.h"
#include "shared.h"
#include "values.h"

namespace dispmw::dispctl {
namespace {

// The queries that dump calls: every one the driver answers that takes
// nothing but keys (no block, no tool transfer, no fixed forwarding copy).
bool dumped(const Signature &s)
{
    const catalogue::Command *c = s.catalogue_command();
    if (c == nullptr || !c->query() || s.tool() || !s.fixed.empty())
        return false;
    return std::none_of(s.params.begin(), s.params.end(),
                        [&](const Param &p) { return p.type == Type::Block || (p.input() && !sig::key(s, p)); });
}

// The values of a dump key that no --KEY list gives: what the simulator
// has, or on a TV the two displays, the main and the sub plane, OSD 0 and 1,
// and 0 for any other key.
std::vector<uint32_t> default_keys(std::string_view command, std::string_view key,
                                   const std::optional<SimulatedHardware> &hardware)
{
    const bool planes = key == "mask" || (key == "plane" && command == "get-src-plane-enable-ex");
    const bool osds = key == "window" || (key == "plane" && command == "get-osd-luma");
    if (hardware && !hardware->any) {
        if (key == "disp" || key == "inst")
            return hardware->displays;
        if (planes)
            return hardware->planes;
        if (osds)
            return hardware->osds;
    }
    if (key == "disp")
        return {0, 1};
    if (planes)
        return {0x1, 0x2};
    if (osds)
        return {0, 1};
    return {0};
}

} // namespace

// The keys of those queries, each once, in the order of the first.
std::vector<std::string> dump_keys()
{
    std::vector<std::string> keys;
    for (const Signature &s : sig::signatures()) {
        if (!dumped(s))
            continue;
        for (std::size_t i : sig::argument_order(s)) {
            const std::string k(s.params[i].option);
            if (std::find(keys.begin(), keys.end(), k) == keys.end())
                keys.push_back(k);
        }
    }
    return keys;
}

// dump: every query for every combination of the keys it takes.
int run_dump(const Context &ctx, const Parser &parser)
{
    // Only the lists given; the rest as the driver's TV has them.
    std::map<std::string, std::vector<uint32_t>> keys;
    for (const auto &[key, text] : parser.dump_text()) {
        if (parser.dump_app()->get_option("--" + key)->count() == 0)
            continue;
        std::string_view rest = text;
        while (true) {
            const std::size_t comma = rest.find(',');
            keys[key].push_back(parse_unsigned(rest.substr(0, comma), 32, "dump --" + key));
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    const std::optional<SimulatedHardware> hardware = asked_hardware();
    const Style style = style_of(ctx.flags);
    Json all = Json::array();
    std::size_t answered = 0, failed = 0;
    for (const Signature &s : sig::signatures()) {
        if (!dumped(s))
            continue;
        const std::vector<std::size_t> order = sig::argument_order(s);
        std::map<std::string, std::vector<uint32_t>> choice;
        for (std::size_t j : order) {
            const std::string k(s.params[j].option);
            const auto given = keys.find(k);
            choice[k] = given != keys.end() ? given->second : default_keys(s.command, k, hardware);
        }
        if (std::any_of(choice.begin(), choice.end(), [](const auto &c) { return c.second.empty(); }))
            continue; // a key of which this TV has none
        // Every combination of the key values, the first key slowest.
        std::vector<std::size_t> at(order.size(), 0);
        for (bool more = true; more;) {
            std::vector<Value> values(s.params.size());
            std::string line(s.command);
            Json key_json = Json::object();
            for (std::size_t j = 0; j < order.size(); ++j) {
                const Param &p = s.params[order[j]];
                const std::vector<uint32_t> &choices = choice[std::string(p.option)];
                const uint32_t v = choices[at[j]];
                if (bits_of(p.type) < 32 && v >> bits_of(p.type) != 0)
                    throw UsageError("dump --" + std::string(p.option) + ": " + std::to_string(v) +
                                     " does not fit in " + std::to_string(bits_of(p.type)) + " bits");
                values[order[j]].number = v;
                line += ' ' + output_name(p.option) + '=' + show_number(v, bits_of(p.type), show_of(s, p), style);
                key_json[output_name(p.option)] = v;
            }
            for (std::size_t i = 0; i < s.params.size(); ++i)
                if (s.params[i].highest != sig::kUnchecked)
                    values[i].number = UINT32_MAX;
            t_notes = {};
            const std::optional<int> result = sig::call(s, values);
            Json entry = {{"command", std::string(s.command)}, {"function", std::string(s.c_name)}, {"keys", key_json}};
            entry["result"] = result ? Json(*result) : Json(nullptr);
            if (result && *result == 0) {
                ++answered;
                Json fields = Json::object();
                for (const Output &o : value_outputs(s, values, style)) {
                    if (o.text)
                        line += ' ' + o.name + '=' + *o.text;
                    if (o.json)
                        fields[o.name] = *o.json;
                }
                entry["outputs"] = fields;
            } else {
                ++failed;
                const std::string why = failure(s, &values, style);
                line += " failed: " + why;
                entry["error"] = why;
            }
            if (ctx.flags.json)
                all.push_back(entry);
            else
                ctx.io.out << line << '\n';
            // The next combination.
            more = false;
            for (std::size_t j = order.size(); j-- > 0;) {
                if (++at[j] < choice[std::string(s.params[order[j]].option)].size()) {
                    more = true;
                    break;
                }
                at[j] = 0;
            }
        }
    }
    if (ctx.flags.json)
        ctx.io.out << all.dump() << '\n';
    if (failed == 0)
        return kAnswered0;
    ctx.io.err << "dispctl: dump: " << failed << " of " << answered + failed << " queries failed"
               << (answered == 0 ? ", none answered" : "") << '\n';
    return answered == 0 ? kNoneAnswered : kAnswered1;
}

} // namespace dispmw::dispctl
