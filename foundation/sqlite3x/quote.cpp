/*
 * Copies the text and doubles each single quote, so it's becomes it''s.
 */
#include "sqlite3x/quote.h"

namespace sqlite3x {

std::string quote(const std::string& text) {
    std::string quoted;
    quoted.reserve(text.size());
    for (char c : text) {
        quoted += c;
        if (c == '\'') quoted += '\'';
    }
    return quoted;
}

}  // namespace sqlite3x
