#pragma once

// Cutting a text into tokens at delimiter bytes. Pure: no state, safe from any thread;
// the tokens are copies and nothing points into the text.

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace lar {

// Splits text at any of the delimiter bytes. Runs of delimiters count as one; leading and
// trailing delimiters produce nothing; a text of delimiters only produces no token and an
// empty text one empty token. Once maximum - 1 tokens are taken, the last token runs to
// the end of the text, delimiters and all.
std::vector<std::string> split(const std::string& text, const std::string& delimiters,
                               std::size_t maximum = std::numeric_limits<std::size_t>::max());

}  // namespace lar
