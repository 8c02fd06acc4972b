/*
 * Byte-string helpers built on one 256-entry folding table. The table is computed at compile time,
 * so a static initializer may already use it.
 */
#include "lar/text.h"

#include <cstring>

namespace lar {

namespace {

constexpr std::array<unsigned char, 256> build_lower_case_table() {
    std::array<unsigned char, 256> table{};
    // Starts as the identity, so every byte not set below maps to itself.
    for (int i = 0; i < 256; ++i) table[i] = static_cast<unsigned char>(i);
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = static_cast<unsigned char>(c - 'A' + 'a');
    // Only the upper-half bytes listed here are remapped; the rest of that half keeps its identity
    // value.
    table[0x8A] = 0x9A;
    table[0x8C] = 0x9C;
    table[0x8E] = 0x9E;
    table[0x9F] = 0xFF;
    table[0xD7] = 0xD0;
    table[0xF7] = 0xF0;
    table[0xFF] = 0xDF;
    return table;
}

}  // namespace

extern const std::array<unsigned char, 256> lower_case_table = build_lower_case_table();

std::string to_lower(std::string text) {
    for (char& c : text) c = static_cast<char>(lower_case_table[static_cast<unsigned char>(c)]);
    return text;
}

bool replace_all(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return false;
    bool replaced = false;
    // Adding to.size() resumes the search after the inserted text. Replacing "a" by "aa" in "aa"
    // gives "aaaa" and then stops.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
        replaced = true;
    }
    return replaced;
}

bool ends_with(const std::string& text, const std::string& suffix, std::size_t skip) {
    // Checked first so the tail pointer never falls before the start. For text "name.txt~", suffix
    // ".txt" and skip 1, the tail starts at index 9 - 1 - 4 = 4.
    if (text.size() < suffix.size() + skip) return false;
    const char* tail = text.data() + text.size() - skip - suffix.size();
    return std::strncmp(tail, suffix.data(), suffix.size()) == 0;
}

}  // namespace lar
