// SPDX-License-Identifier: MIT
#include "common/usage.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/nearest.h"

namespace dispmw::common::usage {

std::string_view nearest(std::string_view word, std::span<const std::string_view> names)
{
    return common::nearest(word, names, 2);
}

std::string suggestion(std::string_view word, std::span<const std::string_view> names, std::string_view otherwise)
{
    const std::string_view near = nearest(word, names);
    if (near.empty())
        return std::string(otherwise);
    return "did you mean '" + std::string(near) + "'?";
}

namespace {

// CLI11 starts most messages with the option's name and a colon.
std::string option_of(const std::string &what)
{
    const std::size_t colon = what.find(':');
    return colon == std::string::npos ? std::string() : what.substr(0, colon);
}

} // namespace

std::string describe(const CLI::ParseError &error, std::string_view help)
{
    const std::string what = error.what();
    const std::string see = " (see '" + std::string(help) + "')";
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&error) != nullptr) {
        const std::string option = option_of(what);
        if (what.find("missing") != std::string::npos || what.find("requires") != std::string::npos)
            return option + " needs a value" + see;
        if (what.find("At Most") != std::string::npos || what.find("at most") != std::string::npos)
            return option + " is given more than once; give it once" + see;
        return option + ": the wrong number of values" + see;
    }
    if (dynamic_cast<const CLI::ConversionError *>(&error) != nullptr ||
        dynamic_cast<const CLI::ValidationError *>(&error) != nullptr)
        return "a value it cannot take: " + what + see;
    if (dynamic_cast<const CLI::ExtrasError *>(&error) != nullptr) {
        const std::size_t colon = what.find(": ");
        return "unexpected '" + (colon == std::string::npos ? what : what.substr(colon + 2)) + "'" + see;
    }
    if (dynamic_cast<const CLI::RequiredError *>(&error) != nullptr)
        return "something is missing" + see;
    return "cannot read the command line" + see;
}

std::optional<int> parse(CLI::App &app, int argc, const char *const *argv,
                         const std::function<int(const CLI::ParseError &)> &refuse)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return refuse(e);
    }
    return std::nullopt;
}

int fail(std::string_view tool, std::string_view line)
{
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(tool.size()), tool.data(), static_cast<int>(line.size()),
                 line.data());
    return kExitUsage;
}

} // namespace dispmw::common::usage
