#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgp/escape.h"

namespace {

using namespace std::string_literals;

struct EscapeCase {
    std::string text;     // plain text
    std::string escaped;  // escape_string(text)
    std::string back;     // unescape_string(escaped)
};

// Includes the texts that do not come back unchanged: the mail server reads its strings
// pass by pass, so backslash + e/t/0/quote is recognised after "\\\\" was written for a
// backslash.
const std::vector<EscapeCase> escape_cases = {
    {"", "", ""},
    {"plain text", "plain text", "plain text"},
    {"a\nb", "a\\eb", "a\nb"},
    {"a\r\nb", "a\\eb", "a\nb"},
    {"\r", "", ""},
    {"\\", "\\\\", "\\"},
    {"\"", "\\\"", "\""},
    {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
    {"a\tb", "a\\tb", "a\tb"},
    {"a\0b"s, "a\\0b", "a\0b"s},
    {"\\e", "\\\\e", "\\\n"},
    {"\\t", "\\\\t", "\\\t"},
    {"\\0", "\\\\0", "\\\0"s},
    {"\\\"", "\\\\\\\"", "\\\""},
    {"\\n", "\\\\n", "\\n"},
    {"\xe9t\xe9", "\xe9t\xe9", "\xe9t\xe9"},
};

TEST(Escape, CasesBothDirections) {
    for (const EscapeCase& c : escape_cases) {
        EXPECT_EQ(cgp::escape_string(c.text), c.escaped) << "text: " << c.text;
        EXPECT_EQ(cgp::unescape_string(c.escaped), c.back) << "escaped: " << c.escaped;
    }
}

struct UnescapeCase {
    std::string escaped;
    std::string text;
};

// Escaped texts as a peer may write them, not only as escape_string writes them.
const std::vector<UnescapeCase> unescape_cases = {
    {"\\n", "\\n"},             // not an escape of this format
    {"\\r", "\\r"},
    {"\\065", "\0"s "65"},      // no numeric codes: backslash 0 is NUL, the rest stays
    {"\\\\\\\\", "\\\\"},
    {"a\\", "a\\"},             // a lone trailing backslash stays
    {"\\\\e", "\\\n"},          // the escape after an escaped backslash is still recognised
    {"\\ee", "\ne"},
};

TEST(Escape, UnescapePeerTexts) {
    for (const UnescapeCase& c : unescape_cases)
        EXPECT_EQ(cgp::unescape_string(c.escaped), c.text) << "escaped: " << c.escaped;
}

}  // namespace
