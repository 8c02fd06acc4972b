#pragma once

// Helpers of the page-template tests: the pages of a skin directory as an include handler,
// a compact text form of page trees and builders of page variables. Skins live in a
// test_support::TempDir; test_support::capture_stdout catches what the parser prints.

#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "capture_stdout.h"
#include "cgp/data/data_set.h"
#include "cgp/wssp/wssp_node.h"
#include "cgp/wssp/wssp_page.h"
#include "data_builders.h"
#include "temp_dir.h"

namespace wssp_test {

// The pages of a skin directory, loaded on first inclusion and kept until the object dies;
// usable as the include handler by several rendering threads at once.
class SkinPages {
public:
    explicit SkinPages(std::string directory) : directory(std::move(directory)) {}

    const cgp::wssp_node* page(const std::string& name) {
        std::lock_guard<std::mutex> guard(mutex);
        ++calls;
        auto found = pages.find(name);
        if (found == pages.end()) found = pages.emplace(name, cgp::WSSPPage::load(directory + "/" + name)).first;
        return found->second.get();
    }
    cgp::wssp_include_handler handler() {
        return [this](const std::string& name) { return page(name); };
    }
    int call_count() {
        std::lock_guard<std::mutex> guard(mutex);
        return calls;
    }

private:
    std::string directory;
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<cgp::wssp_node>> pages;
    int calls = 0;
};

// Sets the include handler for one test and unsets it afterwards.
class HandlerScope {
public:
    explicit HandlerScope(cgp::wssp_include_handler handler) {
        cgp::WSSPPage::set_include_handler(std::move(handler));
    }
    ~HandlerScope() { cgp::WSSPPage::set_include_handler(nullptr); }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;
};

// A tree as text: list[...], text"...", num 5, var"x", loop"x", out[...], op323[...],
// menu365[...], if[...], foreach"x"[...], include"x"[...], empty. Checks the parent links
// on the way (a wrong one shows as "!parent").
inline std::string describe(const cgp::wssp_node* node) {
    if (node == nullptr) return "null";
    std::string out;
    switch (node->kind) {
        case cgp::wssp_empty:
            out = "empty";
            break;
        case cgp::wssp_text:
            out = "text\"" + node->text + "\"";
            break;
        case cgp::wssp_number:
            out = "num " + std::to_string(node->value);
            break;
        case cgp::wssp_variable:
            out = "var\"" + node->text + "\"";
            break;
        case cgp::wssp_output:
            out = "out";
            break;
        case cgp::wssp_operator:
            out = "op" + std::to_string(node->value);
            break;
        case cgp::wssp_loop_variable:
            out = "loop\"" + node->text + "\"";
            break;
        case cgp::wssp_menu:
            out = "menu" + std::to_string(node->value);
            break;
        case cgp::wssp_if:
            out = "if";
            break;
        case cgp::wssp_foreach:
            out = "foreach\"" + node->text + "\"";
            break;
        case cgp::wssp_list:
            out = "list";
            break;
        case cgp::wssp_include:
            out = "include\"" + node->text + "\"";
            break;
        default:
            out = "kind" + std::to_string(node->kind);
    }
    const bool has_children = !node->children.empty();
    if (has_children || node->kind == cgp::wssp_list) {
        out += "[";
        for (std::size_t i = 0; i < node->children.size(); ++i) {
            if (i > 0) out += ",";
            if (node->children[i]->parent != node) out += "!parent ";
            out += describe(node->children[i].get());
        }
        out += "]";
    }
    return out;
}

// Builders of page variables.
using test_support::array_of;
using test_support::dictionary_of;
using test_support::text;

inline std::string render_to_string(const cgp::wssp_node* root, const cgp::DataSet& variables) {
    std::ostringstream out;
    cgp::WSSPPage::render(root, out, variables);
    return out.str();
}

}  // namespace wssp_test
