#pragma once

// The node builders: the actions of the parser's page-template rules.
//
// They run inside a page load, on the parsing thread, under the parser lock. Every node they
// make is listed in the load's registry (wssp_node.h) until the load hands the finished tree
// over or frees it; between builders a node travels on the parser's value stack as a plain
// pointer that nothing else owns. Each builder returns its new node (also offered as the
// load's first node) and takes over, or destroys, every node it is given; a null input means
// the part is absent.

#include "cgp/wssp/wssp_node.h"

namespace cgp {

// A text run or a quoted string; the text is copied.
wssp_node* wssp_make_text(const char* text);
// A number: the decimal value of the digits.
wssp_node* wssp_make_number(const char* digits);
// A page variable; the name is lower-cased.
wssp_node* wssp_make_variable(const char* name);
// name[]: the loop variable of a wssp_variable node, which is destroyed.
wssp_node* wssp_make_loop_variable(wssp_node* variable);
// An operator or call: children a then b; an empty node stands for a null a before a b;
// trailing nulls are left out.
wssp_node* wssp_make_operator(int code, wssp_node* a, wssp_node* b);
// An output format: a list argument hands its items over as the format's children, any
// other argument becomes the only child.
wssp_node* wssp_make_format(int code, wssp_node* argument);
// An output: children [format or an empty node, value or an empty node].
wssp_node* wssp_make_output(wssp_node* value, wssp_node* format);
// A menu: children [value, choices, default, display]; a null before a present part becomes
// an empty node, trailing nulls are left out.
wssp_node* wssp_make_menu(int code, wssp_node* value, wssp_node* choices, wssp_node* default_value,
                          wssp_node* display);
// IF: condition, body, the (condition, body) pairs of the ELIF list, then the ELSE body or an
// empty node.
wssp_node* wssp_make_if(wssp_node* condition, wssp_node* body, wssp_node* elif_list, wssp_node* else_body);
// FOREACH: null (after logging why) when the loop's names do not all match; the name nodes
// are destroyed either way.
wssp_node* wssp_make_foreach(wssp_node* name, wssp_node* collection, wssp_node* body, wssp_node* empty_name,
                             wssp_node* empty_body, wssp_node* end_name);
// INCLUDE: the file name from the name node (destroyed), the list's items as arguments.
wssp_node* wssp_make_include(wssp_node* file_name, wssp_node* arguments);
// Appends item to a statement list (a new list when null); a text following a text joins it.
wssp_node* wssp_append_statement(wssp_node* list, wssp_node* item);
// Appends item to an argument list (a new list when null); every item stays its own node.
wssp_node* wssp_append_argument(wssp_node* list, wssp_node* item);
// The body of a page or block without any statement: a list holding one empty text.
wssp_node* wssp_make_empty_body();

}  // namespace cgp
