// SPDX-License-Identifier: MIT
#include "sim/ctl/listings.h"

#include <cstdio>

#include "catalogue/catalogue.h"
#include "sim/daemon/model.h"
#include "sim/daemon/values.h"

namespace dispmw::sim {

std::string completion_words(std::string_view after)
{
    std::string out;
    for (const catalogue::Command &c : catalogue::commands())
        if (after == "fail" || (after == "reply" && c.query()))
            out += std::string(c.name) + "\n";
    return out;
}

namespace {

std::string joined(const std::string &list, std::string_view none)
{
    return list.empty() ? std::string(none) : list;
}

void append(std::string &list, std::string_view item)
{
    if (!list.empty())
        list += ", ";
    list += item;
}

// `name`, built in steps: GCC 12 warns falsely (-Wrestrict, bug 105329) on "`" + a temporary string.
std::string code(std::string_view name)
{
    std::string text(1, '`');
    text += name;
    text += '`';
    return text;
}

} // namespace

std::string state_table()
{
    std::string out = "| State | Keys | Values and their defaults | Set by | Read by |\n|---|---|---|---|---|\n";
    for (const std::string_view state : Model::states()) {
        std::string keys, values, set_by, read_by;
        for (const KeyInfo &k : Model::keys(state))
            append(keys, code(k.name));
        for (const FieldValue &f : Model::defaults(state))
            append(values, code(f.name) + " " + value_text(f.value));
        for (const std::string_view c : Model::commands_of(state, false))
            append(set_by, c);
        for (const std::string_view c : Model::commands_of(state, true))
            append(read_by, c);
        out += "| `" + std::string(state) + "` | " + joined(keys, "none") + " | " + values + " | " +
               joined(set_by, "(the driver's own report)") + " | " + joined(read_by, "(none)") + " |\n";
    }
    return out;
}

int print_listing(std::span<char *const> argv)
{
    const std::string_view word = argv.size() > 1 ? argv[1] : "";
    std::string out;
    if (word == "__complete" && argv.size() == 3)
        out = completion_words(argv[2]);
    else if (word == "__state-table" && argv.size() == 2)
        out = state_table();
    else if (word == "__complete" || word == "__state-table")
        return 2;
    else
        return -1;
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

} // namespace dispmw::sim
