// SPDX-License-Identifier: MIT
#include "sim/daemon/misbehave.h"

#include <algorithm>
#include <cstring>

#include "wire/services.h"

namespace dispmw::sim {

// Breaks the driver on purpose, by mode name: one mode has display commands that are not queries
// dropped, the other replaces an answer with the one last given to another connection.
bool Misbehave::enable(std::string_view mode) noexcept
{
    if (mode == kModes[0])
        no_readback_ = true;
    else if (mode == kModes[1])
        cross_thread_ = true;
    else
        return false;
    return true;
}

bool Misbehave::drops(const catalogue::Command &command) const noexcept
{
    return no_readback_ && command.service == IPC_SVC_DISP && !command.query();
}

void Misbehave::answer(uint64_t connection, const catalogue::Command &command, std::span<uint8_t> message)
{
    if (!cross_thread_ || command.service != IPC_SVC_DISP || message.size() > last_.bytes.size())
        return;
    std::array<uint8_t, 64> mine{};
    std::copy(message.begin(), message.end(), mine.begin());
    const std::lock_guard lock(mutex_);
    // Only an answer to the same command, last given to another connection, is swapped in. The
    // true answer was copied to mine first, so that one is remembered, not the swapped one.
    if (last_.command == &command && last_.connection != connection)
        std::memcpy(message.data(), last_.bytes.data(), message.size());
    last_.connection = connection;
    last_.command = &command;
    last_.bytes = mine;
}

} // namespace dispmw::sim
