#pragma once

// The backslash escapes of the mail server's quoted strings. The callers add and remove the
// double quotes themselves. Both functions are pure and safe to call from any thread.

#include <string>

namespace cgp {

// The text prepared for a quoted string, by these replace-all passes in this order:
// backslash -> two backslashes; CR removed; LF -> backslash e; TAB -> backslash t;
// double quote -> backslash double quote; NUL -> backslash 0.
std::string escape_string(const std::string& text);

// The content of a quoted string turned back into text, by these replace-all passes in this
// order: backslash 0 -> NUL; backslash e -> LF; backslash double quote -> double quote;
// backslash t -> TAB; two backslashes -> one backslash.
//
// This is not a left-to-right scanner: each pass sees the result of the passes before it,
// so an escape is recognised also where its backslash is the second of an escaped pair.
// The mail server reads its strings this way, so escape_string of a text holding a
// backslash directly followed by 0, e, t or a double quote does not come back unchanged
// (backslash e comes back as backslash LF). Other backslash sequences stay as they are.
std::string unescape_string(const std::string& text);

}  // namespace cgp
