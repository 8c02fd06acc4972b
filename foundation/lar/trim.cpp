#include "lar/trim.h"

namespace lar {

void rtrim(std::string& text, const char* characters) {
    const std::size_t last = text.find_last_not_of(characters);
    // When every byte is in the set, find_last_not_of gives npos and erase(0) empties the text.
    // For "ab  " with " ", the result is "ab".
    text.erase(last == std::string::npos ? 0 : last + 1);
}

}  // namespace lar
