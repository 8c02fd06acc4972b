#pragma once

// The value builders: the actions of the parser's data-format rules. While a text or file is
// loaded, every value they create is appended to parse_values(), and the parser passes
// values around as indices into it. They run only inside a load, which holds
// parse_values_mutex() and then the parser lock.

#include <cstddef>
#include <vector>

#include "cgp/data/data_set.h"
#include "lar/mutex.h"

namespace cgp {

// The table of values built during the current load, in creation order; empty between loads.
std::vector<DataSet>& parse_values();

// Held for the whole of every load, outside the parser lock. Lives until the process ends.
lar::SimpleMutex& parse_values_mutex();

// A string holding unescape_string(text).
std::size_t new_string_value(const char* text);
// Appends text (up to its NUL) to the string at index; returns index.
std::size_t append_string_text(std::size_t index, const char* text);
// A data block holding the bytes that the base64 text encodes (line feeds ignored).
std::size_t new_data_block_value(const char* text);
std::size_t new_array_value();
// Appends the value at element to the array at array; returns array.
std::size_t add_array_element(std::size_t array, std::size_t element);
std::size_t new_array_with_element(std::size_t element);
std::size_t new_dictionary_value();
// Sets the entry named by the text of the value at key to the value at value (a later value
// under the same key replaces the earlier one); returns dictionary.
std::size_t add_dictionary_entry(std::size_t dictionary, std::size_t key, std::size_t value);
std::size_t new_dictionary_with_entry(std::size_t key, std::size_t value);

}  // namespace cgp
