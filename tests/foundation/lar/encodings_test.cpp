#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "lar/base64.h"
#include "lar/utf7.h"
#include "lar/wide_text.h"

namespace {

using namespace std::string_literals;

struct Base64Case {
    std::string bytes;
    std::string standard;
    std::string modified;
};

// RFC 4648 section 10 vectors, plus digit 63 in both alphabets.
const Base64Case base64_cases[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"abc", "YWJj", "YWJj"},
    {"\x00\x00\x3F"s, "AAA/", "AAA,"},
    {"\xFB\xFF\xBF", "+/+/", "+,+,"},
};

TEST(Base64, EncodesKnownVectorsInBothForms) {
    for (const auto& c : base64_cases) {
        EXPECT_EQ(lar::base64_encode(c.bytes, false), c.standard) << c.standard;
        EXPECT_EQ(lar::base64_encode(c.bytes, true), c.modified) << c.modified;
        std::ostringstream stream;
        lar::base64_encode(c.bytes, false, stream);
        EXPECT_EQ(stream.str(), c.standard);
    }
}

TEST(Base64, DecodesBothAlphabetsWithOrWithoutPadding) {
    for (const auto& c : base64_cases) {
        bool ok = false;
        EXPECT_EQ(lar::base64_decode(c.standard, ok), c.bytes) << c.standard;
        EXPECT_TRUE(ok);
        EXPECT_EQ(lar::base64_decode(c.modified, ok), c.bytes) << c.modified;
        EXPECT_TRUE(ok);
    }
}

struct DecodeCase {
    std::string text;
    std::string bytes;
    bool ok;
};

TEST(Base64, DecodingEdges) {
    const DecodeCase cases[] = {
        {"YQ", "a", true},
        {"YQ==YWI=", "aab", true},       // decoding goes on after a padded group
        {"====YQ==", "a", true},         // a group that begins with the pad yields nothing
        {"YWJj\r\nYQ==", "abc", false},  // line breaks are invalid; earlier bytes stay
        {"YW Jj", "", false},
        {"YWJjZ", "abc", true},  // a dangling digit carries no whole byte
        {"Y", "", true},
        {"Y===", "", true},
        {"YWJjY=Q=", "abc", true},  // second digit is a pad: nothing invented
        {"YR==", "a", true},        // spare low bits are ignored
    };
    for (const auto& c : cases) {
        bool ok = !c.ok;
        EXPECT_EQ(lar::base64_decode(c.text, ok), c.bytes) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
        std::ostringstream stream;
        EXPECT_EQ(lar::base64_decode(c.text, stream), c.ok) << c.text;
        EXPECT_EQ(stream.str(), c.bytes) << c.text;
    }
}

struct Utf7Case {
    std::string latin1;
    bool imap;
    std::string utf7;
};

TEST(Utf7, EncodesKnownVectors) {
    const Utf7Case cases[] = {
        {"", true, ""},
        {"INBOX.Sent Items", true, "INBOX.Sent Items"},
        {"&", true, "&-"},
        {"+", true, "+"},
        {"\xE9", true, "&AOk-"},
        {"\xE9\xE8", true, "&AOkA6A-"},
        {"a\tb", true, "a&AAk-b"},
        {"caf\xE9 & cr\xE8me", true, "caf&AOk- &- cr&AOg-me"},
        {"\xE9t\xE9", true, "&AOk-t&AOk-"},
        {"\xFF\xFF\xFF", true, "&AP8A,wD,-"},  // digit 63 is ','
        {"+", false, "+-"},
        {"&", false, "&"},
        {"\xE9", false, "+AOk-"},
        {"1 + 1", false, "1 +- 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lar::utf7_encode(c.latin1, c.imap), c.utf7) << c.utf7;
        std::ostringstream stream;
        lar::utf7_encode(c.latin1, c.imap, stream);
        EXPECT_EQ(stream.str(), c.utf7);
    }
}

TEST(Utf7, DecodesToUtf8) {
    const Utf7Case cases[] = {
        // (utf8 result, imap, utf7 input)
        {"\xC3\xA9", true, "&AOk-"},
        {"&", true, "&-"},
        {"a-b", true, "a-b"},
        {"", true, "&AOk"},  // unterminated run gives nothing
        {"x", true, "x&AOkA6"},
        {"\xE2\x82\xAC", true, "&IKw-"},                               // U+20AC
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", true, "&ZeVnLIqe-"},  // RFC 3501 example
        {"\xC3\xBF\xC3\xBF\xC3\xBF", true, "&AP8A,wD,-"},
        {"\xC3\xBF\xC3\xBF\xC3\xBF", true, "&AP8A/wD/-"},  // both alphabets read
        {"+", false, "+-"},
        {"A\xE2\x89\xA2\xCE\x91.", false, "A+ImIDkQ-."},  // RFC 2152 example, '-' closed
        {"\xC3\xA9", false, "+AOk-"},
        {"", true, "&A-"},  // a lone digit invents no byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lar::utf7_decode(c.utf7, c.imap), c.latin1) << c.utf7;
    }
    // Units are written one by one: U+263A then U+00E9.
    EXPECT_EQ(lar::utf7_decode("&Jjo-&AOk-", true), "\xE2\x98\xBA\xC3\xA9");
    // An '&' inside an IMAP run opens a new run; the old buffer is dropped.
    EXPECT_EQ(lar::utf7_decode("&AOk&AOg-", true), "\xC3\xA8");
    // A '+' inside a plain run is a Base64 digit.
    EXPECT_EQ(lar::utf7_decode("+AOk+-", false), "\xC3\xA9");
    // An odd final byte of a run (three digits: 0x00 0xE9 then half a unit) is dropped.
    EXPECT_EQ(lar::utf7_decode("&AOkA-", true), "\xC3\xA9");
    // Invalid Base64 inside a run cuts the run's output there.
    EXPECT_EQ(lar::utf7_decode("&AOk.AOg-x", true), "x");
}

TEST(WideText, KnownConversions) {
    EXPECT_EQ(lar::widen("a\xE9"), (std::wstring{L'a', static_cast<wchar_t>(-23)}));
    EXPECT_EQ(lar::wide_to_utf8(std::wstring{0x20AC}), "\xE2\x82\xAC");
    EXPECT_EQ(lar::wide_to_utf8(std::wstring{0xE9}), "\xC3\xA9");
    EXPECT_EQ(lar::wide_to_utf8(std::wstring{static_cast<wchar_t>(-23)}), "\xE9");
    EXPECT_EQ(lar::wide_to_utf8(std::wstring{0x41, 0x1F600, 0x7FF, 0x800}), "A\xDF\xBF\xE0\xA0\x80");
    EXPECT_EQ(lar::wide_to_utf16be(std::wstring{0x20AC, 0x41}), "\x20\xAC\x00\x41"s);
    EXPECT_EQ(lar::wide_to_utf16be(lar::widen("\xE9")), "\x00\xE9"s);
    EXPECT_EQ(lar::wide_to_utf16be(std::wstring{0x1F600}), "\xF6\x00"s);
    EXPECT_EQ(lar::utf16be_to_wide("\x20\xAC"), std::wstring{0x20AC});
    EXPECT_EQ(lar::utf16be_to_wide("\x00\xE9"s), std::wstring{0xE9});
    EXPECT_EQ(lar::utf16be_to_wide("\x00\xE9\x41"s), (std::wstring{0xE9, 0x4100}));
    EXPECT_EQ(lar::utf16be_to_wide(""), std::wstring());
}

std::string random_bytes(std::mt19937& random, std::size_t max_size) {
    std::uniform_int_distribution<std::size_t> size(0, max_size);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(size(random), '\0');
    for (char& c : bytes) c = static_cast<char>(byte(random));
    return bytes;
}

// The UTF-8 form of ISO 8859-1 text.
std::string latin1_to_utf8(const std::string& latin1) {
    std::string out;
    for (char c : latin1) lar::append_utf8_unit(out, static_cast<unsigned char>(c));
    return out;
}

TEST(RoundTrips, RandomBytes) {
    std::mt19937 random(20240105);
    for (int i = 0; i < 2000; ++i) {
        const std::string bytes = random_bytes(random, 64);
        for (bool modified : {false, true}) {
            bool ok = false;
            EXPECT_EQ(lar::base64_decode(lar::base64_encode(bytes, modified), ok), bytes);
            EXPECT_TRUE(ok);
        }
        for (bool imap : {false, true}) {
            const std::string encoded = lar::utf7_encode(bytes, imap);
            for (char c : encoded) ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << encoded;
            EXPECT_EQ(lar::utf7_decode(encoded, imap), latin1_to_utf8(bytes)) << encoded;
        }
        std::wstring wide;
        for (char c : bytes) wide.push_back(static_cast<unsigned char>(c));
        EXPECT_EQ(lar::utf16be_to_wide(lar::wide_to_utf16be(wide)), wide);
    }
}

TEST(RoundTrips, RandomBmpText) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> unit(1, 0xFFFF);
    for (int i = 0; i < 500; ++i) {
        std::wstring wide(1 + static_cast<std::size_t>(random() % 20), L'\0');
        for (auto& c : wide) c = unit(random);
        EXPECT_EQ(lar::utf16be_to_wide(lar::wide_to_utf16be(wide)), wide);
        // The UTF-7 of any BMP text decodes to its UTF-8.
        const std::string utf7 = "&" + lar::base64_encode(lar::wide_to_utf16be(wide), true) + "-";
        EXPECT_EQ(lar::utf7_decode(utf7, true), lar::wide_to_utf8(wide));
    }
}

}  // namespace
