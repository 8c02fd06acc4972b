#pragma once

// Cutting trailing bytes off a string, in place. No state: safe from any thread, on a
// string that no other thread uses meanwhile.

#include <string>

namespace lar {

// Removes every byte after the last byte of text that is not one of characters (a
// NUL-terminated set); the whole text when all of its bytes are.
void rtrim(std::string& text, const char* characters);

}  // namespace lar
