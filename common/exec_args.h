// SPDX-License-Identifier: MIT
// The argument and environment arrays that execve() takes, pointing into
// strings the caller keeps alive until the exec.
#ifndef DISPMW_COMMON_EXEC_ARGS_H
#define DISPMW_COMMON_EXEC_ARGS_H

#include <string>
#include <vector>

namespace dispmw::common {

// Each string's characters, then the null execve() ends the list with.
inline std::vector<char *> exec_pointers(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    out.reserve(strings.size() + 1);
    for (std::string &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace dispmw::common

#endif
