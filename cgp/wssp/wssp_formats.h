#pragma once

// The output formats of the renderer (internal).

#include <string>

#include "cgp/data/data_set.h"
#include "cgp/wssp/wssp_context.h"
#include "cgp/wssp/wssp_node.h"

namespace cgp::wssp_detail {

// Transforms value (a private copy) by the format node's code; value_node is the output's
// value expression (it names the loop of INDEX and INDEX1).
void apply_format(const wssp_node& format, DataSet& value, const wssp_node* value_node, wssp_context& context);

// The escapes of the formats that escape.
std::string escape_html(const std::string& text);
std::string escape_javascript(const std::string& text);
std::string escape_url(const std::string& text);

}  // namespace cgp::wssp_detail
