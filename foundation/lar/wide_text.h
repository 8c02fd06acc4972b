#pragma once

// Conversions between byte strings, wide strings (one signed 32-bit character per
// element), UTF-16BE and UTF-8. Narrow text is ISO 8859-1, one character per byte.
//
// Pure functions: no state, safe from any thread. Nothing fails: a character that does not
// fit the target form is cut or dropped as each function says.

#include <string>

namespace lar {

// Each byte becomes one character, sign-extended: bytes 0x80-0xFF become -128 to -1.
std::wstring widen(const std::string& bytes);

// Two bytes per character, high byte first. Sign-extended bytes come out as 0x00 and the
// byte itself, so widened ISO 8859-1 text gives correct UTF-16BE; characters above 0xFFFF
// keep only their low 16 bits (no surrogate pairs).
std::string wide_to_utf16be(const std::wstring& text);

// UTF-8 of the characters up to 0xFFFF. A negative (sign-extended byte) character is
// written as its low byte unchanged; characters above 0xFFFF are dropped.
std::string wide_to_utf8(const std::wstring& text);

// One character per pair of bytes, high byte first; a final odd byte becomes a character
// with that high byte and low byte 0.
std::wstring utf16be_to_wide(const std::string& bytes);

// Appends the UTF-8 form (one to three bytes) of a 16-bit unit.
void append_utf8_unit(std::string& out, unsigned unit);

}  // namespace lar
