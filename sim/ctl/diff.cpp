// SPDX-License-Identifier: MIT
// dispsim diff: what the driver was left with after each recording, setting
// by setting (the model's keys), and the first change where they part.  Each
// recording's successful setters go through models of their own, as the
// simulator would take them; a setter the driver refused is a change of its
// own (with its result), so that the cause of a difference shows where it
// happened; the tool blocks written count as settings too, compared whole.
// Each call costs the same whatever came before it: only the settings it
// touches are read back.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "sim/ctl/replay.h"
#include "sim/daemon/model.h"
#include "sim/daemon/values.h"
#include "sim/recording/recording.h"
#include "wire/services.h"
#include "wire/tool_block.h"
#include "wire/tools.h"

namespace dispmw::sim {

namespace {

using recording::Event;

// The command that sets two states, each from a field of its own name.
constexpr std::string_view kBothWindows = "SetSrcWin_and_SetDispWin";

struct Change {
    uint64_t n = 0;
    long pid = 0; // another process than the header's: named
    std::string command;
    std::string values;                          // "win=(0,0,1920,1080)", what compares
    nlohmann::json fields;                       // the same as JSON
    std::shared_ptr<std::vector<uint8_t>> block; // a tool block's payload, compared whole
    bool refused = false;
    int32_t result = 0;

    [[nodiscard]] bool same(const Change &o) const
    {
        if (refused != o.refused || (refused && result != o.result) || values != o.values)
            return false;
        if ((block == nullptr) != (o.block == nullptr))
            return false;
        return block == nullptr || *block == *o.block;
    }
};

struct Folded {
    long pid = 0;
    std::map<std::string, std::vector<Change>> changes; // by "state keys"
};

// Models without a bound between them: when one is full, the next takes the
// settings it has no room for (a setting lives in exactly one of them).
class Settings {
public:
    // The model that kept the setter's values; nullptr when none did.
    const Model *apply(const catalogue::Command &command, std::vector<uint8_t> &message)
    {
        for (const std::unique_ptr<Model> &m : models_) {
            const Model::Outcome o = m->apply(command, message);
            if (o != Model::Outcome::Full)
                return o == Model::Outcome::Kept ? m.get() : nullptr;
        }
        models_.push_back(std::make_unique<Model>());
        return models_.back()->apply(command, message) == Model::Outcome::Kept ? models_.back().get() : nullptr;
    }

private:
    std::vector<std::unique_ptr<Model>> models_;
};

// The states a setter sets.
std::vector<std::string_view> states_of(const catalogue::Command &c)
{
    if (c.name == kBothWindows)
        return {"src_win", "disp_win"};
    if (c.state.empty())
        return {};
    return {c.state};
}

// "disp_win mask=0x1 disp=0x0" and the keys to read it by; false when the
// command does not carry the state's keys.
bool key_of(const catalogue::Command &c, std::string_view state, std::span<const uint8_t> message, std::string *key,
            std::vector<KeyValue> *keys)
{
    *key = std::string(state);
    for (const KeyInfo &k : Model::keys(state)) {
        const catalogue::Field *f = c.field(k.name);
        if (f == nullptr || f->kind != catalogue::Kind::Key)
            return false;
        const uint64_t v = catalogue::unsigned_value(*f, message);
        keys->push_back({k.name, v});
        *key += ' ';
        *key += k.name;
        *key += '=';
        *key += value_text(Value::of_unsigned(k.show, k.width, v));
    }
    return true;
}

Value value_of(const catalogue::Field &f, std::span<const uint8_t> message)
{
    Value v;
    v.show = f.show;
    v.width = std::min<uint16_t>(f.width, kMaxValueWidth);
    if (f.offset + v.width <= message.size())
        std::memcpy(v.bytes.data(), message.data() + f.offset, v.width);
    return v;
}

void add_value(Change *c, std::string_view name, const Value &v)
{
    if (!c->values.empty())
        c->values += ' ';
    c->values += std::string(name) + "=" + value_text(v);
    c->fields[std::string(name)] = value_json(v);
}

class Folder {
public:
    explicit Folder(long pid) { f_.pid = pid; }

    void take(const Event &e)
    {
        if (e.kind != Event::Kind::Call)
            return;
        if (e.service == IPC_SVC_DISP)
            display(e);
        else if (e.chunk && e.request.size() == wire::kToolMessageLength && e.before.size() >= wire::kToolHeaderSize)
            tool(e);
    }

    Folded done() { return std::move(f_); }

private:
    Change change(const Event &e) const
    {
        Change c;
        c.n = e.n;
        c.pid = e.pid == f_.pid ? 0 : e.pid;
        c.command = recording::command_name(e);
        c.fields = nlohmann::json::object();
        if (!recording::succeeded(e)) {
            c.refused = true;
            c.result = e.result;
        }
        return c;
    }

    void display(const Event &e)
    {
        const catalogue::Decoded d = catalogue::decode(e.service, e.request.data(), e.request.size());
        if (d.command == nullptr || d.command->query())
            return;
        const catalogue::Command &command = *d.command;
        const std::vector<std::string_view> states = states_of(command);
        if (!recording::succeeded(e)) {
            // Refused: what it would have set, at its place.
            for (const std::string_view state : states) {
                std::string key;
                std::vector<KeyValue> keys;
                if (!key_of(command, state, e.request, &key, &keys))
                    continue;
                Change c = change(e);
                for (const catalogue::Field &f : command.fields) {
                    if (f.kind != catalogue::Kind::Value)
                        continue;
                    if (command.name == kBothWindows && f.name != state)
                        continue;
                    add_value(&c, command.name == kBothWindows ? "win" : f.name, value_of(f, e.request));
                }
                f_.changes[key].push_back(std::move(c));
            }
            return;
        }
        std::vector<uint8_t> message = e.request;
        const Model *model = settings_.apply(command, message);
        if (model == nullptr)
            return;
        for (const std::string_view state : states) {
            std::string key;
            std::vector<KeyValue> keys;
            if (!key_of(command, state, e.request, &key, &keys))
                continue;
            const std::optional<std::vector<FieldValue>> fields = model->read(state, keys);
            if (!fields)
                continue;
            Change c = change(e);
            for (const FieldValue &f : *fields)
                if (f.set)
                    add_value(&c, f.name, f.value);
            std::vector<Change> &list = f_.changes[key];
            const Change *last = nullptr;
            for (auto it = list.rbegin(); it != list.rend(); ++it)
                if (!it->refused) {
                    last = &*it;
                    break;
                }
            if (last == nullptr || last->values != c.values)
                list.push_back(std::move(c));
        }
    }

    void tool(const Event &e)
    {
        uint32_t header[wire::kToolHeaderWords];
        std::memcpy(header, e.before.data(), sizeof header);
        if (header[wire::kToolDirectionWord] == wire::kToolRead)
            return; // a read changes nothing
        char key[64];
        std::snprintf(key, sizeof key, "%s sel=0x%x", e.service == IPC_SVC_PANEL_TOOL ? "panel_tool" : "pq_tool",
                      header[0]);
        Change c = change(e);
        c.block = std::make_shared<std::vector<uint8_t>>(e.before.begin() + wire::kToolHeaderSize, e.before.end());
        c.values = "length=" + std::to_string(c.block->size());
        c.fields["length"] = c.block->size();
        std::vector<Change> &list = f_.changes[key];
        if (c.refused || list.empty() || list.back().refused || !list.back().same(c))
            list.push_back(std::move(c));
    }

    Folded f_;
    Settings settings_;
};

Folded fold(const recording::Recording &rec)
{
    Folder folder(rec.header.pid);
    for (const Event &e : rec.events)
        folder.take(e);
    return folder.done();
}

int fail(const std::string &message)
{
    std::fprintf(stderr, "dispsim: diff: %s\n", message.c_str());
    return 2;
}

std::string hex(std::span<const uint8_t> bytes)
{
    std::string out;
    char two[3];
    for (const uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// Where two blocks first differ: the offset in the payload, or npos.
std::size_t first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return i;
    return a.size() == b.size() ? std::string::npos : n;
}

std::string byte_at(const std::vector<uint8_t> &block, std::size_t at)
{
    return at < block.size() ? "0x" + hex(std::span(block).subspan(at, 1)) : "its end";
}

const Change *last_set(const std::vector<Change> &changes)
{
    for (auto it = changes.rbegin(); it != changes.rend(); ++it)
        if (!it->refused)
            return &*it;
    return nullptr;
}

std::string call_of(const Change &c)
{
    return (c.pid != 0 ? "process " + std::to_string(c.pid) + " " : "") + "call " + std::to_string(c.n) + " " +
           c.command;
}

std::string change_text(const std::vector<Change> &changes, std::size_t i)
{
    if (i >= changes.size())
        return "no such change";
    const Change &c = changes[i];
    std::string out = call_of(c);
    if (!c.values.empty())
        out += " " + c.values;
    if (c.refused)
        out += " refused (result " + std::to_string(c.result) + ")";
    return out;
}

nlohmann::json change_json(const std::vector<Change> &changes, std::size_t i)
{
    if (i >= changes.size())
        return nullptr;
    const Change &c = changes[i];
    nlohmann::json out = {{"call", c.n}, {"command", c.command}, {"values", c.fields}};
    if (c.pid != 0)
        out["process"] = c.pid;
    if (c.refused) {
        out["refused"] = true;
        out["result"] = c.result;
    }
    return out;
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
    bool lost = false;
    for (const auto &[path, rec] : {std::pair{&r.a, &*a}, std::pair{&r.b, &*b}}) {
        if (!rec->ended)
            std::fprintf(stderr, "dispsim: diff: %s: %s\n", path->c_str(), rec->cut_short().c_str());
        if (const std::string l = rec->losses(); !l.empty()) {
            std::fprintf(stderr, "dispsim: diff: %s: %s\n", path->c_str(), l.c_str());
            lost = true;
        }
        if (const std::string counts = rec->process_counts(); !counts.empty())
            std::fprintf(stderr, "dispsim: diff: %s: %s\n", path->c_str(), counts.c_str());
        if (const std::string unknown = rec->unknown(); !unknown.empty())
            std::fprintf(stderr, "dispsim: diff: %s: %s\n", path->c_str(), unknown.c_str());
    }
    const Folded fa = fold(*a);
    const Folded fb = fold(*b);
    std::map<std::string, bool> keys;
    for (const auto &[k, v] : fa.changes)
        keys[k] = true;
    for (const auto &[k, v] : fb.changes)
        keys[k] = true;

    static const std::vector<Change> kNone;
    nlohmann::json differ = nlohmann::json::array();
    std::size_t same = 0;
    std::string text;
    for (const auto &[key, unused] : keys) {
        const auto ia = fa.changes.find(key);
        const auto ib = fb.changes.find(key);
        const std::vector<Change> &ca = ia == fa.changes.end() ? kNone : ia->second;
        const std::vector<Change> &cb = ib == fb.changes.end() ? kNone : ib->second;
        std::size_t part = 0;
        while (part < ca.size() && part < cb.size() && ca[part].same(cb[part]))
            ++part;
        if (part == ca.size() && part == cb.size()) {
            ++same;
            continue;
        }
        const Change *la = last_set(ca);
        const Change *lb = last_set(cb);
        const auto last_text = [](const Change *c) { return c == nullptr ? std::string("not set") : c->values; };
        text += key + ": A " + last_text(la) + ", B " + last_text(lb) + "\n  first parting, change " +
                std::to_string(part + 1) + ": A " + change_text(ca, part) + "; B " + change_text(cb, part) + "\n";
        nlohmann::json item = {
            {"setting", key},
            {"a", la == nullptr ? nlohmann::json(nullptr) : la->fields},
            {"b", lb == nullptr ? nlohmann::json(nullptr) : lb->fields},
            {"parting", {{"change", part + 1}, {"a", change_json(ca, part)}, {"b", change_json(cb, part)}}}};
        // Two blocks at the parting: the first byte where they differ.
        if (part < ca.size() && part < cb.size() && ca[part].block && cb[part].block) {
            const std::size_t at = first_difference(*ca[part].block, *cb[part].block);
            if (at != std::string::npos) {
                text += "  first differing byte: offset " + std::to_string(at) + ": A " + byte_at(*ca[part].block, at) +
                        ", B " + byte_at(*cb[part].block, at) + "\n";
                item["parting"]["first_difference"] = {
                    {"offset", at},
                    {"a",
                     at < ca[part].block->size() ? nlohmann::json((*ca[part].block)[at]) : nlohmann::json(nullptr)},
                    {"b",
                     at < cb[part].block->size() ? nlohmann::json((*cb[part].block)[at]) : nlohmann::json(nullptr)}};
            }
        }
        differ.push_back(std::move(item));
    }
    if (r.json) {
        const nlohmann::json out = {{"a", r.a}, {"b", r.b}, {"differ", differ}, {"same", same}};
        std::printf("%s\n", out.dump(2).c_str());
    } else {
        std::fputs(text.c_str(), stdout);
        std::printf("%zu settings differ, %zu the same\n", differ.size(), same);
    }
    if (!differ.empty())
        return 1;
    return lost ? 1 : 0;
}

} // namespace dispmw::sim
