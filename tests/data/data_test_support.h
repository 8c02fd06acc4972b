#pragma once

// Helpers of the data-format tests: builders of values, with the scratch files and the
// capture of standard output every test area shares.

#include <string>
#include <utility>
#include <vector>

#include "capture_stdout.h"
#include "cgp/data_set.h"
#include "temp_dir.h"

namespace data_test {

// Builders of values for the tables of cases.
inline cgp::DataSet array_of(std::vector<cgp::DataSet> items) {
    cgp::DataSet array(cgp::type_array);
    array->elements = std::move(items);
    return array;
}

inline cgp::DataSet dictionary_of(std::vector<std::pair<std::string, cgp::DataSet>> items) {
    cgp::DataSet dictionary(cgp::type_dictionary);
    for (auto& [key, value] : items) dictionary->entries.emplace(key, value);
    return dictionary;
}

inline cgp::DataSet block_of(const std::string& bytes) {
    cgp::DataSet block(cgp::type_data_block);
    block->text = bytes;
    return block;
}

}  // namespace data_test
