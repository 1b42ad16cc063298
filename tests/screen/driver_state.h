// SPDX-License-Identifier: MIT
// The driver model's settings as the screen tests make them: records built
// as the library sends them, applied to a Model, and read back through the
// reader that scene_from_state() takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/daemon/model.h"
#include "sim/screen/scene.h"
#include "sim/screen/scene_from_state.h"

namespace dispmw::sim::screen::test {

using Bytes = std::vector<uint8_t>;

Bytes le(uint64_t v, std::size_t width);
Bytes window_bytes(const Window &w);
Bytes double_bytes(double d);

// A setter's record, its named fields set, applied to the model (a failed
// expectation when the model does not keep it).
void apply(Model &model, std::string_view command, const std::vector<std::pair<std::string_view, Bytes>> &fields);

// A field's bytes when a command has set it, as the daemon hands them over.
StateReader model_reader(const Model &model);

} // namespace dispmw::sim::screen::test
