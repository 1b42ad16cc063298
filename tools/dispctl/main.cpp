// SPDX-License-Identifier: MIT
// dispctl: every function of the display middleware from the command line.
#include "dispctl.h"

#include <iostream>
#include <string>
#include <vector>

#include "common/output.h"

int main(int argc, char **argv)
{
    // Only the C++ streams write standard output, so they need not keep step
    // with stdio's (a batch's lines cost less); standard error stays unbuffered.
    std::ios::sync_with_stdio(false);
    dispmw::common::own_stdout();
    dispmw::dispctl::install_log_lines();
    const std::vector<std::string> args(argv + 1, argv + argc);
    return dispmw::common::finish_output("dispctl", dispmw::dispctl::run(args, {std::cin, std::cout, std::cerr}));
}
