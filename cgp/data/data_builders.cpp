/*
 * Implements the parser's value builders. Each one creates or extends a DataSet in the shared
 * parse_values() table and returns its index, so the parser refers to values by position. The
 * composite builders look up their parts by index in that same table and return the container's
 * index, which lets calls nest, as in new_dictionary_with_entry(new_string_value(k), v). The table
 * and its mutex are each allocated once on the heap on first use. Data blocks are decoded from
 * base64 here, by hand.
 */
#include "cgp/data/data_builders.h"

#include <cstring>
#include <string>

#include "cgp/data/escape.h"

namespace cgp {

std::vector<DataSet>& parse_values() {
    // This is allocated once and never freed, like the mutex, so it outlives static destruction.
    static std::vector<DataSet>* const values = new std::vector<DataSet>;
    return *values;
}

lar::SimpleMutex& parse_values_mutex() {
    // Never destroyed: a detached thread may still be loading while the process exits.
    static lar::SimpleMutex* const mutex = new lar::SimpleMutex;
    return *mutex;
}

namespace {

std::size_t append_value(const DataSet& value) {
    std::vector<DataSet>& values = parse_values();
    values.push_back(value);
    // The new value's index is its position, which stays valid because the table only grows during
    // a load.
    return values.size() - 1;
}

// The value of one base64 character; -1 for a byte that is skipped.
int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // "=" counts as value 0 but still fills a slot in the group. Its position then decides which
    // output bytes are dropped.
    if (c == '=') return 0;
    return -1;
}

// Groups of four valid characters give up to three bytes ("=" marks a byte as absent); a
// last group of fewer than four is dropped; line feeds and other bytes are skipped.
std::string decode_block(const char* text) {
    std::string bytes;
    unsigned char group[4];
    int values[4];
    int filled = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const int value = base64_value(c);
        if (value < 0) continue;
        group[filled] = c;
        values[filled] = value;
        if (++filled < 4) continue;
        filled = 0;
        // Each input character carries 6 bits, so four characters give three bytes. For example,
        // "TWFu" gives the values 19, 22, 5 and 46, which produce 19*4+22/16=77,
        // (22*16)%256+5/4=97 and (5*64)%256+46=110, that is "Man".
        if (group[0] != '=') bytes += static_cast<char>((values[0] * 4 + values[1] / 16) & 0xFF);
        if (group[2] != '=') bytes += static_cast<char>((values[1] * 16) % 256 + values[2] / 4);
        if (group[3] != '=') bytes += static_cast<char>((values[2] * 64) % 256 + values[3]);
    }
    return bytes;
}

}  // namespace

std::size_t new_string_value(const char* text) { return append_value(DataSet(unescape_string(text))); }

std::size_t append_string_text(std::size_t index, const char* text) {
    // Unlike new_string_value, this text is appended as it is, without unescape_string.
    parse_values()[index]->text.append(text, std::strlen(text));
    return index;
}

std::size_t new_data_block_value(const char* text) {
    DataSet block(type_data_block);
    block->text = decode_block(text);
    return append_value(block);
}

std::size_t new_array_value() { return append_value(DataSet(type_array)); }

std::size_t add_array_element(std::size_t array, std::size_t element) {
    std::vector<DataSet>& values = parse_values();
    values[array]->elements.push_back(values[element]);
    return array;
}

std::size_t new_array_with_element(std::size_t element) { return add_array_element(new_array_value(), element); }

std::size_t new_dictionary_value() { return append_value(DataSet(type_dictionary)); }

std::size_t add_dictionary_entry(std::size_t dictionary, std::size_t key, std::size_t value) {
    std::vector<DataSet>& values = parse_values();
    data_entries& entries = values[dictionary]->entries;
    const std::string& name = values[key]->text;
    auto found = entries.find(name);
    if (found == entries.end())
        entries.emplace(name, values[value]);
    else
        found->second = values[value];
    return dictionary;
}

std::size_t new_dictionary_with_entry(std::size_t key, std::size_t value) {
    return add_dictionary_entry(new_dictionary_value(), key, value);
}

}  // namespace cgp
