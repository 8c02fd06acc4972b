#pragma once

// WSSP page templates: loading a skin file into a tree of nodes, and rendering a tree to
// HTML with a dictionary of page variables.
//
//     std::unique_ptr<cgp::wssp_node> page = cgp::WSSPPage::load("Skins/x/main.wssp");
//     if (page) cgp::WSSPPage::render(page.get(), out, variables);
//
// Loading: any number of threads may load at once (each load builds on its own thread and
// the parser runs one parse at a time). Rendering reads the tree and the variables only, so
// any number of threads may render the same tree with the same variables at once, provided
// nobody changes them meanwhile. Page variables are looked up by their lower-cased names.

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "cgp/data/data_set.h"
#include "cgp/wssp/wssp_node.h"

namespace cgp {

struct wssp_context;

// Turns an include file name, as the page writes it, into the root of that page, or null
// when there is none. The handler owns the pages it returns; each must stay alive and
// unchanged until every rendering that may include it has returned. It may be called from
// several rendering threads at once.
using wssp_include_handler = std::function<const wssp_node*(const std::string& name)>;

class WSSPPage {
public:
    // Includes nested deeper than this are not rendered. An include of a page that is still
    // being rendered around it (a page that includes itself, directly or through others) is
    // not rendered at any depth.
    static constexpr int max_include_depth = 16;
    // Pages whose tree is deeper than this are refused by load: rendering and evaluating
    // recurse along the tree, and the stack of a rendering thread is finite.
    static constexpr std::size_t max_tree_depth = 256;

    // The tree of the page in the file at path, owned by the caller; null when the file is
    // missing or malformed (a syntax error is reported on standard output by the parser) or
    // nested too deeply. A file of size 0 gives a list without children.
    static std::unique_ptr<wssp_node> load(const std::string& path);

    // Writes the page to out, taking page variables from the dictionary variables.
    static void render(const wssp_node* root, std::ostream& out, const DataSet& variables);
    static void render_node(const wssp_node* node, std::ostream& out, wssp_context& context);
    // The value of an expression node; a null node gives a value of type none.
    static DataSet evaluate(const wssp_node* node, wssp_context& context);
    static void render_menu(const wssp_node* menu, std::ostream& out, wssp_context& context);

    // The picture with its ^ codes replaced by the parts of the time (seconds since the
    // epoch), in UTC or in the local zone; names come from the given arrays of strings.
    static std::string format_date(unsigned int time, const std::string& picture, bool local,
                                   const DataSet& day_names, const DataSet& month_names, const DataSet& am_pm);
    // Builds the day, month and AM/PM name tables once (safe when threads arrive together).
    static void init_name_tables();

    // Stores the include handler for every rendering that starts afterwards (an empty one
    // unsets it). Renderings already running keep the handler they started with.
    static void set_include_handler(wssp_include_handler handler);

    // When set, load logs the path of every file it loads. Set only by an embedding program,
    // before it starts threads.
    static bool verbose;
};

// The position of the first element of the array choices whose text equals text or, for a
// numeric text ("0123456789-." only), reads as a number within 0.0001 of it; -1 when none
// matches or choices is not an array.
int wssp_find_choice(const std::string& text, const DataSet& choices);

// Replaces text by the entry of the dictionary under text, when there is one (true).
bool wssp_translate(std::string& text, const DataSet& dictionary);
std::string wssp_translate_copy(const std::string& text, const DataSet& dictionary);

}  // namespace cgp
