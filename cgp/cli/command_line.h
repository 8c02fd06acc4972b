#pragma once

// One CLI command line, built piece by piece before anything is sent. Every piece checks
// its argument as it is added and throws lar::ProtocolException (code 0) when it refuses
// it, so a refused command never reaches the server and the session stays usable.
//
// How a text is placed decides what it may hold:
// - raw (names, addresses, keys, raw data): as the caller gives it; a CR, LF or NUL in it
//   would end or corrupt the line, so it is refused;
// - escaped (quoted names and the data-format strings): written through the data format's
//   backslash escapes, so a line feed travels as an escape; a CR is refused, because the
//   escapes cannot carry it and it would be lost without a word.
// Blanks inside raw names are sent as they stand: the server then reads two words.

#include <cstdint>
#include <string>
#include <string_view>

#include "cgp/data/data_set.h"

namespace cgp {

// The message of every refused argument: empty, or a container without content.
inline constexpr char invalid_argument_message[] = "invalid or missing argument";
// The message of a text that holds bytes its place in the line cannot carry.
inline constexpr char unsafe_argument_message[] = "line break in argument";

// Throws unless text is non-empty.
void require_text(const std::string& text);
// Throws unless value has the type (string, array or dictionary) and content; any other
// requested type always throws.
void require_value(const DataSet& value, int type);
// Throws when text holds CR, LF or NUL: text that goes onto the line unescaped.
void require_raw_safe(const std::string& text);
// Throws when text holds CR: text that goes onto the line through the escapes.
void require_escapable(const std::string& text);

// A text as a data-format string: bare, or in double quotes with escapes.
std::string format_string(const std::string& text);
// A value in the data format's one-line form.
std::string format_data(const DataSet& value);

class CommandLine {
public:
    // command: the command word, sent as given.
    explicit CommandLine(std::string_view command);

    // A fixed keyword.
    CommandLine& word(std::string_view keyword);
    // The keyword only when condition holds.
    CommandLine& word_if(bool condition, std::string_view keyword);
    // A required raw text.
    CommandLine& name(const std::string& text);
    // The keyword (when given) and the raw text, only when text is not empty.
    CommandLine& optional_name(const std::string& text, std::string_view keyword = {});
    // A required text between double quotes, escaped.
    CommandLine& quoted(const std::string& text);
    // A text between double quotes, escaped; the empty text gives an empty pair of quotes.
    CommandLine& quoted_or_empty(const std::string& text);
    // The keyword and the quoted text, only when text is not empty.
    CommandLine& optional_quoted(std::string_view keyword, const std::string& text);
    // A required text as a data-format string.
    CommandLine& string(const std::string& text);
    // A text as a data-format string; the empty text gives an empty pair of quotes.
    CommandLine& string_or_empty(const std::string& text);
    // The data-format string only when text is not empty.
    CommandLine& optional_string(const std::string& text);
    // A required value of the given type with content, in the one-line data format.
    CommandLine& data(const DataSet& value, int type);
    // The value only when it is a dictionary with at least one entry; never refused.
    CommandLine& data_if_entries(const DataSet& value);
    // An integer in decimal digits ("-" before a negative one).
    CommandLine& number(std::int64_t value);
    CommandLine& number(std::uint64_t value);

    const std::string& text() const { return line; }

private:
    CommandLine& append(std::string_view piece);

    std::string line;
};

}  // namespace cgp
