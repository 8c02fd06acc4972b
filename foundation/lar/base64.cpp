/*
 * Converts byte strings to and from Base64 text. Encoding chooses an alphabet by the modified flag
 * and writes four digits for every three bytes to a stream. Decoding reads either alphabet through
 * one shared reverse table, four digits at a time. The string forms wrap the stream forms in a
 * string stream.
 */
#include "lar/base64.h"

#include <array>
#include <sstream>

namespace lar {

namespace {

constexpr char standard_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char modified_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// These marks lie outside the digit range 0-63: '=' reads as pad_value, and any other byte that is
// in neither alphabet reads as invalid_value.
constexpr unsigned char pad_value = 127;
constexpr unsigned char invalid_value = 128;

// One reverse table for every decoder: both alphabets' digit 63 map to 63.
constexpr std::array<unsigned char, 256> build_reverse_table() {
    std::array<unsigned char, 256> table{};
    for (auto& entry : table) entry = invalid_value;
    for (unsigned char i = 0; i < 64; ++i) table[static_cast<unsigned char>(standard_alphabet[i])] = i;
    // The standard pass already set '/' to 63. ',' is added so that modified text decodes through
    // the same table.
    table[static_cast<unsigned char>(',')] = 63;
    table[static_cast<unsigned char>('=')] = pad_value;
    return table;
}

constexpr std::array<unsigned char, 256> reverse_table = build_reverse_table();

}  // namespace

void base64_encode(const std::string& bytes, bool modified, std::ostream& out) {
    const char* alphabet = modified ? modified_alphabet : standard_alphabet;
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    // Each whole group of three bytes becomes four six-bit digits: "Man" (77, 97, 110) gives 19,
    // 22, 5, 46, that is "TWFu".
    for (; i + 3 <= size; i += 3) {
        const unsigned b0 = static_cast<unsigned char>(bytes[i]);
        const unsigned b1 = static_cast<unsigned char>(bytes[i + 1]);
        const unsigned b2 = static_cast<unsigned char>(bytes[i + 2]);
        out << alphabet[b0 >> 2] << alphabet[((b0 & 0x03) << 4) | (b1 >> 4)]
            << alphabet[((b1 & 0x0F) << 2) | (b2 >> 6)] << alphabet[b2 & 0x3F];
    }
    const std::size_t rest = size - i;
    if (rest == 0) return;
    // One or two bytes are left over. A missing second byte counts as zero, so "M" gives "TQ" and
    // "Ma" gives "TWE". Only the standard form then pads to four digits.
    const unsigned b0 = static_cast<unsigned char>(bytes[i]);
    const unsigned b1 = rest == 2 ? static_cast<unsigned char>(bytes[i + 1]) : 0u;
    out << alphabet[b0 >> 2] << alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    if (rest == 2) out << alphabet[(b1 & 0x0F) << 2];
    if (!modified) out << (rest == 2 ? "=" : "==");
}

std::string base64_encode(const std::string& bytes, bool modified) {
    std::ostringstream out;
    base64_encode(bytes, modified, out);
    return out.str();
}

bool base64_decode(const std::string& text, std::ostream& out) {
    for (std::size_t at = 0; at < text.size(); at += 4) {
        unsigned char v[4];
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t pos = at + k;
            // Positions past the end read as padding, so unpadded text decodes like padded text.
            // An invalid byte returns before anything of its group is written, so the whole group
            // holding it is lost.
            v[k] = pos < text.size() ? reverse_table[static_cast<unsigned char>(text[pos])] : pad_value;
            if (v[k] == invalid_value) return false;
        }
        // A group needs two digits for its first byte: a lone digit is a dangling
        // fragment, not data.
        if (v[0] == pad_value || v[1] == pad_value) continue;
        out.put(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
        if (v[2] == pad_value) continue;
        // The mask drops the bits of the earlier digit that were shifted past eight.
        out.put(static_cast<char>(((v[1] << 4) | (v[2] >> 2)) & 0xFF));
        if (v[3] == pad_value) continue;
        out.put(static_cast<char>(((v[2] << 6) | v[3]) & 0xFF));
    }
    return true;
}

std::string base64_decode(const std::string& text, bool& ok) {
    std::ostringstream out;
    ok = base64_decode(text, out);
    return out.str();
}

std::string base64_decode(const std::string& text) {
    bool ok = false;
    return base64_decode(text, ok);
}

}  // namespace lar
