/*
 * Builds the page-template tree from the parser's rule actions. Each builder allocates its node
 * through make_node, which passes it to wssp_set_first_node, and attaches the nodes it is given as
 * children. Name and list wrapper nodes are deleted once their text or children have been taken.
 * Where a child must keep its position, or_empty puts an empty node in place of an absent part.
 * Statement lists merge adjacent text runs, while argument lists keep one node per argument.
 */
#include "cgp/wssp/wssp_builders.h"

#include <memory>
#include <string>

#include "lar/output.h"
#include "lar/text.h"

namespace cgp {

namespace {

// A new node, offered as the load's first node.
wssp_node* make_node(int kind) { return wssp_set_first_node(new wssp_node(kind)); }

// The node itself, or a new empty node in place of a null one.
wssp_node* or_empty(wssp_node* node) { return node != nullptr ? node : make_node(wssp_empty); }

// Moves every child of from to the end of to; from is left empty.
void move_children(wssp_node* from, wssp_node* to) {
    // Clearing drops the emptied slots, so from can then be deleted without holding the moved
    // children.
    for (auto& child : from->children) to->add_child(std::move(child));
    from->children.clear();
}

}  // namespace

wssp_node* wssp_make_text(const char* text) {
    wssp_node* node = make_node(wssp_text);
    node->text = text != nullptr ? text : "";
    return node;
}

wssp_node* wssp_make_number(const char* digits) {
    wssp_node* node = make_node(wssp_number);
    // The scanner delivers digits only; the value wraps as an unsigned sum would, cast back.
    unsigned int value = 0;
    // A null pointer gives 0, and the first non-digit ends the number: "42x" gives 42.
    for (const char* p = digits; p != nullptr && *p >= '0' && *p <= '9'; ++p)
        value = value * 10u + unsigned(*p - '0');
    node->value = static_cast<int>(value);
    return node;
}

wssp_node* wssp_make_variable(const char* name) {
    wssp_node* node = make_node(wssp_variable);
    node->text = lar::to_lower(name != nullptr ? name : "");
    return node;
}

wssp_node* wssp_make_loop_variable(wssp_node* variable) {
    wssp_node* node = make_node(wssp_loop_variable);
    // The variable node's text is lower-cased again, whatever kind of node was passed in.
    if (variable != nullptr) node->text = lar::to_lower(variable->text);
    delete variable;
    return node;
}

wssp_node* wssp_make_operator(int code, wssp_node* a, wssp_node* b) {
    wssp_node* node = make_node(wssp_operator);
    node->value = code;
    // With b present, the first child is always the left operand, or an empty node in its place.
    if (b != nullptr) {
        node->add_child(or_empty(a));
        node->add_child(b);
    } else {
        node->add_child(a);
    }
    return node;
}

wssp_node* wssp_make_format(int code, wssp_node* argument) {
    wssp_node* node = make_node(wssp_operator);
    node->value = code;
    // A list argument is flattened: its items become the format's own children and the wrapper is
    // deleted. An empty-kind argument is dropped, leaving the format with no children.
    if (argument != nullptr && argument->kind == wssp_list) {
        move_children(argument, node);
        delete argument;
    } else if (argument != nullptr && argument->kind != wssp_empty) {
        node->add_child(argument);
    } else {
        delete argument;
    }
    return node;
}

wssp_node* wssp_make_output(wssp_node* value, wssp_node* format) {
    wssp_node* node = make_node(wssp_output);
    node->add_child(or_empty(format));
    node->add_child(or_empty(value));
    return node;
}

wssp_node* wssp_make_menu(int code, wssp_node* value, wssp_node* choices, wssp_node* default_value,
                          wssp_node* display) {
    wssp_node* node = make_node(wssp_menu);
    node->value = code;
    wssp_node* parts[] = {value, choices, default_value, display};
    int present = 0;  // parts up to the last one given
    // For example, value, a null choices, default and a null display give present = 3 and the
    // children [value, empty, default].
    for (int i = 0; i < 4; ++i)
        if (parts[i] != nullptr) present = i + 1;
    for (int i = 0; i < present; ++i) node->add_child(or_empty(parts[i]));
    return node;
}

wssp_node* wssp_make_if(wssp_node* condition, wssp_node* body, wssp_node* elif_list, wssp_node* else_body) {
    wssp_node* node = make_node(wssp_if);
    node->add_child(or_empty(condition));
    node->add_child(or_empty(body));
    // The ELIF pairs go between the body and the else part, so the ELSE body or its empty node is
    // always the last child.
    if (elif_list != nullptr) {
        move_children(elif_list, node);
        delete elif_list;
    }
    node->add_child(or_empty(else_body));
    return node;
}

wssp_node* wssp_make_foreach(wssp_node* name, wssp_node* collection, wssp_node* body, wssp_node* empty_name,
                             wssp_node* empty_body, wssp_node* end_name) {
    // The names are copied lower-cased before their nodes are deleted, and only these copies are
    // compared.
    const std::string loop = name != nullptr ? lar::to_lower(name->text) : "";
    const std::string empty = empty_name != nullptr ? lar::to_lower(empty_name->text) : "";
    const std::string end = end_name != nullptr ? lar::to_lower(end_name->text) : "";
    delete name;
    delete empty_name;
    delete end_name;
    // The loop and end names must match, as in "x", "x". The empty-part name is checked only when
    // one was given, so "x", "y", "x" fails.
    if (loop != end || (empty_name != nullptr && loop != empty)) {
        if (empty_name != nullptr) {
            lar::logline() << "while parsing a wssp file: syntax error, mismatching scanner names (" << loop << ", "
                           << empty << ", " << end << ")";
        } else {
            lar::logline() << "while parsing a wssp file: syntax error, mismatching scanner names (" << loop << ", "
                           << end << ")";
        }
        // The other parts stay listed in the load's registry, which frees them with the
        // failed parse.
        return nullptr;
    }
    wssp_node* node = make_node(wssp_foreach);
    node->text = loop;
    node->add_child(or_empty(collection));
    node->add_child(or_empty(body));
    // There are always three children (collection, body, empty body), each an empty node when
    // absent; the loop name goes into text.
    node->add_child(or_empty(empty_body));
    return node;
}

wssp_node* wssp_make_include(wssp_node* file_name, wssp_node* arguments) {
    wssp_node* node = make_node(wssp_include);
    // The file name is copied as written, not lower-cased.
    if (file_name != nullptr) node->text = file_name->text;
    delete file_name;
    if (arguments != nullptr) {
        move_children(arguments, node);
        delete arguments;
    }
    return node;
}

wssp_node* wssp_append_statement(wssp_node* list, wssp_node* item) {
    if (list == nullptr) list = make_node(wssp_list);
    if (item == nullptr) return list;
    // Adjacent texts merge: "a" followed by "b" becomes one node "ab" and the second node is
    // deleted. A null item returns the list unchanged.
    if (item->kind == wssp_text && !list->children.empty() && list->children.back()->kind == wssp_text) {
        list->children.back()->text += item->text;
        delete item;
        return list;
    }
    list->add_child(item);
    return list;
}

wssp_node* wssp_append_argument(wssp_node* list, wssp_node* item) {
    if (list == nullptr) list = make_node(wssp_list);
    // A null argument becomes an empty node, so later arguments keep their positions.
    list->add_child(or_empty(item));
    return list;
}

// The body holds one empty text rather than being a list with no children.
wssp_node* wssp_make_empty_body() { return wssp_append_statement(nullptr, wssp_make_text("")); }

}  // namespace cgp
