// SPDX-License-Identifier: MIT
#include "driver_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "catalogue/catalogue.h"

namespace dispmw::sim::screen::test {

// Packs values into little-endian bytes, builds a command record from them at the catalogue's
// offsets and hands it to a Model, whose settings then come back through a StateReader. apply()
// takes the bytes the helpers make; the reader queries the Model on each call, so it also sees
// commands applied after it was made. It holds a reference, so the Model must outlive it.
Bytes le(uint64_t v, std::size_t width)
{
    Bytes out(width);
    for (std::size_t i = 0; i < width; ++i)
        out[i] = static_cast<uint8_t>(v >> (8 * i));
    return out;
}

Bytes window_bytes(const Window &w)
{
    Bytes out;
    for (const int32_t v : {w.x, w.y, w.w, w.h}) {
        const Bytes part = le(static_cast<uint32_t>(v), 4);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes double_bytes(double d)
{
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return le(bits, 8);
}

void apply(Model &model, std::string_view command, const std::vector<std::pair<std::string_view, Bytes>> &fields)
{
    const catalogue::Command *c = catalogue::find(command);
    ASSERT_NE(c, nullptr) << command;
    // Starts zeroed, so a field the caller leaves out is sent as 0.
    Bytes message(c->length);
    const Bytes code = le(c->code, 4);
    std::copy(code.begin(), code.end(), message.begin());
    for (const auto &[name, bytes] : fields) {
        const catalogue::Field *f = c->field(name);
        // The width must match exactly; a failed assertion leaves apply() but not the calling
        // test.
        ASSERT_TRUE(f != nullptr && f->width == bytes.size()) << command << "." << name;
        std::copy(bytes.begin(), bytes.end(), message.begin() + f->offset);
    }
    EXPECT_EQ(model.apply(*c, message), Model::Outcome::Kept) << command;
}

StateReader model_reader(const Model &model)
{
    return [&model](std::string_view state, std::span<const std::pair<std::string_view, uint64_t>> keys,
                    std::string_view field) -> std::optional<Bytes> {
        std::vector<KeyValue> key_values;
        for (const auto &[name, value] : keys)
            key_values.push_back(KeyValue{name, value});
        const auto fields = model.read(state, key_values);
        if (!fields)
            return std::nullopt;
        // An unset field yields nullopt, which keeps it distinct from one set to 0.
        for (const FieldValue &f : *fields)
            if (f.name == field && f.set)
                return Bytes(f.value.bytes.begin(), f.value.bytes.begin() + f.value.width);
        return std::nullopt;
    };
}

} // namespace dispmw::sim::screen::test
