#pragma once

// The text with every single quote doubled, for a literal inside '...' in SQL.

#include <string>

namespace sqlite3x {

std::string quote(const std::string& text);

}  // namespace sqlite3x
