// SPDX-License-Identifier: MIT
#include "suite.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "settings.h"

namespace dispmw::compliance {

bool first_answer_of(std::string_view command)
{
    static std::mutex lock;
    static std::set<std::string, std::less<>> seen;
    const std::lock_guard<std::mutex> hold(lock);
    return seen.emplace(command).second;
}

void Check::restore_all()
{
    // Last change first: a later change may rest on an earlier one.
    while (!restores_.empty()) {
        Restore r = std::move(restores_.back());
        restores_.pop_back();
        if (const std::optional<std::string> why = r.undo())
            fail("putting back: could not put back " + r.what + ": " + *why);
    }
}

Verdict Check::verdict() const noexcept
{
    // A failure outranks not_supported(), so a failed restore still shows; warnings don't count.
    if (!fails_.empty())
        return Verdict::Fail;
    return not_supported_ ? Verdict::NotSupported : Verdict::Ok;
}

std::vector<Test> make_suite(const Options &options)
{
    std::vector<Test> suite;
    // Settings run before channels: the partition below is stable and keeps this order.
    add_setting_tests(suite);
    add_channel_tests(suite, options);
    // The timings last: they take the longest and judge nothing but time.
    std::stable_partition(suite.begin(), suite.end(), [](const Test &t) { return t.family != "latency"; });
    return suite;
}

} // namespace dispmw::compliance
