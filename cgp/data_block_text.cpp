/*
 * Encodes bytes as base64 with the standard alphabet: each three bytes form a 24-bit number cut
 * into four 6-bit indexes, and a tail of one or two bytes is padded with '='.
 */
#include "cgp/data_block_text.h"

namespace cgp {

std::string data_block_text(const std::string& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Empty input still yields one group of four '=' rather than empty text.
    if (bytes.empty()) return "====";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        text += alphabet[n >> 18];
        text += alphabet[(n >> 12) & 63];
        text += alphabet[(n >> 6) & 63];
        text += alphabet[n & 63];
    }
    // A tail of 1 byte gives two characters and "=="; a tail of 2 bytes gives three characters and
    // "=".
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (left == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        text += alphabet[n >> 18];
        text += alphabet[(n >> 12) & 63];
        text += left == 2 ? alphabet[(n >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

}  // namespace cgp
