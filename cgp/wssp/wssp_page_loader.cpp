#include <cstdio>
#include <utility>
#include <vector>

#include "cgp/parser/parser.h"
#include "cgp/wssp/wssp_page.h"
#include "lar/files.h"
#include "lar/output.h"

namespace cgp {

bool WSSPPage::verbose = false;

namespace {

// Destroys every tree the load built, except keep: all of a failed parse, or whatever a
// successful one left outside the page. Every node of these trees was built by this load,
// so their tops are exactly the listed nodes without parent.
void destroy_listed_trees(wssp_node_registry& registry, const wssp_node* keep) {
    std::vector<wssp_node*> tops;
    for (wssp_node* node : registry.nodes())
        if (node->parent == nullptr && node != keep) tops.push_back(node);
    for (wssp_node* top : tops) delete top;
}

// The depth of the tree under root (1 for a leaf), counted without recursion.
std::size_t depth_of(const wssp_node* root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const wssp_node*, std::size_t>> pending{{root, 1}};
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        if (depth > deepest) deepest = depth;
        for (const auto& child : node->children) pending.emplace_back(child.get(), depth + 1);
    }
    return deepest;
}

}  // namespace

std::unique_ptr<wssp_node> WSSPPage::load(const std::string& path) {
    if (verbose) lar::logline() << "WSSPPage: Loading from file " << path;
    if (!lar::file_exists(path)) {
        std::fflush(stdout);
        return nullptr;
    }
    if (lar::file_size(path) == 0) return std::make_unique<wssp_node>(wssp_list);

    std::unique_ptr<wssp_node> root;
    {
        wssp_node_registry registry;
        const bool parsed = cgparser_parse_file(path, cgparser_mode_page);
        if (parsed && registry.first_node != nullptr) {
            root.reset(wssp_top_of(registry.first_node));
            destroy_listed_trees(registry, root.get());
        } else {
            destroy_listed_trees(registry, nullptr);
        }
        registry.forget_all();
    }
    if (root && depth_of(root.get()) > max_tree_depth) {
        lar::logline() << "WSSPPage: " << path << " is nested too deeply";
        root.reset();
    }
    std::fflush(stdout);
    return root;
}

}  // namespace cgp
