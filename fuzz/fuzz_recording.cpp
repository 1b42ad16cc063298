// SPDX-License-Identifier: MIT
// The recording reader on any text: it must refuse or read, never crash,
// and what it reads must hold what its callers rely on (a reply as long as
// its request, a chunk copy of its header at least and its chunk at most,
// every event counted under its process, what was lost said in one line).
//
// Input: the text of a recording, as dispsim replay and dispsimd
// --answer-from would be handed it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/recording/recording.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    using namespace dispmw::recording;
    std::string error;
    const std::optional<Recording> r = parse(std::string_view(reinterpret_cast<const char *>(data), size), &error);
    if (!r) {
        if (error.empty() || error.find('\n') != std::string::npos)
            std::abort(); // a refusal is one line that says why
        return 0;
    }
    for (const Event &e : r->events) {
        if (e.kind == Event::Kind::Call) {
            if (e.reply.size() != e.request.size() || e.request.size() > 4096)
                std::abort();
            if (e.chunk && (e.before.size() < 16 || e.after.size() < 16 || e.before.size() > e.chunk_size ||
                            e.after.size() > e.chunk_size))
                std::abort();
            (void)succeeded(e);
            (void)command_name(e);
        }
    }
    if (r->ended != r->cut_short().empty())
        std::abort();
    std::size_t counted = 0;
    for (const Process &p : r->processes)
        counted += p.events;
    if (counted != r->events.size() || r->losses().find('\n') != std::string::npos ||
        (r->unread_count == 0 && r->gaps.empty()) != r->losses().empty())
        std::abort();
    return 0;
}
