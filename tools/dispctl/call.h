// SPDX-License-Identifier: MIT
// One call of an export, from its arguments as given to its answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parser.h"
#include "shared.h"

namespace dispmw::dispctl {

// One call, from its arguments as given to its answer.  A batch's first
// pass keeps the calls it checked, so that the second makes them without
// parsing each line again.
class Call {
public:
    Call(const Given &g, const Context &ctx);

    // Takes and checks the arguments; the Given is not used after this.
    void prepare();

    int run();

    // Makes the call checked before, on a batch's second pass.
    int make(const Context &ctx);

    std::string_view command() const { return s_.command; }

    // The bytes it holds, input blocks and READ buffers.
    std::size_t held() const;

    // What keeping it costs, about.
    std::size_t footprint() const;

private:
    int make();

    void open_out();

    std::optional<std::string> next_value(std::size_t i);

    std::string missing(const Param &p) const;

    void take_arguments();

    void check_block(const Param &p, std::vector<uint8_t> &block) const;

    void prepare_outputs();

    std::span<const uint8_t> output_block(std::size_t i) const;

    std::optional<uint32_t> empty_read() const;

    std::vector<Output> outputs(std::optional<std::size_t> &to_file) const;

    int answer(int result);

    const Given *given_; // until prepare()
    const Signature &s_;
    Context ctx_;
    bool out_given_;
    std::string out_;
    std::vector<Value> values_;
    std::vector<std::vector<uint8_t>> blocks_;
    std::size_t next_positional_ = 0;
};

} // namespace dispmw::dispctl
