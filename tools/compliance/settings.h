// SPDX-License-Identifier: MIT
// The families made from the catalogue's settings: setting, keys, range,
// storage, threads and latency; and the ones of the tool channels.
#pragma once

#include <vector>

#include "suite.h"

namespace dispmw::compliance {

void add_setting_tests(std::vector<Test> &suite);
void add_channel_tests(std::vector<Test> &suite, const Options &options);

} // namespace dispmw::compliance
