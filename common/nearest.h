// SPDX-License-Identifier: MIT
// What every command-line tool of the tree shares for a misspelt word: the
// name nearest to it, for "did you mean ...?".
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace dispmw::common {

// Levenshtein distance: insertions, deletions and substitutions.
inline std::size_t edit_distance(std::string_view a, std::string_view b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The first of `names` nearest to `word`, if it is within `most` edits;
// else empty.
template <typename Names>
std::string_view nearest(std::string_view word, const Names &names, std::size_t most)
{
    std::string_view best;
    std::size_t best_distance = most + 1;
    for (const auto &name : names) {
        const std::size_t d = edit_distance(word, name);
        if (d < best_distance) {
            best = name;
            best_distance = d;
        }
    }
    return best;
}

} // namespace dispmw::common
