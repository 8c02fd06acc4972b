#pragma once

// The state of one rendering (internal to the renderer): lives for one WSSPPage::render call
// on one thread, so nothing in it is shared.

#include <memory>

#include "cgp/data_set.h"
#include "cgp/wssp/wssp_page.h"

namespace cgp {

struct wssp_context {
    // The caller's page variables: read only.
    DataSet variables;
    // "INCLUDEARG" (the innermost include's arguments), and per running loop name + "[]"
    // (its current element) and name + "[index]" (that element's position).
    DataSet locals;
    // The include handler as it stood when the rendering began; null when unset.
    std::shared_ptr<const wssp_include_handler> include_handler;
    // Includes being rendered, outermost first.
    int include_depth = 0;
};

// Keys of the locals.
inline constexpr const char* include_args_key = "INCLUDEARG";
inline constexpr const char* loop_element_suffix = "[]";
inline constexpr const char* loop_index_suffix = "[index]";

}  // namespace cgp
