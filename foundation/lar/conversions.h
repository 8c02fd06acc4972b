#pragma once

// Numbers to and from decimal text, through the standard string streams with the global
// locale. Pure functions: no state, safe from any thread. Nothing is reported: text that
// does not begin with a number reads as 0, a number too large for the type as the type's
// limit, and a minus sign before an unsigned number wraps around (-5 reads as 4294967291).

#include <string>

namespace lar {

// Decimal text of a number, as the standard stream output writes it.
std::string to_string(int value);
std::string to_string(unsigned long value);

// The leading number of a text, as the standard formatted stream input reads it (white
// space skipped, optional sign, stops at the first byte that cannot continue it); 0 when
// the text does not begin with a number.
int to_int(const std::string& text);
unsigned int to_unsigned(const std::string& text);

}  // namespace lar
