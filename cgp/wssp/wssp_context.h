#pragma once

// The state of one rendering (internal to the renderer): lives for one WSSPPage::render call
// on one thread, so nothing in it is shared.

#include <memory>
#include <string>
#include <vector>

#include "cgp/data/data_set.h"
#include "cgp/wssp/wssp_page.h"

namespace cgp {

// A page being rendered: the page the rendering began with (no name), or an include.
struct wssp_page_frame {
    std::string name;  // as the include wrote it
    const wssp_node* root = nullptr;
};

struct wssp_context {
    // The caller's page variables: read only.
    DataSet variables;
    // "INCLUDEARG" (the innermost include's arguments), and per running loop name + "[]"
    // (its current element) and name + "[index]" (that element's position).
    DataSet locals;
    // The include handler as it stood when the rendering began; null when unset.
    std::shared_ptr<const wssp_include_handler> include_handler;
    // The pages being rendered, the first page outermost, then each include inside it: an
    // include of one of these would render again inside itself without end.
    std::vector<wssp_page_frame> page_chain;
};

// Keys of the locals.
inline constexpr const char* include_args_key = "INCLUDEARG";
inline constexpr const char* loop_element_suffix = "[]";
inline constexpr const char* loop_index_suffix = "[index]";

}  // namespace cgp
