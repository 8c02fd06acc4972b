#pragma once

// UTF-7 of RFC 2152 (imap false, shift character '+') and the modified UTF-7 of IMAP
// mailbox names of RFC 3501 (imap true, shift character '&').
//
// Pure functions: no state, safe from any thread; the stream forms write to the caller's
// stream during the call and keep nothing. Bad input is never an error: decoding writes
// what it can. The two directions are not inverses for non-ASCII text: encoding reads ISO
// 8859-1 and decoding writes UTF-8.

#include <ostream>
#include <string>

namespace lar {

// Encoding reads ISO 8859-1: printable ASCII passes (the shift character as "&-" or
// "+-"), every run of other bytes becomes the shift character, the modified Base64 of its
// UTF-16BE form and '-'. The plain form uses ',' for digit 63 like the IMAP form.
void utf7_encode(const std::string& text, bool imap, std::ostream& out);
std::string utf7_encode(const std::string& text, bool imap);

// Decoding writes UTF-8. A run ends only at '-'; its Base64 (either alphabet) is decoded up
// to the first invalid byte and taken as big-endian 16-bit units, each written as UTF-8
// (surrogates one by one). A final odd byte of a run is dropped, and a run left open at the
// end of the text yields nothing. Never fails.
void utf7_decode(const std::string& text, bool imap, std::ostream& out);
std::string utf7_decode(const std::string& text, bool imap);

}  // namespace lar
