/*
 * Writes values in the data format through two stream manipulators. Level prints one value by its
 * type and recurses into arrays and dictionaries one level deeper, while ChangeLine supplies the
 * line breaks and indentation, or nothing in the one-line form. DataSet::to_string prints the
 * one-line form into a string. save_file prints the multi-line form and hands the finished text to
 * replace_file.
 */
#include "cgp/data/data_printer.h"

#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "cgp/data/data_block_text.h"
#include "cgp/data/escape.h"
#include "cgp/data/file_replace.h"

namespace cgp {

namespace {

// True for the types of which Level writes anything.
bool writes_something(const DataSet& value) {
    const int type = value->type_id;
    return type == type_string || type == type_array || type == type_dictionary || type == type_data_block;
}

}  // namespace

std::string quote_string(const std::string& text) {
    static const std::string bare_bytes = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.";
    std::string escaped = escape_string(text);
    // Examples: abc.d stays bare and a b is written inside double quotes. The empty text is
    // written as two double quotes, since a bare empty word would write nothing. A newline escapes
    // to a backslash sequence, which is outside the bare set, so it is quoted.
    if (!escaped.empty() && escaped.find_first_not_of(bare_bytes) == std::string::npos) return escaped;
    return '"' + escaped + '"';
}

std::string DataSet::to_string(const DataSet& value) {
    std::ostringstream out;
    out << Level(0, value, true);
    return out.str();
}

bool DataSet::save_file(const DataSet& value, const std::string& path) {
    std::ostringstream text;
    text << Level(0, value, false);
    return replace_file(path, std::move(text).str());
}

}  // namespace cgp

Level::Level(int level, const cgp::DataSet& value, bool one_line)
    : level(level), value(value), one_line(one_line) {}

std::ostream& Level::print(std::ostream& out) const {
    const cgp::data_set& record = *value;
    switch (record.type_id) {
        case cgp::type_string:
            out << cgp::quote_string(record.text);
            break;
        case cgp::type_array: {
            // Elements that write nothing are filtered out first so that commas fall only between
            // written items. For elements x, none, y the one-line form is (x,y), not (x,,y).
            std::vector<const cgp::DataSet*> items;
            items.reserve(record.elements.size());
            for (const cgp::DataSet& element : record.elements)
                if (cgp::writes_something(element)) items.push_back(&element);
            out << ChangeLine(level, one_line) << '(';
            for (std::size_t i = 0; i < items.size(); ++i) {
                out << ChangeLine(level + 1, one_line) << Level(level + 1, *items[i], one_line);
                if (i + 1 < items.size()) out << ',';
            }
            out << ChangeLine(level, one_line) << ')';
            break;
        }
        case cgp::type_dictionary: {
            // Keys pass through a std::set so entries print in sorted byte order, the same on
            // every run, unlike the table's own order. The find below always succeeds because each
            // key came from the table.
            std::set<std::string> keys;
            for (const auto& entry : record.entries) keys.insert(entry.first);
            out << ChangeLine(level, one_line) << '{';
            for (const std::string& key : keys) {
                if (key.empty()) continue;
                const cgp::DataSet& entry = record.entries.find(key)->second;
                if (!cgp::writes_something(entry)) continue;
                out << ChangeLine(level + 1, one_line) << cgp::quote_string(key) << " = "
                    << Level(level + 1, entry, one_line) << ';';
            }
            out << ChangeLine(level, one_line) << '}';
            break;
        }
        case cgp::type_data_block:
            out << '[' << cgp::data_block_text(record.text) << ']';
            break;
        default:
            break;
    }
    return out;
}

ChangeLine::ChangeLine(int level, bool one_line) : level(level), one_line(one_line) {}

std::ostream& ChangeLine::print(std::ostream& out) const {
    // Level 2 gives a line break and four blanks, and std::endl also flushes. Containers call this
    // before their opening bracket, so in the multi-line form a container starts on a new line.
    if (!one_line) out << std::endl << std::string(2 * static_cast<std::size_t>(level), ' ');
    return out;
}
