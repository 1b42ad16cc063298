// SPDX-License-Identifier: MIT
// What a test preloads into a program for its tool transfers: the chunk
// memory stand-in, or nothing where the kernel's own chunk memory driver is
// to carry them (DISPMW_TEST_CHUNK_DEVICE=1, as on the virtual TV), so that
// the same cases run once against the real /dev/chunkmem.
#ifndef DISPMW_TESTS_SUPPORT_CHUNK_PRELOAD_H
#define DISPMW_TESTS_SUPPORT_CHUNK_PRELOAD_H

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace dispmw::test {

inline bool chunks_from_device()
{
    const char *v = std::getenv("DISPMW_TEST_CHUNK_DEVICE");
    return v != nullptr && std::string_view(v) == "1";
}

// `stand_in`, or "" when the device carries the chunks.
inline std::string chunk_preload(std::string_view stand_in)
{
    return chunks_from_device() ? std::string() : std::string(stand_in);
}

// Adds LD_PRELOAD=<the stand-in> to `variables`, unless the device carries
// the chunks.
inline void add_chunk_preload(std::vector<std::string> &variables, std::string_view stand_in)
{
    if (!chunks_from_device())
        variables.push_back("LD_PRELOAD=" + std::string(stand_in));
}

} // namespace dispmw::test

#endif
