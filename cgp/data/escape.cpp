#include "cgp/data/escape.h"

namespace cgp {

// Both functions make one pass over the text: a replace-all step per escape, each rewriting
// the text in place, costs time in the square of the text's length. The results are those of
// the steps described in escape.h.

std::string escape_string(const std::string& text) {
    // No step's replacement holds a character that a later step looks for, and the first
    // step doubles only the backslashes of the text itself: each byte is escaped on its own.
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\\':
                result += "\\\\";
                break;
            case '\r':
                break;
            case '\n':
                result += "\\e";
                break;
            case '\t':
                result += "\\t";
                break;
            case '"':
                result += "\\\"";
                break;
            case '\0':
                result += "\\0";
                break;
            default:
                result += c;
        }
    }
    return result;
}

namespace {

// Whether a backslash followed by c is one of the escapes of the first four steps, and the
// byte it stands for.
bool escape_of(char c, char& byte) {
    switch (c) {
        case '0':
            byte = '\0';
            return true;
        case 'e':
            byte = '\n';
            return true;
        case '"':
            byte = '"';
            return true;
        case 't':
            byte = '\t';
            return true;
    }
    return false;
}

}  // namespace

std::string unescape_string(const std::string& text) {
    // The first four steps replace every backslash that is followed by 0, e, a double quote
    // or t, whatever stands before it: each makes one byte that no later step looks for, so
    // none of them creates or hides a match of another. The last step then halves every run
    // of backslashes left (an odd one keeps its last backslash), and those runs are the runs
    // of the text, each without its last backslash when that one began an escape.
    std::string result;
    result.reserve(text.size());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        if (text[i] != '\\') {
            result += text[i++];
            continue;
        }
        std::size_t run = 0;
        while (i + run < size && text[i + run] == '\\') ++run;
        i += run;
        char byte = '\0';
        const bool escape = i < size && escape_of(text[i], byte);
        if (escape) --run;
        result.append((run + 1) / 2, '\\');
        if (escape) {
            result += byte;
            ++i;
        }
    }
    return result;
}

}  // namespace cgp
