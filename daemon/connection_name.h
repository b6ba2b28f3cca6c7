#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace ty {

// "<prefix><number in lower-case hex>", for example "Client 0x1a". Formatted
// without streams so that no global locale can group the digits.
inline std::string connection_name(const char* prefix, std::uint32_t id) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(id));
    return prefix + std::string(digits);
}

}  // namespace ty
