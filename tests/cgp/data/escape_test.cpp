#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "cgp/data/escape.h"
#include "timed.h"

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
    {"\\n", "\\n"},  // not an escape of this format
    {"\\r", "\\r"},
    {"\\065",
     "\0"s
     "65"},  // no numeric codes: backslash 0 is NUL, the rest stays
    {"\\\\\\\\", "\\\\"},
    {"a\\", "a\\"},     // a lone trailing backslash stays
    {"\\\\e", "\\\n"},  // the escape after an escaped backslash is still recognised
    {"\\ee", "\ne"},
};

TEST(Escape, UnescapePeerTexts) {
    for (const UnescapeCase& c : unescape_cases)
        EXPECT_EQ(cgp::unescape_string(c.escaped), c.text) << "escaped: " << c.escaped;
}

// The escapes as a series of replace-all steps, each over the whole text that the one before
// left: the way the mail server reads and writes them, and so the definition the library's
// functions must match byte for byte.
std::string replace_each(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string escape_by_steps(std::string text) {
    text = replace_each(text, "\\", "\\\\");
    text = replace_each(text, "\r", "");
    text = replace_each(text, "\n", "\\e");
    text = replace_each(text, "\t", "\\t");
    text = replace_each(text, "\"", "\\\"");
    return replace_each(text, "\0"s, "\\0");
}

std::string unescape_by_steps(std::string text) {
    text = replace_each(text, "\\0", "\0"s);
    text = replace_each(text, "\\e", "\n");
    text = replace_each(text, "\\\"", "\"");
    text = replace_each(text, "\\t", "\t");
    return replace_each(text, "\\\\", "\\");
}

TEST(Escape, EveryShortTextAsTheStepsGiveIt) {
    // Every text of up to five of the bytes that the escapes deal with, and one that they
    // do not: runs of backslashes in every position before every escape letter.
    const std::string bytes = "\\0e\"t\r\n\t\0x"s;
    std::vector<std::string> texts = {""};
    for (std::size_t begin = 0, length = 1; length <= 5; ++length) {
        const std::size_t end = texts.size();
        for (std::size_t i = begin; i < end; ++i)
            for (const char byte : bytes) texts.push_back(texts[i] + byte);
        begin = end;
    }
    for (const std::string& text : texts) {
        ASSERT_EQ(cgp::escape_string(text), escape_by_steps(text)) << "text: " << text;
        ASSERT_EQ(cgp::unescape_string(text), unescape_by_steps(text)) << "escaped: " << text;
    }
}

// piece repeated to at least size bytes.
std::string repeated(const std::string& piece, std::size_t size) {
    std::string text;
    while (text.size() < size) text += piece;
    return text;
}

TEST(Escape, TimeGrowsLinearlyWithTheText) {
    // Texts dense with escapes, each converted a number of times so that the time is well
    // above the clock's noise.
    constexpr std::size_t size = 16 * 1024;
    constexpr int repeats = 64;
    std::size_t total = 0;
    const auto escaped = [](std::size_t n) { return repeated("a\\eb\\\"c\\\\\\td\\0", n); };
    const double unescape_growth = test_support::growth_for_four_times(
        escaped,
        [&](const std::string& text) {
            for (int i = 0; i < repeats; ++i) total += cgp::unescape_string(text).size();
        },
        size);
    EXPECT_LT(unescape_growth, test_support::linear_growth_limit);
    const auto plain = [](std::size_t n) { return repeated("a\nb\"c\\d\te\r\0"s, n); };
    const double escape_growth = test_support::growth_for_four_times(
        plain,
        [&](const std::string& text) {
            for (int i = 0; i < repeats; ++i) total += cgp::escape_string(text).size();
        },
        size);
    EXPECT_LT(escape_growth, test_support::linear_growth_limit);
    EXPECT_GT(total, 0u);
}

}  // namespace
