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

}  // namespace cgp::wssp_detail
