// SPDX-License-Identifier: MIT
// What dispctl reads from the signature table's parameters: which
// take a value, their names as options, outputs and placeholders.
#include <algorithm>
#include <string>
#include <string_view>

#include "shared.h"

namespace dispmw::dispctl {

// Inputs that take a value of their own, by position or by name.
bool takes_value(const Param &p)
{
    return p.input() && p.type != Type::Fca && p.type != Type::Block;
}

// A WRITE's header may be left out: it defaults to zeros with the payload's
// length in its length word.
bool optional_header(const Signature &s, const Param &p)
{
    return s.tool() && p.type == Type::Header && p.direction == Direction::In;
}

bool has_block(const Signature &s, bool input)
{
    return std::any_of(s.params.begin(), s.params.end(),
                       [input](const Param &p) { return p.type == Type::Block && (input ? p.input() : p.output()); });
}

std::string output_name(std::string_view option)
{
    std::string name(option);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

std::string metavar(Type type)
{
    switch (type) {
    case Type::U8:
    case Type::U16:
    case Type::U32:
        return "N";
    case Type::Double:
        return "X";
    case Type::Window:
        return "X,Y,W,H";
    case Type::Crop:
        return "C0,C1,C2,C3";
    case Type::Header:
        return "W0,W1,W2,W3";
    case Type::Fca:
    case Type::Block:
        return "";
    }
    return "";
}

std::string upper(std::string_view option)
{
    std::string s(option);
    std::transform(s.begin(), s.end(), s.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
    return s;
}

} // namespace dispmw::dispctl
