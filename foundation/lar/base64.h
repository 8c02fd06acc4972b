#pragma once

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
