// SPDX-License-Identifier: MIT
// The checks of the driver's settings, made from the catalogue: a setter and
// the query of the same state (the catalogue's `state`), their keys (the
// Key fields), the query's answers that the setter's values come back in
// (an input that fills the fields an output reads), the range-checked
// answers (the signature's `highest`).
#include "settings.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/signatures.h"
#include "transport.h"
#include "wire/services.h"

namespace dispmw::compliance {
namespace {

using signatures::Convert;
using signatures::Param;
using signatures::Signature;
using signatures::Type;
using signatures::Value;

// Which instance of a setting: a value for each key field.
using Instance = std::map<std::string_view, uint32_t>;

// The instances a check uses of each key: the first two displays, plane
// masks, sources and so on, as dispctl dump reads them.
std::array<uint32_t, 2> key_values(std::string_view field)
{
    // Masks select by bit, so the first two are 1 and 2 where an index would be 0 and 1. The first
    // value belongs to the primary instance, and the second is the one the checks switch to.
    if (field == "mask")
        return {0x1, 0x2};
    return {0, 1};
}

std::string_view key_field(const Param &p)
{
    // The name under which a key is stored in an Instance. Setter and query may call the option
    // differently but share the field, so the field comes first and the option name serves only
    // when nothing is filled.
    return p.fills.empty() ? p.option : p.fills.front();
}

bool same_fields(std::span<const std::string_view> a, std::span<const std::string_view> b)
{
    // Two empty lists do not count as equal. Otherwise an input that fills no field would be
    // paired with any output that reads none.
    return !a.empty() && std::equal(a.begin(), a.end(), b.begin(), b.end());
}

uint32_t width_mask(Type type)
{
    // Types that are not narrow integers get the full mask, which leaves the number as it is.
    switch (type) {
    case Type::U8:
        return 0xffu;
    case Type::U16:
        return 0xffffu;
    default:
        return 0xffffffffu;
    }
}

// Equality as far as the parameter's type can show it. The checks for read-back, for stray changes
// and for untouched storage all rest on this, so a loosened case here weakens all of them.
bool same(const Param &p, const Value &a, const Value &b)
{
    switch (p.type) {
    case Type::U8:
    case Type::U16:
    case Type::U32:
        // Bits above the type's width are ignored: as U8, 0x1ff and 0xff are the same value.
        return (a.number & width_mask(p.type)) == (b.number & width_mask(p.type));
    case Type::Double:
        // NaN never equals itself, so without the second half a query that answers NaN twice would
        // look as if its answer had changed.
        return a.real == b.real || (std::isnan(a.real) && std::isnan(b.real));
    case Type::Window:
        return std::memcmp(&a.window, &b.window, sizeof a.window) == 0;
    case Type::Fca:
        return a.fca.hue == b.fca.hue && a.fca.satsin == b.fca.satsin && a.fca.satcos == b.fca.satcos &&
               a.fca.bReserved == b.fca.bReserved && a.fca.saturation == b.fca.saturation &&
               a.fca.wReserved == b.fca.wReserved;
    case Type::Crop:
        return a.crop == b.crop;
    case Type::Header:
        return a.header == b.header;
    case Type::Block:
        // Blocks are not compared, so a difference between two of them is never reported.
        return true;
    }
    return true;
}

// How the trace shows the field a parameter travels in.
catalogue::Show shown_as(const Signature &s, const Param &p)
{
    const catalogue::Command *command = s.catalogue_command();
    const std::span<const std::string_view> names = p.output() ? p.reads : p.fills;
    const catalogue::Field *f = command == nullptr || names.empty() ? nullptr : command->field(names.front());
    return f == nullptr ? catalogue::Show::Hex : f->show;
}

// A value as the trace shows its field, so that a line has one number format.
std::string show(const Signature &s, const Param &p, const Value &v)
{
    char text[160];
    std::string name(p.option);
    std::replace(name.begin(), name.end(), '-', '_'); // as the trace names the field
    switch (p.type) {
    case Type::U8:
    case Type::U16:
    case Type::U32: {
        const uint32_t n = v.number & width_mask(p.type);
        switch (shown_as(s, p)) {
        case catalogue::Show::Decimal:
            std::snprintf(text, sizeof text, "%s=%u", name.c_str(), n);
            break;
        case catalogue::Show::Signed: {
            const auto wide = static_cast<int32_t>(n);
            const int32_t value = p.type == Type::U8    ? static_cast<int8_t>(n)
                                  : p.type == Type::U16 ? static_cast<int16_t>(n)
                                                        : wide;
            std::snprintf(text, sizeof text, "%s=%d", name.c_str(), value);
            break;
        }
        default:
            std::snprintf(text, sizeof text, "%s=0x%x", name.c_str(), n);
            break;
        }
        break;
    }
    case Type::Double: {
        char digits[40];
        const auto r = std::to_chars(digits, digits + sizeof digits, v.real);
        std::snprintf(text, sizeof text, "%s=%.*s", name.c_str(), static_cast<int>(r.ptr - digits), digits);
        break;
    }
    case Type::Window:
        std::snprintf(text, sizeof text, "%s=(%d,%d,%d,%d)", name.c_str(), v.window.dStartX, v.window.dStartY,
                      v.window.dResW, v.window.dResH);
        break;
    case Type::Fca:
        // As the trace shows the six fields: the hue signed, the saturation decimal.
        std::snprintf(text, sizeof text, "%s=(%d,0x%x,0x%x,0x%x,%u,0x%x)", name.c_str(),
                      static_cast<int16_t>(v.fca.hue), v.fca.satsin, v.fca.satcos, v.fca.bReserved, v.fca.saturation,
                      v.fca.wReserved);
        break;
    case Type::Crop:
        std::snprintf(text, sizeof text, "%s=(0x%x,0x%x,0x%x,0x%x)", name.c_str(), v.crop[0], v.crop[1], v.crop[2],
                      v.crop[3]);
        break;
    default:
        std::snprintf(text, sizeof text, "%s", name.c_str());
        break;
    }
    return text;
}

// Test value n of an input: small, distinct for each n, within every
// range the library checks.
Value variant(const Param &p, unsigned n)
{
    Value v;
    switch (p.type) {
    case Type::U8:
    case Type::U16:
    case Type::U32:
        // Starts at 1, so no test value is 0, which a driver that keeps nothing might well answer.
        v.number = n + 1;
        break;
    case Type::Double:
        v.real = 0.25 * (n + 1);
        break;
    case Type::Window:
        // Position and size all move with n: n = 0 gives (8,4,640,360) and n = 1 gives
        // (16,8,656,368).
        v.window = {static_cast<int32_t>(8 * (n + 1)), static_cast<int32_t>(4 * (n + 1)),
                    static_cast<int32_t>(640 + 16 * n), static_cast<int32_t>(360 + 8 * n)};
        break;
    case Type::Fca:
        // The members differ from each other as well as between values of n, so two fields swapped
        // on the way show up. Crop below does the same.
        v.fca = {static_cast<uint16_t>(n + 1), static_cast<uint16_t>(n + 2), static_cast<uint16_t>(n + 3),
                 static_cast<uint8_t>(n + 4),  static_cast<uint8_t>(n + 5),  static_cast<uint16_t>(n + 6)};
        break;
    case Type::Crop:
        v.crop = {static_cast<uint8_t>(n + 1), static_cast<uint8_t>(n + 2), static_cast<uint8_t>(n + 3),
                  static_cast<uint8_t>(n + 4)};
        break;
    default:
        break;
    }
    return v;
}

// What a query's output reads back of a setter's input.
Value expected(const Param &out, const Param &in, const Value &v)
{
    // Carries a sent value into the form the query answers in, so that same can compare the two in
    // the output's type. Values that are not integers pass through unchanged.
    Value e = v;
    if (out.type == Type::U8 || out.type == Type::U16 || out.type == Type::U32) {
        // Cut to the setter's width first, since no more than that is sent, then to the query's
        // view. A U32 of 0x105 read back as U8 is expected as 0x5; read back as a yes/no answer it
        // is expected as 1.
        e.number = v.number & width_mask(in.type);
        e.number = out.convert == Convert::NonZero ? (e.number != 0 ? 1 : 0) : e.number & width_mask(out.type);
    }
    return e;
}

// A setter with the query that reads its state back.
struct Pair {
    // Both point into the signature table and are not owned. Other code compares these pointers to
    // tell whether two pairs share a query, so they must not point at copies.
    const Signature *set = nullptr;
    const Signature *get = nullptr;
    // For each input of the setter: the output of the query that reads its
    // fields, or -1 (a key, or a value the query does not read back).
    std::vector<int> reads;
    std::vector<std::size_t> set_keys, get_keys; // the key parameters of each
    // Restoring sends these inputs blank, as their old values cannot be known. restorer therefore
    // looks for the lowest count, and the threads tests take only pairs with 0.
    std::size_t unmatched = 0;                   // inputs sent but not read back
};

const Signature *signature_of(std::string_view message)
{
    for (const Signature &s : signatures::signatures())
        if (s.message == message && s.fixed.empty())
            return &s;
    return nullptr;
}

std::vector<std::size_t> keys_of(const Signature &s)
{
    // Indexes into params, in parameter order. lanes relies on that order when it varies the first
    // key.
    std::vector<std::size_t> keys;
    for (std::size_t i = 0; i < s.params.size(); ++i)
        if (s.params[i].input() && signatures::key(s, s.params[i]))
            keys.push_back(i);
    return keys;
}

std::optional<Pair> make_pair(const Signature &set, const Signature &get)
{
    // Every input starts as -1, not read back. Keys stay that way, so the loops over reads pass
    // them by and put_keys alone fills them.
    Pair pair{&set, &get, std::vector<int>(set.params.size(), -1), keys_of(set), keys_of(get), 0};
    // The same key fields on both sides, else the query cannot name what the setter set.
    if (pair.set_keys.size() != pair.get_keys.size())
        return std::nullopt;
    // The counts are equal already, so finding each setter key in the query is enough. After this,
    // one Instance can fill the keys of both sides.
    for (std::size_t k : pair.set_keys) {
        const bool found = std::any_of(pair.get_keys.begin(), pair.get_keys.end(), [&](std::size_t g) {
            return key_field(get.params[g]) == key_field(set.params[k]);
        });
        if (!found)
            return std::nullopt;
    }
    bool any = false;
    for (std::size_t i = 0; i < set.params.size(); ++i) {
        const Param &in = set.params[i];
        if (!in.input() || signatures::key(set, in))
            continue;
        // There is no break, so when several outputs read the same fields the last one is used.
        for (std::size_t o = 0; o < get.params.size(); ++o)
            if (get.params[o].output() && same_fields(get.params[o].reads, in.fills)) {
                pair.reads[i] = static_cast<int>(o);
                any = true;
            }
        if (pair.reads[i] < 0)
            ++pair.unmatched;
    }
    // A setter of which nothing can be read back has no pair, and so gets no test that would call
    // it.
    if (!any)
        return std::nullopt;
    return pair;
}

// Every setter of a state with a query, and the query alone for each state.
std::vector<Pair> all_pairs()
{
    // Joins each display query with each display setter of the same state. A state with three
    // usable setters gives three pairs that share one query, and restorer later picks among them.
    std::vector<Pair> pairs;
    for (const catalogue::Command &q : catalogue::commands()) {
        if (q.service != IPC_SVC_DISP || !q.query() || q.state.empty())
            continue;
        const Signature *get = signature_of(q.name);
        if (get == nullptr)
            continue;
        for (const catalogue::Command &s : catalogue::commands()) {
            if (s.service != IPC_SVC_DISP || s.query() || s.state != q.state)
                continue;
            if (const Signature *set = signature_of(s.name))
                if (std::optional<Pair> p = make_pair(*set, *get))
                    pairs.push_back(std::move(*p));
        }
    }
    return pairs;
}

// The setter that puts a state back best: the most answers read back, the
// fewest values sent blind.
const Pair *restorer(const std::vector<Pair> &pairs, const Signature *get)
{
    // Strictly fewer, so of equal candidates the first stays. The answer is the same on each call,
    // which add_setting_tests needs to make one keys test per query. nullptr means that no pair
    // has this query.
    const Pair *best = nullptr;
    for (const Pair &p : pairs)
        if (p.get == get && (best == nullptr || p.unmatched < best->unmatched))
            best = &p;
    return best;
}

std::vector<Value> blank(const Signature &s)
{
    // One entry for each parameter, because args are addressed by parameter index throughout.
    // Entries nobody fills go out as they are here.
    return std::vector<Value>(s.params.size());
}

void put_keys(const Signature &s, const std::vector<std::size_t> &keys, const Instance &at, std::vector<Value> &args)
{
    // at.at throws when a field is missing, so the instance must come from a signature with the
    // same key fields. make_pair ensures this for the two sides of a pair.
    for (std::size_t k : keys)
        args[k].number = at.at(key_field(s.params[k]));
}

std::string show_instance(const Instance &at)
{
    std::string out;
    // The map is sorted, so keys appear by field name and not in parameter order. A single mask
    // key of 1 gives "mask=0x1".
    for (const auto &[field, value] : at) {
        char text[48];
        std::snprintf(text, sizeof text, "%s%.*s=0x%x", out.empty() ? "" : " ", static_cast<int>(field.size()),
                      field.data(), value);
        out += text;
    }
    return out.empty() ? "(no keys)" : out;
}

Instance primary(const Signature &s, const std::vector<std::size_t> &keys)
{
    // The instance most checks work on: 0x1 for a mask, 0 for any other key.
    Instance at;
    for (std::size_t k : keys)
        at[key_field(s.params[k])] = key_values(key_field(s.params[k]))[0];
    return at;
}

int invoke(const Signature &s, std::vector<Value> &args)
{
    // Clears the record first, so that last_exchange afterwards tells of this call and not of an
    // earlier one. check_storage depends on it to notice that nothing was sent. The answers of a
    // query come back in args.
    forget_exchange();
    const std::optional<int> r = signatures::call(s, args);
    return r ? *r : -1;
}

// A call that is to succeed.  A failure is tried once more: failing again,
// the driver does not have the command (Not Supported); answering then, the
// first failure is the finding.
enum class Outcome {
    Done,
    Unsupported,
    Failed,
};
// A command that failed twice in a row: Not Supported only when the
// platform declared it so, else a failure that names it and its result.
void refused(Check &check, std::string_view phase, const Signature &s, const std::string &first)
{
    const std::string name(s.message);
    const auto declared = check.options().unsupported.find(name);
    if (declared != check.options().unsupported.end()) {
        check.not_supported("could not use " + name + " (declared unsupported" +
                            (declared->second.empty() ? std::string() : ": " + declared->second) + "): " + first +
                            ", and again");
        return;
    }
    check.fail(std::string(phase) + ": " + first + ", and again: " + std::string(s.c_name) +
               " fails every time (if the platform has not got it, declare it: --not-supported " + name + ")");
}

Outcome attempt(Check &check, std::string_view phase, const Signature &s, std::vector<Value> &args)
{
    if (invoke(s, args) == 0) {
        if (check.options().declared(s.message) && first_answer_of(s.message))
            check.warn(std::string(s.message) + " is declared unsupported but answers: " + describe(last_exchange()));
        return Outcome::Done;
    }
    const std::string first = describe(last_exchange());
    std::vector<Value> again = args;
    if (invoke(s, again) != 0) {
        check.info(first + " (and again): the driver refuses " + std::string(s.c_name));
        return Outcome::Unsupported;
    }
    args = again;
    check.fail(std::string(phase) + ": " + first + ": expected 0 (the same call then succeeded)");
    return Outcome::Failed;
}

// A call a check goes on from: done, or the check ends.
bool carried_out(Check &check, std::string_view phase, const Signature &s, std::vector<Value> &args)
{
    const Outcome outcome = attempt(check, phase, s, args);
    if (outcome == Outcome::Unsupported)
        refused(check, phase, s, describe(last_exchange()));
    return outcome == Outcome::Done;
}

std::vector<Instance> instances(const Signature &s, const std::vector<std::size_t> &keys)
{
    // One more instance than there are keys, each differing from the primary in a single key. With
    // an index and a mask that is (0,0x1), (1,0x1) and (0,0x2), and not all four combinations.
    std::vector<Instance> out{primary(s, keys)};
    for (std::size_t k : keys) {
        Instance other = out.front();
        other[key_field(s.params[k])] = key_values(key_field(s.params[k]))[1];
        out.push_back(other);
    }
    return out;
}

// What of the driver's reply bytes in the query's last exchange lies outside
// what its outputs can take: past the signature's highest (the library drops
// such an answer) or the type's width, a double that is no number, a window
// whose end is past the 32-bit range.  Each as "mode must be 0..3 (...)".
std::vector<std::string> strays(const Signature &get, const Exchange &e)
{
    std::vector<std::string> out;
    const catalogue::Command *command = get.catalogue_command();
    if (command == nullptr)
        return out;
    for (const Param &p : get.params) {
        if (!p.output())
            continue;
        for (std::string_view name : p.reads) {
            const catalogue::Field *f = command->field(name);
            if (f == nullptr || f->offset + f->width > e.length)
                continue;
            const std::string field(name);
            switch (p.type) {
            case Type::U8:
            case Type::U16:
            case Type::U32: {
                const uint64_t v = catalogue::unsigned_value(*f, e.answered());
                const uint64_t highest = std::min<uint64_t>(width_mask(p.type), p.highest);
                if (v > highest)
                    out.push_back(field + " must be 0.." + std::to_string(highest) +
                                  (p.highest != signatures::kUnchecked ? " (the library drops any other answer)"
                                                                       : " (what the library's type holds)"));
                break;
            }
            case Type::Double:
                if (f->width == 8 && !std::isfinite(catalogue::double_value(*f, e.answered())))
                    out.push_back(field + " must be a finite number");
                break;
            case Type::Window:
                if (f->width == 16) {
                    int32_t w[4];
                    std::memcpy(w, e.answered().data() + f->offset, sizeof w);
                    const int64_t right = int64_t{w[0]} + w[2], bottom = int64_t{w[1]} + w[3];
                    if (w[2] < 0 || w[3] < 0 || right > INT32_MAX || bottom > INT32_MAX)
                        out.push_back(field + " must have a width and height of 0 or more and end within 32 bits");
                }
                break;
            default:
                break;
            }
        }
    }
    return out;
}

// Each stray of the last exchange as a finding of `phase`; true when none.
bool in_range(Check &check, std::string_view phase, const Signature &get, const Exchange &e)
{
    const std::vector<std::string> found = strays(get, e);
    for (const std::string &f : found)
        check.fail(std::string(phase) + ": the driver answered " + describe(e) + ": " + f);
    return found.empty();
}

// The query's answers at an instance; nullopt when the call did not succeed.
std::optional<std::vector<Value>> read_state(Check &check, std::string_view phase, const Pair &p, const Instance &at,
                                             Outcome *outcome)
{
    std::vector<Value> args = blank(*p.get);
    put_keys(*p.get, p.get_keys, at, args);
    *outcome = attempt(check, phase, *p.get, args);
    // It answered before the check changed anything: failing now is no
    // missing command.
    if (*outcome == Outcome::Unsupported)
        check.fail(std::string(phase) + ": " + describe(last_exchange()) +
                   ", and again: " + std::string(p.get->c_name) + " answered before and fails now");
    if (*outcome != Outcome::Done)
        return std::nullopt;
    in_range(check, phase, *p.get, last_exchange());
    return args;
}

constexpr std::string_view kReading = "reading the value to put back";
constexpr std::string_view kChange = "the change";
constexpr std::string_view kReadBack = "the read-back";
constexpr std::string_view kCannot = ": cannot read a value to put back, nothing changed";

// What an instance holds before a check changes it: read twice, which must
// agree (nothing was set between) and lie within what the query's outputs
// can take, so that a stray answer is never what the check later puts
// back; otherwise nothing is changed.
std::optional<std::vector<Value>> read_original(Check &check, const Pair &p, const Instance &at)
{
    std::string texts[2];
    std::vector<Value> reads[2];
    for (int i = 0; i < 2; ++i) {
        std::vector<Value> args = blank(*p.get);
        put_keys(*p.get, p.get_keys, at, args);
        const Outcome outcome = attempt(check, kReading, *p.get, args);
        if (outcome == Outcome::Unsupported)
            refused(check, kReading, *p.get, describe(last_exchange()));
        if (outcome != Outcome::Done)
            return std::nullopt;
        texts[i] = describe(last_exchange());
        const std::vector<std::string> found = strays(*p.get, last_exchange());
        if (!found.empty()) {
            check.fail(std::string(kReading) + ": the driver answered " + texts[i] + ": " + found.front() +
                       std::string(kCannot));
            return std::nullopt;
        }
        reads[i] = std::move(args);
    }
    for (std::size_t o = 0; o < reads[1].size(); ++o)
        if (p.get->params[o].output() && !same(p.get->params[o], reads[0][o], reads[1][o])) {
            check.fail(std::string(kReading) + ": the driver answered " + texts[0] + ", then " + texts[1] +
                       " with nothing set between" + std::string(kCannot));
            return std::nullopt;
        }
    return reads[1];
}

// The setter's arguments that put `outputs` (the query's answers) back.
std::vector<Value> set_args_from(const Pair &p, const Instance &at, const std::vector<Value> &outputs)
{
    // Inputs the query does not read back keep their blank value. For that reason the pair passed
    // in should be the one restorer chose.
    std::vector<Value> args = blank(*p.set);
    put_keys(*p.set, p.set_keys, at, args);
    for (std::size_t i = 0; i < args.size(); ++i)
        if (p.reads[i] >= 0)
            args[i] = outputs[static_cast<std::size_t>(p.reads[i])];
    return args;
}

// The setter's arguments for test value n.
std::vector<Value> set_args_variant(const Pair &p, const Instance &at, unsigned n)
{
    std::vector<Value> args = blank(*p.set);
    put_keys(*p.set, p.set_keys, at, args);
    for (std::size_t i = 0; i < args.size(); ++i)
        if (p.reads[i] >= 0) {
            const Param &out = p.get->params[static_cast<std::size_t>(p.reads[i])];
            // A yes/no answer tells only zero from non-zero: alternate them.
            args[i] = variant(p.set->params[i], n);
            // variant gives n + 1, which is never 0, so every test value would read back as 1.
            // Instead, even n sends 1 and odd n sends 0.
            if (out.convert == Convert::NonZero)
                args[i].number = n % 2 == 0 ? 1u : 0u;
        }
    return args;
}

// Whether the answers equal what the setter's arguments should read back as;
// the first difference in *why.
bool reads_back(const Pair &p, const std::vector<Value> &set_args, const std::vector<Value> &got, std::string *why)
{
    for (std::size_t i = 0; i < set_args.size(); ++i) {
        if (p.reads[i] < 0)
            continue;
        const Param &out = p.get->params[static_cast<std::size_t>(p.reads[i])];
        const Value want = expected(out, p.set->params[i], set_args[i]);
        if (!same(out, want, got[static_cast<std::size_t>(p.reads[i])])) {
            if (why != nullptr)
                *why = "the library handed back " + show(*p.get, out, got[static_cast<std::size_t>(p.reads[i])]) +
                       ", expected " + show(*p.get, out, want);
            return false;
        }
    }
    return true;
}

// Registers putting an instance back as the query read it.
void remember(Check &check, const Pair &restore, const Instance &at, const std::vector<Value> &outputs)
{
    std::vector<Value> args = set_args_from(restore, at, outputs);
    std::string what = std::string(restore.set->c_name) + " " + show_instance(at);
    for (std::size_t i = 0; i < args.size(); ++i)
        if (restore.reads[i] >= 0) {
            // Appended in two steps: GCC 12 warns falsely on " " + a string (bug 105329).
            what += ' ';
            what += show(*restore.set, restore.set->params[i], args[i]);
        }
    const Signature *set = restore.set;
    check.changing({what, [set, args]() mutable -> std::optional<std::string> {
                        if (invoke(*set, args) == 0)
                            return std::nullopt;
                        return describe(last_exchange());
                    }});
}

std::string changes_of(const Pair &restore, const Instance &at)
{
    // Tells --dry-list in words what remember will do, so the two have to change together.
    std::string text = std::string(restore.get->catalogue_command()->state) + " " + show_instance(at) + ": read with " +
                       std::string(restore.get->c_name) + ", changed, put back with " +
                       std::string(restore.set->c_name);
    if (restore.unmatched > 0)
        text += " (the values it does not read back are sent as 0)";
    return text;
}

// --- setting.<Setter>: a value set reads back, and a second one -------------

void check_setting(Check &check, const Pair &p, const Pair &restore)
{
    const Instance at = primary(*p.set, p.set_keys);
    Outcome outcome{};
    const std::optional<std::vector<Value>> before = read_original(check, p, at);
    if (!before)
        return;
    remember(check, restore, at, *before);
    std::vector<Value> current = *before;
    unsigned n = 0;
    for (int round = 0; round < 2 && !check.failed(); ++round) {
        // A value the instance does not hold already, so that a setter that
        // keeps nothing cannot pass.
        std::vector<Value> args = set_args_variant(p, at, n);
        while (reads_back(p, args, current, nullptr) && n < 8)
            args = set_args_variant(p, at, ++n);
        ++n;
        const std::vector<Value> sent = args;
        if (!carried_out(check, kChange, *p.set, args))
            return;
        const std::string set_text = describe(last_exchange());
        const std::optional<std::vector<Value>> got = read_state(check, kReadBack, p, at, &outcome);
        if (!got)
            return;
        std::string why;
        if (!reads_back(p, sent, *got, &why))
            check.fail(std::string(kReadBack) + ": the driver answered " + describe(last_exchange()) + "; " + why +
                       " after " + set_text);
        current = *got;
    }
}

// --- keys.<state>: setting one instance leaves the other as it was ----------

void check_keys(Check &check, const Pair &p)
{
    const Instance a = primary(*p.set, p.set_keys);
    for (std::size_t k : p.set_keys) {
        Instance b = a;
        b[key_field(p.set->params[k])] = key_values(key_field(p.set->params[k]))[1];
        Outcome outcome{};
        const std::optional<std::vector<Value>> read_a = read_original(check, p, a);
        if (!read_a)
            return;
        const std::optional<std::vector<Value>> read_b = read_original(check, p, b);
        if (!read_b)
            return;
        remember(check, p, b, *read_b);
        remember(check, p, a, *read_a);
        unsigned n = 0;
        std::vector<Value> args = set_args_variant(p, b, n);
        while ((reads_back(p, args, *read_a, nullptr) || reads_back(p, args, *read_b, nullptr)) && n < 8)
            args = set_args_variant(p, b, ++n);
        const std::vector<Value> sent = args;
        if (!carried_out(check, kChange, *p.set, args))
            return;
        const std::string set_text = describe(last_exchange());
        const std::optional<std::vector<Value>> after_a = read_state(check, kReadBack, p, a, &outcome);
        if (!after_a)
            return;
        std::string why;
        for (std::size_t o = 0; o < after_a->size(); ++o)
            if (p.get->params[o].output() && !same(p.get->params[o], (*read_a)[o], (*after_a)[o])) {
                check.fail(std::string(kReadBack) + ": the driver answered " + describe(last_exchange()) + "; " +
                           show_instance(a) + ": the library handed back " +
                           show(*p.get, p.get->params[o], (*after_a)[o]) + ", it held " +
                           show(*p.get, p.get->params[o], (*read_a)[o]) + " before " + set_text);
                return;
            }
        const std::optional<std::vector<Value>> after_b = read_state(check, kReadBack, p, b, &outcome);
        if (after_b && !reads_back(p, sent, *after_b, &why))
            check.fail(std::string(kReadBack) + ": the driver answered " + describe(last_exchange()) + "; " + why +
                       " after " + set_text);
    }
}

// --- range.<Query>: every range-checked answer within its values ----------

void check_range(Check &check, const Signature &get)
{
    const std::vector<std::size_t> keys = keys_of(get);
    for (const Instance &at : instances(get, keys)) {
        std::vector<Value> args = blank(get);
        put_keys(get, keys, at, args);
        if (!carried_out(check, "the query", get, args))
            return;
        in_range(check, "the query", get, last_exchange());
    }
}

// --- storage.<Query>: a failed query leaves the caller's storage alone -------

Value sentinel(const Param &p)
{
    Value v;
    // Cut to the parameter's width, so a U8 holds 0xa5. The real, window, fca and crop members get
    // equally unlikely values, so one function serves these output types.
    v.number = 0xa5a5a5a5u & width_mask(p.type);
    v.real = -1234.5;
    v.window = {-7, -77, 777, 7777};
    v.fca = {0xa5a5, 0xa5a5, 0xa5a5, 0xa5, 0xa5, 0xa5a5};
    v.crop = {0xa5, 0xa5, 0xa5, 0xa5};
    return v;
}

void check_storage(Check &check, const Signature &get)
{
    const std::vector<std::size_t> keys = keys_of(get);
    std::vector<Value> args = blank(get);
    for (std::size_t i = 0; i < args.size(); ++i)
        if (get.params[i].output())
            args[i] = sentinel(get.params[i]);
    put_keys(get, keys, primary(get, keys), args);
    const std::vector<Value> before = args;
    answer_next(-1);
    const int result = invoke(get, args);
    const Exchange &e = last_exchange();
    if (!e.made) {
        check.fail(std::string(get.c_name) + " sent nothing to the driver");
        return;
    }
    if (result != 1)
        check.fail(describe(e) + ", answered -1 to the library: " + std::string(get.c_name) + " returned " +
                   std::to_string(result) + ", expected 1");
    for (std::size_t i = 0; i < args.size(); ++i)
        if (get.params[i].output() && !same(get.params[i], before[i], args[i]))
            check.fail(describe(e) + ", answered -1 to the library: the library wrote " +
                       show(get, get.params[i], args[i]) + ", expected " + show(get, get.params[i], before[i]) +
                       " left as it was");
}

// --- threads.N: N threads on different instances, each sees its own answers -

struct Lane {
    // Points into the list of pairs, which has to outlive the lanes.
    const Pair *pair;
    Instance at;
};

std::vector<Lane> lanes(const std::vector<Pair> &pairs, std::size_t n)
{
    // One instance of one setting per thread, two threads on the two
    // instances of each state: threads share commands, so a driver that mixes
    // up its callers' answers shows it.
    std::vector<Lane> out;
    // States already used. A second pair of the same state would put two threads on one instance,
    // and each would read the other's values.
    std::vector<std::string_view> taken;
    for (const Pair &p : pairs) {
        // Lanes are added two at a time: 2 threads use one state, 8 use four. An odd n ends one
        // short, which check_threads reports as a failure.
        if (out.size() + 2 > n)
            break;
        const std::string_view state = p.set->catalogue_command()->state;
        // A pair with unmatched inputs would send blanks over values that cannot be put back, and
        // one without keys has no second instance.
        if (p.unmatched > 0 || p.set_keys.empty() || std::find(taken.begin(), taken.end(), state) != taken.end())
            continue;
        taken.push_back(state);
        Instance at = primary(*p.set, p.set_keys);
        out.push_back({&p, at});
        // Only the first key changes; the others stay at their primary values in both lanes.
        const std::string_view key = key_field(p.set->params[p.set_keys.front()]);
        at[key] = key_values(key)[1];
        out.push_back({&p, at});
    }
    return out;
}

void check_threads(Check &check, const std::vector<Pair> &pairs, std::size_t n, unsigned rounds)
{
    std::vector<Lane> ls = lanes(pairs, n);
    if (ls.size() < n) {
        check.fail("only " + std::to_string(ls.size()) + " instances to give " + std::to_string(n) + " threads");
        return;
    }
    // Read and remember every instance first, on this thread.
    for (const Lane &l : ls) {
        // Every original is read and registered before the first thread starts. A return from here
        // therefore leaves no thread running and nothing changed.
        const std::optional<std::vector<Value>> before = read_original(check, *l.pair, l.at);
        if (!before)
            return;
        remember(check, *l.pair, l.at, *before);
    }
    // One slot for each thread, so no lock is needed. The threads use check only to ask whether to
    // stop, and their findings are passed on after the join.
    std::vector<std::string> findings(ls.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < ls.size(); ++t)
        threads.emplace_back([&, t] {
            const Lane &l = ls[t];
            for (unsigned r = 0; r < rounds && findings[t].empty() && !check.stopping(); ++r) {
                // The two lanes of a state are neighbours, so in the same round they send
                // different values. In round 0, thread 0 sends variant 0 and thread 1 variant 1,
                // which for a yes/no setting is 1 against 0.
                std::vector<Value> args = set_args_variant(*l.pair, l.at, static_cast<unsigned>(t + r) % 4);
                const std::vector<Value> sent = args;
                if (invoke(*l.pair->set, args) != 0) {
                    findings[t] = "thread " + std::to_string(t) + ": " + describe(last_exchange()) + ": expected 0";
                    break;
                }
                std::vector<Value> got = blank(*l.pair->get);
                put_keys(*l.pair->get, l.pair->get_keys, l.at, got);
                if (invoke(*l.pair->get, got) != 0) {
                    findings[t] = "thread " + std::to_string(t) + ": " + describe(last_exchange()) + ": expected 0";
                    break;
                }
                std::string why;
                // No other lane sets this instance, so a different value means that answers or
                // writes were mixed up. The thread stops at its first finding.
                if (!reads_back(*l.pair, sent, got, &why))
                    findings[t] = "thread " + std::to_string(t) + ", call " + std::to_string(r + 1) + ": " +
                                  describe(last_exchange()) + ": " + why + " (not this thread's answer)";
            }
        });
    for (std::thread &t : threads)
        t.join();
    for (std::string &f : findings)
        if (!f.empty())
            check.fail(std::move(f));
}

// --- latency.<Command>: median and 99th percentile of many calls -----------

void check_latency(Check &check, const Signature &s, const Pair *restore)
{
    const std::vector<std::size_t> keys = keys_of(s);
    const Instance at = primary(s, keys);
    std::vector<Value> args = blank(s);
    if (restore != nullptr) {
        // A setter writes the value the instance holds, again and again.
        const std::optional<std::vector<Value>> before = read_original(check, *restore, at);
        if (!before)
            return;
        remember(check, *restore, at, *before);
        args = set_args_from(*restore, at, *before);
    } else {
        put_keys(s, keys, at, args);
    }
    if (!carried_out(check, "the first call", s, args))
        return;
    const unsigned calls = check.options().latency_calls;
    std::vector<double> ms;
    ms.reserve(calls);
    for (unsigned i = 0; i < calls && !check.stopping(); ++i) {
        std::vector<Value> a = args;
        const auto start = std::chrono::steady_clock::now();
        const int r = invoke(s, a);
        const auto end = std::chrono::steady_clock::now();
        if (r != 0) {
            check.fail("call " + std::to_string(i + 1) + ": " + describe(last_exchange()) + ": expected 0");
            return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    if (ms.empty())
        return;
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    const double p99 = ms[std::min(ms.size() - 1, (ms.size() * 99) / 100)];
    char text[160];
    std::snprintf(text, sizeof text, "%s: %zu calls, median %.3f ms, 99th percentile %.3f ms",
                  std::string(s.c_name).c_str(), ms.size(), median, p99);
    check.info(text);
    check.figures = {{"calls", static_cast<double>(ms.size())}, {"median_ms", median}, {"p99_ms", p99}};
    if (check.options().max_latency_ms && p99 > *check.options().max_latency_ms) {
        std::snprintf(text, sizeof text, "%s: 99th percentile %.3f ms, over --max-latency-ms %g",
                      std::string(s.c_name).c_str(), p99, *check.options().max_latency_ms);
        check.fail(text);
    }
}

} // namespace

void add_setting_tests(std::vector<Test> &suite)
{
    // The pairs live as long as the program: the checks keep pointers into them.
    static const std::vector<Pair> pairs = all_pairs();

    for (const Signature &s : signatures::signatures()) {
        const catalogue::Command *command = s.catalogue_command();
        // Tests are made for display queries without fixed parameters. Those with no range-checked
        // answer get no range test, as it could find nothing.
        if (command == nullptr || command->service != IPC_SVC_DISP || !command->query() || !s.fixed.empty())
            continue;
        const bool checked = std::any_of(s.params.begin(), s.params.end(),
                                         [](const Param &p) { return p.highest != signatures::kUnchecked; });
        if (checked)
            suite.push_back({"range." + std::string(s.message),
                             "range",
                             "every answer of " + std::string(s.c_name) + " within the values the library takes",
                             {},
                             false,
                             [&s](Check &c) { check_range(c, s); }});
    }
    for (const Pair &p : pairs) {
        // Never null, since p itself is a candidate. It may be another setter of the same state
        // that restores more than p can.
        const Pair *restore = restorer(pairs, p.get);
        suite.push_back({"setting." + std::string(p.set->message),
                         "setting",
                         "what " + std::string(p.set->c_name) + " sets, " + std::string(p.get->c_name) +
                             " reads back; then a second value",
                         {changes_of(*restore, primary(*p.set, p.set_keys))},
                         false,
                         [&p, restore](Check &c) { check_setting(c, p, *restore); }});
    }
    for (const Pair &p : pairs) {
        // One test for each query, made from the pair that restores best, because check_keys puts
        // values back with the same pair it sets with.
        if (p.set_keys.empty() || restorer(pairs, p.get) != &p)
            continue;
        std::vector<std::string> changes;
        // The primary and one other instance per key, the same ones check_keys visits.
        for (const Instance &at : instances(*p.set, p.set_keys))
            changes.push_back(changes_of(p, at));
        suite.push_back({"keys." + std::string(p.set->catalogue_command()->state), "keys",
                         "setting one instance of " + std::string(p.set->catalogue_command()->state) +
                             " leaves the others as they were",
                         changes, false, [&p](Check &c) { check_keys(c, p); }});
    }
    for (const Signature &s : signatures::signatures()) {
        const catalogue::Command *command = s.catalogue_command();
        if (command == nullptr || command->service != IPC_SVC_DISP || !command->query() || !s.fixed.empty())
            continue;
        // Made for queries without a setter too, as the failure is forced and no value is changed.
        suite.push_back({"storage." + std::string(s.message),
                         "storage",
                         "a failed " + std::string(s.c_name) + " leaves the caller's outputs as they were",
                         {},
                         false,
                         [&s](Check &c) { check_storage(c, s); }});
    }
    for (const std::size_t n : {std::size_t{2}, std::size_t{8}}) {
        std::vector<std::string> changes;
        // lanes gives the same result for the same pairs and n, so what is listed here is what
        // check_threads will use.
        for (const Lane &l : lanes(pairs, n))
            changes.push_back(changes_of(*l.pair, l.at));
        // n is copied into the test because the loop variable is gone by then; pairs is static and
        // needs no capture.
        suite.push_back({"threads." + std::to_string(n), "threads",
                         std::to_string(n) + " threads set and read different instances at once, each answer its own",
                         changes, false, [n](Check &c) { check_threads(c, pairs, n, c.options().thread_calls); }});
    }
    for (const Signature &s : signatures::signatures()) {
        const catalogue::Command *command = s.catalogue_command();
        if (command == nullptr || command->service != IPC_SVC_DISP || !s.fixed.empty())
            continue;
        // Stays null for a query, which check_latency takes to mean that there is nothing to save.
        const Pair *restore = nullptr;
        if (!command->query()) {
            for (const Pair &p : pairs)
                if (p.set == &s)
                    restore = restorer(pairs, p.get);
            // A setter without a query to read it first is never called.
            if (restore == nullptr || restore->set != &s)
                continue;
        }
        std::vector<std::string> changes;
        // Listed as a change although the value stays the same, because the driver is still
        // written to.
        if (restore != nullptr)
            changes.push_back(std::string(s.message) + " " + show_instance(primary(s, keys_of(s))) +
                              ": rewritten with the value it holds");
        suite.push_back({"latency." + std::string(s.message), "latency",
                         "the time of " + std::string(s.c_name) + " calls: median and 99th percentile", changes, false,
                         [&s, restore](Check &c) { check_latency(c, s, restore); }});
    }
}

} // namespace dispmw::compliance
