/*
 * Derives a short printable password from a key and some data. The HMAC digest is cut to 8 bytes,
 * base64_unpadded turns those into 11 characters, and the text is then cut to 8, so just the first
 * 48 bits of the digest count.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <limits>

#include <boost/system/system_error.hpp>

#include "framework/error.h"
#include "framework/utility.h"

namespace {

constexpr char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 without "=" padding; the last group is filled with zero bits.
std::string base64_unpadded(const unsigned char* data, std::size_t size) {
    std::string text;
    unsigned bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // At most 4 bits are left over from earlier bytes, so the 12 low bits are enough; older
        // ones shift out of the unsigned value harmlessly.
        bits = (bits << 8) | data[i];
        held += 8;
        while (held >= 6) {
            held -= 6;
            text += base64_alphabet[(bits >> held) & 0x3f];
        }
    }
    if (held > 0)
        text += base64_alphabet[(bits << (6 - held)) & 0x3f];
    return text;
}

}  // namespace

std::string cf_compute_password(const void* key, std::size_t key_size, const std::string& data) {
    constexpr std::size_t password_size = 8;
    unsigned char digest[64];
    unsigned int digest_size = sizeof digest;
    // HMAC takes the key length as an int, so a longer key is refused before the cast could change
    // its size.
    if (key_size > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        !HMAC(EVP_sha256(), key, static_cast<int>(key_size),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest,
              &digest_size))
        throw boost::system::system_error(make_error_code(ov::EC_UNEXPECTED_ERROR),
                                          "Cannot compute password");
    std::string text = base64_unpadded(digest, std::min<std::size_t>(digest_size, password_size));
    text.resize(std::min(text.size(), password_size));
    return text;
}
