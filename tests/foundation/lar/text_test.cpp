/*
 * Checks lar's text helpers: conversion of numbers to text and back with clamping at the type's
 * limits, replace_all, ends_with with characters skipped at the end, the lower-case table, and
 * ostream_func, whose print override makes an object streamable and gives its str() text.
 */
#include <gtest/gtest.h>

#include <string>

#include "lar/conversions.h"
#include "lar/stream_func.h"
#include "lar/text.h"

namespace {

TEST(Conversions, NumbersToText) {
    EXPECT_EQ(lar::to_string(0), "0");
    EXPECT_EQ(lar::to_string(-42), "-42");
    EXPECT_EQ(lar::to_string(2147483647), "2147483647");
    EXPECT_EQ(lar::to_string(18446744073709551615UL), "18446744073709551615");
}

TEST(Conversions, TextToNumbers) {
    const struct {
        const char* text;
        int as_int;
        unsigned as_unsigned;
    } cases[] = {
        {"42abc", 42, 42}, {" \t7", 7, 7}, {"-3", -3, 0}, {"abc", 0, 0},
        {"", 0, 0},        {"-", 0, 0},    {"x25", 0, 0}, {"2 320", 2, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lar::to_int(c.text), c.as_int) << c.text;
        if (c.text[0] != '-') {
            EXPECT_EQ(lar::to_unsigned(c.text), c.as_unsigned) << c.text;
        }
    }
}

TEST(Conversions, TooLargeGivesTheLimit) {
    // Values out of range are clamped. 4294967296 is one past the largest unsigned, so it gives
    // 4294967295. The same holds for int in both directions.
    EXPECT_EQ(lar::to_unsigned("4294967296"), 4294967295u);
    EXPECT_EQ(lar::to_int("99999999999"), 2147483647);
    EXPECT_EQ(lar::to_int("-99999999999"), -2147483647 - 1);
}

TEST(Text, ReplaceAll) {
    std::string text = "aaa";
    // The replacement contains the pattern, yet each of the three original "a"s is replaced only
    // once, giving six. The result tells whether anything was replaced, and an empty pattern gives
    // false.
    EXPECT_TRUE(lar::replace_all(text, "a", "aa"));
    EXPECT_EQ(text, "aaaaaa");
    EXPECT_FALSE(lar::replace_all(text, "b", "c"));
    EXPECT_EQ(text, "aaaaaa");
    EXPECT_FALSE(lar::replace_all(text, "", "c"));
}

TEST(Text, EndsWith) {
    // The third argument is the number of characters left off the end before comparing. With 1,
    // "Main.settingsX" drops the X and matches, while "Main.settings" drops the final s and fails.
    EXPECT_TRUE(lar::ends_with("Main.settings", ".settings", 0));
    EXPECT_FALSE(lar::ends_with("Main.settings", ".settings", 1));
    EXPECT_TRUE(lar::ends_with("Main.settingsX", ".settings", 1));
    EXPECT_FALSE(lar::ends_with("abc", "abcd", 0));
}

TEST(Text, LowerCaseTable) {
    EXPECT_EQ(lar::to_lower("MiXeD.Example.COM"), "mixed.example.com");
    const struct {
        unsigned char from, to;
    } folds[] = {{0x8A, 0x9A}, {0x8C, 0x9C}, {0x8E, 0x9E}, {0x9F, 0xFF}, {0xD7, 0xD0},
                 {0xF7, 0xF0}, {0xFF, 0xDF}, {0xC0, 0xC0}, {0xDE, 0xDE}, {'z', 'z'}};
    // Some entries are listed with themselves as the expected value, to check that the table
    // leaves those bytes unchanged.
    for (const auto& f : folds) EXPECT_EQ(lar::lower_case_table[f.from], f.to) << int(f.from);
}

class Shout : public lar::ostream_func {
public:
    // print is the only override. Both operator<< and str() take their text from it.
    std::ostream& print(std::ostream& out) const override { return out << "user@domain"; }
};

TEST(Text, ManipulatorChainsAndStr) {
    std::ostringstream out;
    out << "to " << Shout() << "!";
    EXPECT_EQ(out.str(), "to user@domain!");
    EXPECT_EQ(Shout().str(), "user@domain");
}

}  // namespace
