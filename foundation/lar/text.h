#pragma once

// Byte-string helpers: case folding, replacing, testing an ending. The folding table is a
// constant, ready before any code runs; every function is pure and safe from any thread.

#include <array>
#include <cstddef>
#include <string>

namespace lar {

// The one case-folding table, used wherever names are compared or stored without case:
// A-Z become a-z, and a few bytes of the upper half of ISO 8859-1 fold as the mail server
// folds them; every other byte is itself.
extern const std::array<unsigned char, 256> lower_case_table;

// The text with every byte mapped through lower_case_table.
std::string to_lower(std::string text);

// Replaces every occurrence of from by to, never searching inserted text again; answers
// whether anything was replaced. An empty from replaces nothing.
bool replace_all(std::string& text, const std::string& from, const std::string& to);

// True when the suffix.size() bytes of text that end skip bytes before its end equal
// suffix (compared as strncmp compares).
bool ends_with(const std::string& text, const std::string& suffix, std::size_t skip = 0);

}  // namespace lar
