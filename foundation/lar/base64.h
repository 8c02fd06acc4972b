#pragma once

// Base64 of byte strings (a std::string here holds any bytes, NUL included). Pure
// functions: no state and no locks, so any thread may call them at any time. The stream
// forms write to the caller's stream during the call and keep nothing. Nothing is thrown
// for bad input: decoding reports it by its result.

#include <ostream>
#include <string>

namespace lar {

// Base64 of RFC 4648 over bytes, without line breaks. The standard form uses '+' and '/'
// and pads with '='; the modified form (the alphabet of UTF-7 runs) uses '+' and ',' and
// never pads.
void base64_encode(const std::string& bytes, bool modified, std::ostream& out);
std::string base64_encode(const std::string& bytes, bool modified = false);

// Decodes Base64 in either alphabet, padding optional. Decoding stops at the first byte
// that is neither a digit nor '=' (blanks and line breaks included): the bytes before it
// are kept and the failure is reported (false, or ok set to false). A group that holds
// fewer than two digits carries no whole byte and yields nothing.
bool base64_decode(const std::string& text, std::ostream& out);
std::string base64_decode(const std::string& text, bool& ok);
std::string base64_decode(const std::string& text);

}  // namespace lar
