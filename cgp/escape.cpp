#include "cgp/escape.h"

#include "lar/text.h"

namespace cgp {

// No namespace-scope string constants: these functions may be called while other
// translation units are still being initialised.

std::string escape_string(const std::string& text) {
    const std::string nul(1, '\0');
    std::string result = text;
    lar::replace_all(result, "\\", "\\\\");
    lar::replace_all(result, "\r", "");
    lar::replace_all(result, "\n", "\\e");
    lar::replace_all(result, "\t", "\\t");
    lar::replace_all(result, "\"", "\\\"");
    lar::replace_all(result, nul, "\\0");
    return result;
}

std::string unescape_string(const std::string& text) {
    const std::string nul(1, '\0');
    std::string result = text;
    lar::replace_all(result, "\\0", nul);
    lar::replace_all(result, "\\e", "\n");
    lar::replace_all(result, "\\\"", "\"");
    lar::replace_all(result, "\\t", "\t");
    lar::replace_all(result, "\\\\", "\\");
    return result;
}

}  // namespace cgp
