/*
 * Builds one CLI command line as a single string: each piece is checked, then appended after a
 * blank, and a refused piece throws lar::ProtocolException with code 0 before the line is
 * finished. The free require_ functions hold the checks. require_text and require_value refuse
 * empty input. require_raw_safe refuses CR, LF and NUL in text written unescaped.
 * require_escapable refuses only CR in text that goes through escape_string or quote_string. Every
 * CommandLine method runs its checks, appends, and returns the same object so that calls chain,
 * while the optional_, _if and data_if_entries forms add nothing when their input is empty, false
 * or has no entries.
 */
#include "cgp/cli/command_line.h"

#include "cgp/data/data_printer.h"
#include "cgp/data/escape.h"
#include "lar/exception.h"

namespace cgp {

namespace {

constexpr char blank = ' ';
constexpr char double_quote = '"';

// [[noreturn]] lets every check end in a bare `if (...) refuse(...)` with no return after it.
[[noreturn]] void refuse(const char* message) { throw lar::ProtocolException(message, 0); }

bool has_entries(const DataSet& value) {
    // A null value or a non-dictionary gives false instead of throwing, so data_if_entries never
    // refuses anything and simply leaves such a value out, just as it does an empty dictionary.
    return value.get() != nullptr && value->type_id == type_dictionary && !value->entries.empty();
}

}  // namespace

void require_text(const std::string& text) {
    if (text.empty()) refuse(invalid_argument_message);
}

void require_value(const DataSet& value, int type) {
    const data_set* record = value.get();
    // A null record or a type mismatch fails here, before the switch reads any member of the
    // record.
    bool usable = record != nullptr && record->type_id == type;
    if (usable) {
        switch (type) {
            case type_string:
                usable = !record->text.empty();
                break;
            case type_array:
                usable = !record->elements.empty();
                break;
            case type_dictionary:
                usable = !record->entries.empty();
                break;
            // Types other than string, array and dictionary are refused even when the record
            // really has that type.
            default:
                usable = false;
                break;
        }
    }
    if (!usable) refuse(invalid_argument_message);
}

void require_raw_safe(const std::string& text) {
    // Passing the length 3 keeps the NUL in the searched set; the bare literal would end at the
    // NUL and only CR and LF would be looked for.
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) refuse(unsafe_argument_message);
}

void require_escapable(const std::string& text) {
    if (text.find('\r') != std::string::npos) refuse(unsafe_argument_message);
}

std::string format_string(const std::string& text) { return quote_string(text); }

std::string format_data(const DataSet& value) { return DataSet::to_string(value); }

CommandLine::CommandLine(std::string_view command) : line(command) {}

CommandLine& CommandLine::append(std::string_view piece) {
    // The blank goes before every piece, so the command word from the constructor needs none and
    // the line never ends in a blank: CommandLine("GetList").name("x") gives "GetList x".
    line += blank;
    line += piece;
    return *this;
}

CommandLine& CommandLine::word(std::string_view keyword) { return append(keyword); }

CommandLine& CommandLine::word_if(bool condition, std::string_view keyword) {
    return condition ? append(keyword) : *this;
}

CommandLine& CommandLine::name(const std::string& text) {
    require_text(text);
    require_raw_safe(text);
    return append(text);
}

CommandLine& CommandLine::optional_name(const std::string& text, std::string_view keyword) {
    // An empty text drops the keyword too, so optional_name("", "AUTH") adds nothing at all.
    if (text.empty()) return *this;
    require_raw_safe(text);
    if (!keyword.empty()) append(keyword);
    return append(text);
}

CommandLine& CommandLine::quoted(const std::string& text) {
    require_text(text);
    return quoted_or_empty(text);
}

CommandLine& CommandLine::quoted_or_empty(const std::string& text) {
    require_escapable(text);
    // The quotes are added here, outside escape_string, so an empty text still gives a pair of
    // quotes.
    return append(double_quote + escape_string(text) + double_quote);
}

CommandLine& CommandLine::optional_quoted(std::string_view keyword, const std::string& text) {
    if (text.empty()) return *this;
    // Checked before the keyword is appended, so a refused text throws before the line is touched.
    require_escapable(text);
    return append(keyword).quoted_or_empty(text);
}

CommandLine& CommandLine::string(const std::string& text) {
    require_text(text);
    return string_or_empty(text);
}

CommandLine& CommandLine::string_or_empty(const std::string& text) {
    require_escapable(text);
    return append(format_string(text));
}

CommandLine& CommandLine::optional_string(const std::string& text) {
    return text.empty() ? *this : string_or_empty(text);
}

CommandLine& CommandLine::data(const DataSet& value, int type) {
    require_value(value, type);
    return append(format_data(value));
}

CommandLine& CommandLine::data_if_entries(const DataSet& value) {
    return has_entries(value) ? append(format_data(value)) : *this;
}

CommandLine& CommandLine::number(std::int64_t value) { return append(std::to_string(value)); }

CommandLine& CommandLine::number(std::uint64_t value) { return append(std::to_string(value)); }

}  // namespace cgp
