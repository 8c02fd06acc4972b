#pragma once

// The parse tree of a WSSP page template: one wssp_node per text run, value, operator,
// output, menu, condition, loop, list or include of the page.
//
// Ownership: a node owns its children (destroying a node destroys its whole subtree, without
// recursion, so a deep tree cannot exhaust the stack); a root is owned by whoever holds it
// (WSSPPage::load hands roots out as std::unique_ptr). A finished tree is only read, so
// several threads may render one tree at once.
//
// While a page loads, every node built on the loading thread is also listed in that load's
// registry, so that a failed parse can free whatever it built. The registry belongs to the
// loading thread alone (see wssp_node_registry); nodes made or destroyed elsewhere, on other
// threads or outside a load, are never listed.

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace cgp {

enum wssp_node_kind : int {
    wssp_empty = 0,          // an absent operand or part
    wssp_text = 1,           // text run or quoted string: text
    wssp_number = 2,         // number: value
    wssp_variable = 3,       // page variable: text (lower-cased name)
    wssp_output = 4,         // children [format or empty, value expression]
    wssp_operator = 5,       // call, operator or output format: value (token code), children
    wssp_loop_variable = 6,  // name[]: text (lower-cased name)
    wssp_menu = 7,           // value (menu code); children [value, choices, default, display]
    wssp_if = 8,             // children [condition, body, {condition, body}, else body or empty]
    wssp_foreach = 9,        // text (loop name); children [collection, body, empty-for body or empty]
    wssp_list = 10,          // statements or arguments, in order
    wssp_include = 11,       // text (file name as written); children: the arguments
};

struct wssp_node {
    explicit wssp_node(int kind);
    ~wssp_node();
    wssp_node(const wssp_node&) = delete;
    wssp_node& operator=(const wssp_node&) = delete;

    int get_kind() const { return kind; }

    // Appends child (taking it over) and makes this node its parent.
    void add_child(std::unique_ptr<wssp_node> child);
    // Takes over a node that nothing owns yet (a builder's input); null is ignored.
    void add_child(wssp_node* child) { add_child(std::unique_ptr<wssp_node>(child)); }

    // Replaces, depth first, every list with exactly one child by that child.
    void simplify();

    int kind;
    std::vector<std::unique_ptr<wssp_node>> children;
    int value = 0;
    std::string text;
    wssp_node* parent = nullptr;
};

// Destroys *node (and its subtree) and sets the pointer to null.
void wssp_delete_node(wssp_node** node);

// The nodes one load has built and not yet handed over, and the first of them still alive.
// Constructing one makes it the calling thread's active registry until it is destroyed; node
// constructors and destructors on that thread keep it up to date. Loads may not nest.
class wssp_node_registry {
public:
    wssp_node_registry();
    ~wssp_node_registry();
    wssp_node_registry(const wssp_node_registry&) = delete;
    wssp_node_registry& operator=(const wssp_node_registry&) = delete;

    // The calling thread's active registry, or null outside a load.
    static wssp_node_registry* active();

    // Every listed node, ordered by address.
    const std::set<wssp_node*>& nodes() const { return listed; }
    // Forgets every listed node without destroying it (the tree now has an owner).
    void forget_all();

    wssp_node* first_node = nullptr;

private:
    friend struct wssp_node;
    std::set<wssp_node*> listed;
};

// Frees what a page-mode parse builds when no load runs on the calling thread (a parse of a
// text, say): such nodes have no other owner. Inactive when a load is running, or when not
// asked for (the other languages build no nodes).
class wssp_stray_nodes_scope {
public:
    explicit wssp_stray_nodes_scope(bool page_mode);
    ~wssp_stray_nodes_scope();  // destroys every tree its parse built
    wssp_stray_nodes_scope(const wssp_stray_nodes_scope&) = delete;
    wssp_stray_nodes_scope& operator=(const wssp_stray_nodes_scope&) = delete;

private:
    std::unique_ptr<wssp_node_registry> registry;
};

// Records node as the load's first node when none is recorded; returns node.
wssp_node* wssp_set_first_node(wssp_node* node);

// The node without parent above node (node itself when it has none).
wssp_node* wssp_top_of(wssp_node* node);

}  // namespace cgp
