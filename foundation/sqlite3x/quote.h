#pragma once

#include <string>

namespace sqlite3x {

// The text with every single quote doubled, for a literal inside '...' in SQL.
std::string quote(const std::string& text);

}  // namespace sqlite3x
