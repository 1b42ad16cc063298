// SPDX-License-Identifier: MIT
// dispctl: every function of the display middleware from the command line.
#include "dispctl.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    return dispmw::dispctl::run(args, {std::cin, std::cout, std::cerr});
}
