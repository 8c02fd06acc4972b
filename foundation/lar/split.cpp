#include "lar/split.h"

namespace lar {

std::vector<std::string> split(const std::string& text, const std::string& delimiters, std::size_t maximum) {
    std::vector<std::string> tokens;
    std::size_t start = 0;
    for (;;) {
        std::size_t end;
        if (tokens.size() + 1 == maximum) {
            end = text.size();
        } else {
            end = text.find_first_of(delimiters, start);
            if (end == std::string::npos) end = text.size();
        }
        // A delimiter at the start position makes an empty token, which is not kept; the
        // empty rest of an empty text is.
        if (end != start || start >= text.size()) tokens.push_back(text.substr(start, end - start));
        if (end >= text.size()) break;
        start = text.find_first_not_of(delimiters, end);
        if (start == std::string::npos) break;
    }
    return tokens;
}

}  // namespace lar
