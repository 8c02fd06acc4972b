#pragma once

// Interim copy of CGP's quoted-string escaping for the data-format reader and printer, kept
// private to them until the library's own escaping functions are available.

#include <string>

#include "lar/text.h"

namespace cgp::interim {

inline std::string escape_string(std::string text) {
    lar::replace_all(text, "\\", "\\\\");
    lar::replace_all(text, "\r", "");
    lar::replace_all(text, "\n", "\\e");
    lar::replace_all(text, "\t", "\\t");
    lar::replace_all(text, "\"", "\\\"");
    lar::replace_all(text, std::string(1, '\0'), "\\0");
    return text;
}

inline std::string unescape_string(std::string text) {
    lar::replace_all(text, "\\0", std::string(1, '\0'));
    lar::replace_all(text, "\\e", "\n");
    lar::replace_all(text, "\\\"", "\"");
    lar::replace_all(text, "\\t", "\t");
    lar::replace_all(text, "\\\\", "\\");
    return text;
}

}  // namespace cgp::interim
