// SPDX-License-Identifier: MIT
// dispsim diff: what the driver was left with after each recording, setting
// by setting (the model's keys), and the first change where they part.  Each
// recording's successful setters go through a model of its own, as the
// simulator would take them; the tool blocks written count as settings too.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "sim/ctl/replay.h"
#include "sim/daemon/model.h"
#include "sim/recording/recording.h"
#include "wire/services.h"
#include "wire/tool_block.h"
#include "wire/tools.h"

namespace dispmw::sim {

namespace {

using recording::Event;

// Folds two recordings into histories of values, one per setting, and reports where those
// histories split. fold() goes through one recording's events in order and calls note() for a
// setting whose value changed, so the two sides line up by change and not by call number.
// diff_recordings() takes the union of both key sets, steps over the values both sides share at
// the start and prints what is left as text or JSON. Only values are compared; call numbers and
// commands serve the report.
struct Change {
    uint64_t n = 0;
    std::string command;
    std::string values;
};

// note() keeps the two maps in step: last[key] equals the values of changes[key].back(). Each
// vector is in event order, which the comparison by index relies on.
struct Folded {
    std::map<std::string, std::vector<Change>> changes; // by "state keys"
    std::map<std::string, std::string> last;
};

// "src_win mask=0x3: win=(...)" lines, by "src_win mask=0x3".
std::map<std::string, std::string> settings_of(const Model &model)
{
    std::map<std::string, std::string> out;
    const std::string text = model.to_text();
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        // The first ": " splits the line, so a later one stays in the values. A line without one
        // is dropped.
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos)
            out[line.substr(0, colon)] = line.substr(colon + 2);
        at = end + 1;
    }
    return out;
}

// Appends without looking for a repeat; callers must first check that the value is new.
void note(Folded *f, const std::string &key, const Event &e, const std::string &values)
{
    f->changes[key].push_back({e.n, recording::command_name(e), values});
    f->last[key] = values;
}

Folded fold(const recording::Recording &rec)
{
    Folded f;
    Model model;
    // Starts empty, so the first setter kept notes every line the model then prints, not just the
    // setting it touched.
    std::map<std::string, std::string> before;
    for (const Event &e : rec.events) {
        if (e.kind != Event::Kind::Call || !recording::succeeded(e))
            continue;
        if (e.service == IPC_SVC_DISP) {
            const catalogue::Decoded d = catalogue::decode(e.service, e.request.data(), e.request.size());
            if (d.command == nullptr || d.command->query())
                continue;
            std::vector<uint8_t> message = e.request;
            if (model.apply(*d.command, message) != Model::Outcome::Kept)
                continue;
            std::map<std::string, std::string> after = settings_of(model);
            for (const auto &[key, values] : after) {
                const auto it = before.find(key);
                if (it == before.end() || it->second != values)
                    note(&f, key, e, values);
            }
            // Moved only after the loop has read it; it is the baseline for the next setter.
            before = std::move(after);
        } else if (e.chunk && e.request.size() == wire::kToolMessageLength && e.before.size() >= 16) {
            uint32_t header[wire::kToolHeaderWords];
            // Copied out, since the byte buffer promises no alignment for 32-bit words.
            std::memcpy(header, e.before.data(), sizeof header);
            if (header[wire::kToolDirectionWord] == wire::kToolRead)
                continue; // a read changes nothing
            // The service name is part of the key, so equal selectors of the two tools stay apart:
            // selector 16 on the panel gives "panel_tool sel=0x10".
            char key[64];
            std::snprintf(key, sizeof key, "%s sel=0x%x", e.service == IPC_SVC_PANEL_TOOL ? "panel_tool" : "pq_tool",
                          header[0]);
            // The payload starts at byte 16 and at most 32 bytes of it are spelled out. A copy of
            // 60 bytes gives length=44, the hex of bytes 16 to 47, then "..".
            std::string values = "length=" + std::to_string(e.before.size() - 16) + " bytes=";
            char two[3];
            for (std::size_t i = 16; i < e.before.size() && i < 48; ++i) {
                std::snprintf(two, sizeof two, "%02x", e.before[i]);
                values += two;
            }
            if (e.before.size() > 48)
                values += "..";
            if (f.last.find(key) == f.last.end() || f.last[key] != values)
                note(&f, key, e, values);
        }
    }
    return f;
}

int fail(const std::string &message)
{
    std::fprintf(stderr, "dispsim: diff: %s\n", message.c_str());
    return 2;
}

// An index past the end means that this side's history ran out first; it becomes JSON null.
nlohmann::json change_json(const std::vector<Change> &changes, std::size_t i)
{
    if (i >= changes.size())
        return nullptr;
    return {{"call", changes[i].n}, {"command", changes[i].command}, {"values", changes[i].values}};
}

std::string change_text(const std::vector<Change> &changes, std::size_t i)
{
    if (i >= changes.size())
        return "no such change";
    return "call " + std::to_string(changes[i].n) + " " + changes[i].command + " " + changes[i].values;
}

} // namespace

int diff_recordings(const DiffRequest &r)
{
    std::string error;
    std::optional<recording::Recording> a = recording::read_file(r.a, &error);
    if (!a)
        return fail(error);
    std::optional<recording::Recording> b = recording::read_file(r.b, &error);
    if (!b)
        return fail(error);
    // A recording that was cut short is still compared. The notice goes to stderr, so JSON on
    // stdout stays parseable.
    if (!a->ended)
        std::fprintf(stderr, "dispsim: diff: %s: %s\n", r.a.c_str(), a->cut_short().c_str());
    if (!b->ended)
        std::fprintf(stderr, "dispsim: diff: %s: %s\n", r.b.c_str(), b->cut_short().c_str());
    const Folded fa = fold(*a);
    const Folded fb = fold(*b);
    // Used as a sorted set: a key found on both sides is visited once, and the report comes out in
    // key order.
    std::map<std::string, bool> keys;
    for (const auto &[k, v] : fa.changes)
        keys[k] = true;
    for (const auto &[k, v] : fb.changes)
        keys[k] = true;

    // Gives the references below something that outlives the loop to bind to when one side never
    // set the key.
    static const std::vector<Change> kNone;
    nlohmann::json differ = nlohmann::json::array();
    std::size_t same = 0;
    std::string text;
    for (const auto &[key, unused] : keys) {
        const auto ia = fa.changes.find(key);
        const auto ib = fb.changes.find(key);
        const std::vector<Change> &ca = ia == fa.changes.end() ? kNone : ia->second;
        const std::vector<Change> &cb = ib == fb.changes.end() ? kNone : ib->second;
        // With A = x, y, z and B = x, w the loop stops at 1, reported as change 2. With B = x
        // alone it also stops at 1, and B shows "no such change".
        std::size_t part = 0;
        while (part < ca.size() && part < cb.size() && ca[part].values == cb[part].values)
            ++part;
        // Whole histories must match: A = x, y and B = y end alike but still count as differing.
        if (part == ca.size() && part == cb.size()) {
            ++same;
            continue;
        }
        const std::string la = ca.empty() ? "not set" : ca.back().values;
        const std::string lb = cb.empty() ? "not set" : cb.back().values;
        text += key + ": A " + la + ", B " + lb + "\n  first parting, change " + std::to_string(part + 1) + ": A " +
                change_text(ca, part) + "; B " + change_text(cb, part) + "\n";
        differ.push_back(
            {{"setting", key},
             {"a", ca.empty() ? nlohmann::json(nullptr) : nlohmann::json(la)},
             {"b", cb.empty() ? nlohmann::json(nullptr) : nlohmann::json(lb)},
             {"parting", {{"change", part + 1}, {"a", change_json(ca, part)}, {"b", change_json(cb, part)}}}});
    }
    if (r.json) {
        const nlohmann::json out = {{"a", r.a}, {"b", r.b}, {"differ", differ}, {"same", same}};
        std::printf("%s\n", out.dump(2).c_str());
    } else {
        std::fputs(text.c_str(), stdout);
        std::printf("%zu settings differ, %zu the same\n", differ.size(), same);
    }
    // Works like diff(1): 0 for no difference, 1 for some, and 2 from fail() when a recording
    // can't be read.
    return differ.empty() ? 0 : 1;
}

} // namespace dispmw::sim
