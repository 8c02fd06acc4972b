#pragma once

// Small readers of values shared by the renderer's files (internal). A handle without a
// record reads as a value of type none.

#include <string>

#include "cgp/data/data_set.h"

namespace cgp::wssp_detail {

inline int type_of(const DataSet& value) { return value.is_null() ? type_none : value->type_id; }

inline const std::string& text_of(const DataSet& value) {
    static const std::string nothing;
    return value.is_null() ? nothing : value->text;
}

inline bool truth_of(const DataSet& value) { return !value.is_null() && value->as_bool(); }

// The entry of a dictionary under key; null when there is none.
inline const DataSet* entry_of(const DataSet& dictionary, const std::string& key) {
    if (type_of(dictionary) != type_dictionary) return nullptr;
    auto found = dictionary->entries.find(key);
    return found == dictionary->entries.end() ? nullptr : &found->second;
}

}  // namespace cgp::wssp_detail
