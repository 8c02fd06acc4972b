// Generated values printed and read back, in both forms, come back the same.
//
// The format cannot carry everything: a CR is dropped by the escaping, and a backslash
// followed by 0, e, t or another backslash reads back as the escape it spells (quoted strings
// are unescaped twice). The generator leaves those out; none values are not generated
// either, since the printer leaves them out of their containers.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "cgp/data/data_set.h"
#include "temp_dir.h"

using cgp::DataSet;

namespace {

// Deep equality that, unlike the value type's own, also compares dictionaries.
::testing::AssertionResult same_value(const DataSet& a, const DataSet& b, const std::string& where = "value") {
    // Types are compared first so the switch below reads one type for both values; a mismatch
    // reports both type numbers together with the path walked so far.
    if (a->type() != b->type())
        return ::testing::AssertionFailure() << where << ": type " << a->type() << " vs " << b->type();
    // Only strings, data blocks, arrays and dictionaries have their contents compared; none and
    // any other type count as equal once their types match.
    switch (a->type()) {
        case cgp::type_string:
        case cgp::type_data_block:
            if (a->text != b->text) return ::testing::AssertionFailure() << where << ": text differs";
            break;
        case cgp::type_array:
            // The lengths are checked before the loop so that indexing b's elements by a's indices
            // stays in range.
            if (a->elements.size() != b->elements.size())
                return ::testing::AssertionFailure()
                       << where << ": " << a->elements.size() << " vs " << b->elements.size() << " elements";
            for (std::size_t i = 0; i < a->elements.size(); ++i) {
                // The path grows by index, so "value.2.0" names the first element of the third
                // element.
                auto inner = same_value(a->elements[i], b->elements[i], where + "." + std::to_string(i));
                if (!inner) return inner;
            }
            break;
        case cgp::type_dictionary:
            // Equal sizes plus every key of a being found in b means both key sets are the same,
            // because a map holds each key once.
            if (a->entries.size() != b->entries.size())
                return ::testing::AssertionFailure()
                       << where << ": " << a->entries.size() << " vs " << b->entries.size() << " entries";
            for (const auto& [key, value] : a->entries) {
                auto other = b->entries.find(key);
                if (other == b->entries.end()) return ::testing::AssertionFailure() << where << ": key missing";
                auto inner = same_value(value, other->second, where + "." + key);
                if (!inner) return inner;
            }
            break;
        default:
            break;
    }
    return ::testing::AssertionSuccess();
}

// Makes a text the format carries unchanged.
std::string carried(std::string text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A CR is dropped outright, since the escaping drops it and it would never read back.
        if (text[i] == '\r') continue;
        out += text[i];
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[i + 1];
            if (next == '0' || next == 'e' || next == 't' || next == '\\' || next == '\r') {
                out += 'x';
                ++i;
            }
        }
    }
    return out;
}

// Every choice comes from one mt19937 seeded in the constructor, so a given seed gives the same
// values on each run with the same standard library.
class Generator {
public:
    explicit Generator(unsigned seed) : random(seed) {}

    // The length is 0 to max_length inclusive, and each byte may take any of the 256 values, NUL
    // and CR among them.
    std::string bytes(std::size_t max_length) {
        std::string text(pick(max_length + 1), '\0');
        for (char& c : text) c = static_cast<char>(pick(256));
        return text;
    }

    std::string text() {
        // Mostly plain words, sometimes any bytes at all.
        if (pick(3) == 0) return carried(bytes(40));
        static const char letters[] = "abcXYZ019_.-@#";
        std::string word(pick(12), 'a');
        // Subtracting one from sizeof leaves out the array's terminating NUL, so only the 14
        // visible characters are picked.
        for (char& c : word) c = letters[pick(sizeof letters - 1)];
        return carried(word);
    }

    DataSet value(int depth) {
        // With depth left, the four cases are string (0), array (1), dictionary (2) and data block
        // (3); at depth 0, pick(2) * 3 yields only 0 or 3, so the leaves are strings or blocks and
        // value(4) nests at most four containers deep.
        switch (depth > 0 ? pick(4) : pick(2) * 3) {
            case 0:
                return DataSet(text());
            case 1: {
                DataSet array(cgp::type_array);
                // From 0 to 4 elements, each generated one level shallower.
                for (std::size_t i = pick(5); i > 0; --i) array->elements.push_back(value(depth - 1));
                return array;
            }
            case 2: {
                DataSet dictionary(cgp::type_dictionary);
                for (std::size_t i = pick(5); i > 0; --i) {
                    std::string key = text();
                    // Empty keys are skipped and a repeated key overwrites the earlier entry, so a
                    // dictionary may end up with fewer entries than were picked.
                    if (!key.empty()) dictionary->entries[key] = value(depth - 1);
                }
                return dictionary;
            }
            default: {
                DataSet block(cgp::type_data_block);
                // Block bytes skip carried(), so data blocks are expected to carry every byte, CR
                // and backslash pairs included.
                block->text = bytes(20);
                return block;
            }
        }
    }

private:
    // Returns a value in [0, bound); every caller passes a bound of at least 1.
    std::size_t pick(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random); }

    std::mt19937 random;
};

TEST(DataRoundTripTest, EveryByteValue) {
    std::string all;
    for (int byte = 0; byte < 256; ++byte)
        if (byte != '\r') all += static_cast<char>(byte);
    // Byte 92, the backslash, is followed here by byte 93, which carried() leaves alone, so this
    // string keeps every byte except CR.
    DataSet value(carried(all));
    EXPECT_TRUE(same_value(DataSet::from_string(DataSet::to_string(value)), value));

    std::string every;
    // The block holds all 256 bytes, CR included.
    for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
    DataSet block(cgp::type_data_block);
    block->text = every;
    EXPECT_TRUE(same_value(DataSet::from_string(DataSet::to_string(block)), block));

    // Each byte alone, as a string and as a key.
    for (int byte = 0; byte < 256; ++byte) {
        if (byte == '\r') continue;
        // A single byte has nothing after it, so even a lone backslash is carried; it is used both
        // as the key and as the value.
        const std::string one(1, static_cast<char>(byte));
        DataSet dictionary(cgp::type_dictionary);
        dictionary->entries[one] = DataSet(one);
        EXPECT_TRUE(same_value(DataSet::from_string(DataSet::to_string(dictionary)), dictionary)) << byte;
    }
}

TEST(DataRoundTripTest, BackslashesThatSurvive) {
    // These sit right beside the exceptions that carried() removes: a trailing backslash,
    // uppercase E and T, and a backslash before a quote, a tab or a newline.
    for (const char* text : {"\\", "a\\", "\\n", "\\\"", "\\\t", "\\\n", "\\x\\y", "\\E\\T", "\\\"\\\""}) {
        DataSet value(text);
        EXPECT_TRUE(same_value(DataSet::from_string(DataSet::to_string(value)), value)) << text;
    }
}

TEST(DataRoundTripTest, GeneratedValuesThroughText) {
    // The fixed seed makes every run check the same 300 values.
    Generator generate(20261212);
    for (int i = 0; i < 300; ++i) {
        DataSet value = generate.value(4);
        const std::string printed = DataSet::to_string(value);
        EXPECT_TRUE(same_value(DataSet::from_string(printed), value)) << printed;
    }
}

TEST(DataRoundTripTest, GeneratedValuesThroughFiles) {
    Generator generate(4711);
    test_support::TempDir dir;
    const std::string path = dir.file("value.data");
    // The same path is saved again on each round, so every save after the first replaces an
    // existing file.
    for (int i = 0; i < 60; ++i) {
        DataSet value = generate.value(4);
        ASSERT_TRUE(DataSet::save_file(value, path));
        EXPECT_TRUE(same_value(DataSet::from_file(path), value)) << test_support::read_file(path);
    }
}

}  // namespace
