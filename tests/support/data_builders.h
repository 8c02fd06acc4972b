#pragma once

// Builders of data values for the tables of cases: arrays, dictionaries, data blocks and
// strings, written as one expression.

#include <string>
#include <utility>
#include <vector>

#include "cgp/data/data_set.h"

namespace test_support {

inline cgp::DataSet text(const std::string& value) { return cgp::DataSet(value); }

inline cgp::DataSet array_of(std::vector<cgp::DataSet> items) {
    cgp::DataSet array(cgp::type_array);
    array->elements = std::move(items);
    return array;
}

// parent: where lookups go on for names the dictionary lacks.
inline cgp::DataSet dictionary_of(std::vector<std::pair<std::string, cgp::DataSet>> items,
                                  const cgp::DataSet& parent = cgp::empty_data_set) {
    cgp::DataSet dictionary(cgp::type_dictionary, parent);
    for (auto& [key, value] : items) dictionary->entries.emplace(key, value);
    return dictionary;
}

inline cgp::DataSet block_of(const std::string& bytes) {
    cgp::DataSet block(cgp::type_data_block);
    block->text = bytes;
    return block;
}

}  // namespace test_support
