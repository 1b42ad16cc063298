// SPDX-License-Identifier: MIT
// One call: its arguments taken and checked, the export called, its
// outputs printed or written.
#include "call.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>

#include "common/bounded_json.h"
#include "common/own_file.h"
#include "values.h"

namespace dispmw::dispctl {
namespace {

// No block is longer than the largest READ buffer; reading stops past it, so
// an input without an end (/dev/zero) is refused instead of read for ever.
std::vector<uint8_t> read_all(std::istream &in, const std::string &name)
{
    std::vector<uint8_t> bytes;
    std::streambuf *buf = in.rdbuf();
    char chunk[65536];
    while (buf != nullptr) {
        const std::streamsize n = buf->sgetn(chunk, sizeof chunk);
        if (n <= 0)
            break;
        if (bytes.size() + static_cast<std::size_t>(n) > sig::kLargestRead)
            throw UsageError(name + " holds more than 16 MiB");
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    if (in.bad())
        throw UsageError("cannot read " + name);
    return bytes;
}

// The bytes of an input block, from --in or --hex.
std::vector<uint8_t> input_block(const Given &g, const Context &ctx)
{
    if (g.hex_opt->count() > 0)
        return parse_hex(g.hex, "--hex");
    if (g.in_opt->count() == 0)
        throw UsageError("give the " + std::string(g.signature->command == "pq-entry" ? "PQ entry record" : "block") +
                         " with --in FILE or --hex HEX");
    if (g.in == "-") {
        if (ctx.stdin_taken)
            throw UsageError("--in -: standard input holds the batch");
        return read_all(ctx.io.in, "standard input");
    }
    std::ifstream file(g.in, std::ios::binary);
    if (!file)
        throw UsageError("--in: cannot read " + g.in + ": " + std::strerror(errno));
    return read_all(file, g.in);
}

} // namespace

Call::Call(const Given &g, const Context &ctx)
    : given_(&g), s_(*g.signature), ctx_(ctx), out_given_(g.out_opt != nullptr && g.out_opt->count() > 0), out_(g.out)
{
    values_.resize(s_.params.size());
    blocks_.resize(s_.params.size());
}

void Call::prepare()
{
    take_arguments();
    prepare_outputs();
    given_ = nullptr;
}

int Call::run()
{
    prepare();
    return ctx_.check ? kAnswered0 : make();
}

int Call::make(const Context &ctx)
{
    ctx_.where = ctx.where;
    ctx_.line = ctx.line;
    ctx_.check = false;
    return make();
}

std::size_t Call::held() const
{
    std::size_t n = 0;
    for (const std::vector<uint8_t> &b : blocks_)
        n += b.size();
    return n;
}

std::size_t Call::footprint() const
{
    return sizeof *this + held() + values_.capacity() * sizeof(Value) +
           blocks_.capacity() * sizeof(std::vector<uint8_t>) + ctx_.where.capacity() + out_.capacity();
}

int Call::make()
{
    open_out();
    t_notes = {};
    const std::optional<int> result = sig::call(s_, values_);
    if (!result)
        throw UsageError("the arguments do not fit " + std::string(s_.c_name)); // call() refuses, never overruns
    return answer(*result);
}

// What cannot be written is refused before the call; the file itself
// is written whole after it, so a failed call leaves it as it was.
void Call::open_out()
{
    common::OwnTarget target = common::OwnTarget::Absent;
    std::string why;
    if (out_given_ && out_ != "-" && !common::own_target(out_, &target, &why))
        throw UsageError("--out: cannot write " + out_ + ": " + why);
}

std::optional<std::string> Call::next_value(std::size_t i)
{
    const Given &g_ = *given_;
    if (g_.named[i] != nullptr && g_.named[i]->count() > 0)
        return g_.text[i];
    if (next_positional_ >= g_.positional.size())
        return std::nullopt;
    // A header that may be left out takes a positional only if it is a
    // word list, so `panel-tool-write 64 --in FILE` is the chunk size.
    if (optional_header(s_, s_.params[i]) && g_.positional[next_positional_].find(',') == std::string::npos)
        return std::nullopt;
    return g_.positional[next_positional_++];
}

std::string Call::missing(const Param &p) const
{
    return "missing " + upper(p.option) + " (" + std::string(sig::type_name(p.type)) + ", " + std::string(p.meaning) +
           "): give it in its place or as --" + std::string(p.option);
}

void Call::take_arguments()
{
    const Given &g_ = *given_;
    std::optional<std::size_t> payload;
    bool header_given = false;
    for (std::size_t i : sig::argument_order(s_)) {
        const Param &p = s_.params[i];
        Value &v = values_[i];
        const std::string what = "--" + std::string(p.option);
        if (p.type == Type::Fca) {
            std::array<uint32_t, 6> parts{};
            for (std::size_t k = 0; k < parts.size(); ++k)
                if (g_.fca_named[k]->count() > 0)
                    parts[k] = parse_unsigned(g_.fca_text[k], sig::kFcaBits[k], "--" + std::string(sig::kFcaFields[k]));
            v.fca = {static_cast<uint16_t>(parts[0]), static_cast<uint16_t>(parts[1]), static_cast<uint16_t>(parts[2]),
                     static_cast<uint8_t>(parts[3]),  static_cast<uint8_t>(parts[4]),  static_cast<uint16_t>(parts[5])};
            continue;
        }
        if (p.type == Type::Block) {
            blocks_[i] = input_block(g_, ctx_);
            check_block(p, blocks_[i]);
            payload = i;
            continue;
        }
        const std::optional<std::string> text = next_value(i);
        if (p.type == Type::Header) {
            if (text) {
                const auto words = parse_list<4>(*text, 32, what);
                std::copy(words.begin(), words.end(), v.header.begin());
                header_given = true;
            } else if (p.direction != Direction::In) {
                throw UsageError(missing(p));
            }
            continue;
        }
        if (!text)
            throw UsageError(missing(p));
        switch (p.type) {
        case Type::U8:
        case Type::U16:
        case Type::U32:
            v.number = parse_unsigned(*text, bits_of(p.type), what);
            break;
        case Type::Double:
            v.real = parse_double(*text, what);
            break;
        case Type::Window:
            v.window = parse_window(*text, what);
            break;
        case Type::Crop: {
            const auto ratios = parse_list<4>(*text, 8, what);
            for (std::size_t k = 0; k < 4; ++k)
                v.crop[k] = static_cast<uint8_t>(ratios[k]);
            break;
        }
        case Type::Header:
        case Type::Fca:
        case Type::Block:
            break;
        }
    }
    if (next_positional_ < g_.positional.size())
        throw UsageError("too many arguments, from '" + common::quoted_excerpt(g_.positional[next_positional_]) +
                         "' on");

    // A READ reads back; a WRITE's payload and length word agree.
    if (const std::string why =
            sig::settle_tool_header(s_, values_, payload ? blocks_[*payload].size() : 0, header_given);
        !why.empty())
        throw UsageError(why);
}

void Call::check_block(const Param &p, std::vector<uint8_t> &block) const
{
    if (p.block_size == 0)
        return;
    if (p.direction == Direction::InOut && block.size() != p.block_size)
        throw UsageError("the record is " + std::to_string(p.block_size) + " bytes, not " +
                         std::to_string(block.size()));
    if (block.size() > p.block_size)
        throw UsageError("the block holds at most " + std::to_string(p.block_size) + " bytes, not " +
                         std::to_string(block.size()));
    block.resize(p.block_size);
}

void Call::prepare_outputs()
{
    for (std::size_t i = 0; i < s_.params.size(); ++i) {
        const Param &p = s_.params[i];
        if (p.highest != sig::kUnchecked)
            values_[i].number = UINT32_MAX; // never written by the export: shows an answer out of range
        if (p.type == Type::Block && p.direction == Direction::Out) {
            const std::size_t size = sig::block_bytes(s_, i, values_);
            if (size > sig::kLargestRead)
                throw UsageError("a chunk of more than " + std::to_string(sig::kLargestReadChunk) + " bytes");
            blocks_[i].assign(size, 0);
        }
    }
    for (std::size_t i = 0; i < s_.params.size(); ++i)
        values_[i].block = blocks_[i];
    if (out_given_ && out_ == "-" && ctx_.flags.json)
        throw UsageError("--out - and --json both want standard output");
}

// The block of an output as the export left it: a READ's payload as long
// as the tool's header says.
std::span<const uint8_t> Call::output_block(std::size_t i) const
{
    std::span<const uint8_t> b = blocks_[i];
    if (s_.tool()) {
        for (std::size_t h = 0; h < s_.params.size(); ++h)
            if (s_.params[h].type == Type::Header)
                return b.first(std::min<std::size_t>(b.size(), values_[h].header[s_.length_word]));
    }
    return b;
}

// A tool READ answered with a payload of 0 bytes: its selector (header word 0).
std::optional<uint32_t> Call::empty_read() const
{
    if (!s_.tool())
        return std::nullopt;
    std::optional<std::size_t> header, block;
    for (std::size_t i = 0; i < s_.params.size(); ++i) {
        if (s_.params[i].type == Type::Header)
            header = i;
        if (s_.params[i].type == Type::Block && s_.params[i].direction == Direction::Out)
            block = i;
    }
    if (!header || !block || !output_block(*block).empty())
        return std::nullopt;
    return values_[*header].header[0];
}

std::vector<Output> Call::outputs(std::optional<std::size_t> &to_file) const
{
    std::vector<Output> outs = value_outputs(s_, values_, style_of(ctx_.flags));
    for (std::size_t i = 0; i < s_.params.size(); ++i) {
        const Param &p = s_.params[i];
        if (!p.output() || p.type != Type::Block)
            continue;
        if (out_given_) {
            to_file = i;
            continue;
        }
        outs.push_back({output_name(p.option), to_hex(output_block(i)), Json(to_hex(output_block(i)))});
    }
    return outs;
}

int Call::answer(int result)
{
    const bool failed = s_.has_result && result != 0;
    Json json = Json::object();
    json["command"] = std::string(s_.command);
    json["function"] = std::string(s_.c_name);
    json["result"] = s_.has_result ? Json(result) : Json(nullptr);
    if (failed) {
        const std::string why = failure(s_, &values_, style_of(ctx_.flags));
        if (ctx_.flags.json) {
            json["error"] = why;
            if (t_notes.driver_called)
                json["driver"] = t_notes.result;
            ctx_.io.out << json.dump() << '\n';
        }
        ctx_.io.err << "dispctl: " << ctx_.where << s_.c_name << ": " << why << '\n';
        return kAnswered1;
    }
    // A READ that brought nothing back: the selector most likely holds no block.
    if (const std::optional<uint32_t> selector = empty_read()) {
        json["empty"] = true;
        ctx_.io.err << "dispctl: " << ctx_.where << s_.c_name << ": note: the tool answered no payload for selector "
                    << show_number(*selector, 32, catalogue::Show::Hex, style_of(ctx_.flags))
                    << " (nothing kept there?)\n";
    }

    std::optional<std::size_t> to_file;
    const std::vector<Output> outs = outputs(to_file);
    if (to_file) {
        const std::span<const uint8_t> b = output_block(*to_file);
        if (out_ == "-") {
            ctx_.io.out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
            ctx_.io.out.flush();
            if (!ctx_.io.out)
                throw UsageError("--out: cannot write " + out_);
            return kAnswered0; // the block alone goes to standard output
        }
        // Synced and closed before the exit status is chosen: a full
        // disk is a failure, not a truncated file.
        std::string why;
        if (!common::write_own_file(out_, std::string_view(reinterpret_cast<const char *>(b.data()), b.size()), &why))
            throw UsageError("--out: cannot write " + out_ + ": " + why);
    }
    if (ctx_.flags.json) {
        Json fields = Json::object();
        for (const Output &o : outs)
            if (o.json)
                fields[o.name] = *o.json;
        json["outputs"] = fields;
        ctx_.io.out << json.dump() << '\n';
    } else {
        for (const Output &o : outs)
            if (o.text)
                ctx_.io.out << o.name << '=' << *o.text << '\n';
    }
    return kAnswered0;
}

} // namespace dispmw::dispctl
