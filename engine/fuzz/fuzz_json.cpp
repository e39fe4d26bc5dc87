// The JSON reader never crashes, and what it accepts writes out and reads back unchanged, in
// both the ASCII-escaped and the UTF-8 form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korva/engine/json.hpp"

namespace json = korva::engine::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    json::Limits limits;
    limits.max_depth = 64;
    auto value = json::parse(input, limits);
    if (!value.ok()) return 0;
    for (bool ascii : {true, false}) {
        auto text = json::write(value.value(), json::WriteOptions{ascii});
        if (!text.ok()) std::abort();
        if (ascii) {
            for (char c : text.value()) {
                if (static_cast<unsigned char>(c) >= 0x80) std::abort();
            }
        }
        auto again = json::parse(text.value(), limits);
        if (!again.ok() || !(again.value() == value.value())) std::abort();
    }
    return 0;
}
