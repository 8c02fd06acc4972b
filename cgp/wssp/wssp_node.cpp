#include "cgp/wssp/wssp_node.h"

#include <utility>

namespace cgp {

namespace {

// The registry of the load running on this thread; null outside a load.
thread_local wssp_node_registry* active_registry = nullptr;

}  // namespace

wssp_node::wssp_node(int kind) : kind(kind) {
    if (active_registry != nullptr) active_registry->listed.insert(this);
}

wssp_node::~wssp_node() {
    if (active_registry != nullptr) {
        if (active_registry->first_node == this) active_registry->first_node = nullptr;
        active_registry->listed.erase(this);
    }
    // The subtree is taken apart level by level: every node is emptied of its children
    // before it is destroyed, so no destructor ever recurses.
    std::vector<std::unique_ptr<wssp_node>> pending = std::move(children);
    while (!pending.empty()) {
        std::unique_ptr<wssp_node> node = std::move(pending.back());
        pending.pop_back();
        for (auto& child : node->children) pending.push_back(std::move(child));
        node->children.clear();
    }
}

void wssp_node::add_child(std::unique_ptr<wssp_node> child) {
    if (!child) return;
    child->parent = this;
    children.push_back(std::move(child));
}

void wssp_node::simplify() {
    for (auto& child : children) {
        child->simplify();
        while (child->kind == wssp_list && child->children.size() == 1) {
            std::unique_ptr<wssp_node> grandchild = std::move(child->children.front());
            child->children.clear();
            grandchild->parent = this;
            child = std::move(grandchild);  // destroys the emptied list
        }
    }
}

void wssp_delete_node(wssp_node** node) {
    if (node == nullptr) return;
    delete *node;
    *node = nullptr;
}

wssp_node_registry::wssp_node_registry() { active_registry = this; }

wssp_node_registry::~wssp_node_registry() {
    if (active_registry == this) active_registry = nullptr;
}

wssp_node_registry* wssp_node_registry::active() { return active_registry; }

void wssp_node_registry::forget_all() {
    listed.clear();
    first_node = nullptr;
}

wssp_stray_nodes_scope::wssp_stray_nodes_scope(bool page_mode) {
    if (page_mode && active_registry == nullptr) registry = std::make_unique<wssp_node_registry>();
}

wssp_stray_nodes_scope::~wssp_stray_nodes_scope() {
    if (!registry) return;
    // Every node of these trees was built by the parse, so their tops are the listed nodes
    // without parent.
    std::vector<wssp_node*> tops;
    for (wssp_node* node : registry->nodes())
        if (node->parent == nullptr) tops.push_back(node);
    for (wssp_node* top : tops) delete top;
}

wssp_node* wssp_set_first_node(wssp_node* node) {
    if (active_registry != nullptr && active_registry->first_node == nullptr) active_registry->first_node = node;
    return node;
}

wssp_node* wssp_top_of(wssp_node* node) {
    while (node != nullptr && node->parent != nullptr) node = node->parent;
    return node;
}

}  // namespace cgp
