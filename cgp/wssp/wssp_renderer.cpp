/*
 * Renders a page tree to a stream and evaluates its expressions. render builds one wssp_context
 * per rendering, holding the page variables, a fresh dictionary of locals, the include handler
 * current at that moment, and the chain of pages being rendered. render_node then dispatches on
 * node kind to the helpers for conditions, loops, menus and includes, and these call render_node
 * and evaluate back. evaluate computes a node's first two children before looking at its kind,
 * then hands operator nodes to evaluate_operator. Loops and includes keep their state in the
 * shared locals under derived keys: they set it before rendering a body and remove or restore it
 * afterwards.
 */
#include <mutex>
#include <sstream>
#include <utility>

#include "cgp/parser/parser_tokens.h"
#include "cgp/wssp/wssp_context.h"
#include "cgp/wssp/wssp_formats.h"
#include "cgp/wssp/wssp_page.h"
#include "cgp/wssp/wssp_values.h"
#include "lar/conversions.h"
#include "lar/text.h"

namespace cgp {

using namespace wssp_detail;

namespace {

// The include handler for renderings that start from now on. Each rendering takes its own
// reference, so replacing the handler never pulls it from under a running one.
std::mutex include_handler_mutex;
// Null when no handler is set. It is only ever replaced as a whole, under the mutex.
std::shared_ptr<const wssp_include_handler> current_include_handler;

// Copies the pointer under the lock, so the caller keeps that handler alive for its whole
// rendering even if set_include_handler runs meanwhile.
std::shared_ptr<const wssp_include_handler> include_handler_now() {
    std::lock_guard<std::mutex> guard(include_handler_mutex);
    return current_include_handler;
}

// Accepts a null node, so evaluate and the helpers can pass optional children straight through.
const wssp_node* child_at(const wssp_node* node, std::size_t index) {
    return node != nullptr && index < node->children.size() ? node->children[index].get() : nullptr;
}

DataSet page_variable(const wssp_context& context, const std::string& name) {
    const DataSet* found = entry_of(context.variables, name);
    // A missing variable gives a default DataSet, which is of type none.
    return found != nullptr ? *found : DataSet();
}

const DataSet* local(const wssp_context& context, const std::string& key) { return entry_of(context.locals, key); }

DataSet yes_no(bool value) { return DataSet(value); }

// A value of type none carrying YES or NO.
DataSet none_yes_no(bool value) {
    // Only EXISTS and DOESNOTEXIST use this form; every other test returns an ordinary boolean
    // through yes_no.
    DataSet result;
    result->set_bool(value);
    return result;
}

// The 0-based index of the running loop name, or null outside it.
const DataSet* loop_index(const wssp_context& context, const wssp_node* name) {
    // render_foreach stores the index as a decimal string under the loop name plus
    // loop_index_suffix. The name node's own text is used and is never evaluated.
    return name != nullptr ? local(context, name->text + loop_index_suffix) : nullptr;
}

// An include file name that stays inside the skin: relative, without ".." steps.
bool include_name_allowed(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    if (name.find('\0') != std::string::npos) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

// Whether an include would reach a page that is still being rendered around it, known by
// the name the include writes (a handler may load a page afresh on every call) or by its
// root (two names may reach one page).
bool name_on_chain(const wssp_context& context, const std::string& name) {
    for (const wssp_page_frame& frame : context.page_chain)
        if (frame.name == name) return true;
    return false;
}

bool page_on_chain(const wssp_context& context, const wssp_node* root) {
    for (const wssp_page_frame& frame : context.page_chain)
        if (frame.root == root) return true;
    return false;
}

void render_include(const wssp_node* node, std::ostream& out, wssp_context& context) {
    // Refuses both an absent handler and a stored but empty function.
    if (!context.include_handler || !*context.include_handler) {
        out << "[INTERNAL ERROR, INCLUDE HANDLER NOT SET]";
        return;
    }
    const std::string& name = node->text;
    if (!include_name_allowed(name)) {
        out << "[ERROR, INCLUDED FILE NAME '" << name << "' NOT ALLOWED]";
        return;
    }
    // A page may include another any number of times side by side, but never one that is
    // still being rendered around this include: under the depth limit alone, a page that
    // includes itself k times would render k to the power of that limit times.
    if (name_on_chain(context, name)) {
        out << "[ERROR, INCLUDED FILE '" << name << "' INCLUDES ITSELF]";
        return;
    }
    // The chain holds the top page plus one frame per nested include. So at 17 frames, sixteen
    // includes are already nested and a seventeenth is refused, matching max_include_depth.
    if (context.page_chain.size() > static_cast<std::size_t>(WSSPPage::max_include_depth)) {
        out << "[ERROR, INCLUDED FILE '" << name << "' NESTED TOO DEEPLY]";
        return;
    }
    // The handler is called only after the name checks, so a refused name never reaches it.
    const wssp_node* root = (*context.include_handler)(name);
    if (root == nullptr) {
        out << "[ERROR, INCLUDED FILE '" << name << "' NOT FOUND]";
        return;
    }
    // Checked again by root because two names can reach one page, including the top page, whose
    // frame has an empty name.
    if (page_on_chain(context, root)) {
        out << "[ERROR, INCLUDED FILE '" << name << "' INCLUDES ITSELF]";
        return;
    }
    // Arguments are rendered to text in the including page's context, before the slot is replaced,
    // so an INCLUDEARG inside an argument still reads the outer page's arguments.
    DataSet arguments(type_array);
    for (const auto& argument : node->children) {
        std::ostringstream text;
        WSSPPage::render_node(argument.get(), text, context);
        arguments->elements.emplace_back(text.str());
    }
    // The outer arguments are saved and restored around the included page so it sees only its own.
    // Every other local, such as an enclosing loop's element, stays visible inside it.
    DataSet& slot = context.locals->entries[include_args_key];
    const DataSet outer = slot;
    slot = arguments;
    context.page_chain.push_back({name, root});
    WSSPPage::render_node(root, out, context);
    context.page_chain.pop_back();
    // The slot may have moved while the included page ran: look it up again.
    context.locals->entries[include_args_key] = outer;
}

void render_if(const wssp_node* node, std::ostream& out, wssp_context& context) {
    const std::size_t count = node->children.size();
    if (count == 0) return;
    // Children come in condition/body pairs followed by a final else slot, and i + 2 < count stops
    // before that slot. Example: with 5 children, children 0 and 2 are tested, and if both fail,
    // child 4 is rendered; an empty node there writes nothing.
    for (std::size_t i = 0; i + 2 < count; i += 2) {
        if (truth_of(WSSPPage::evaluate(node->children[i].get(), context))) {
            WSSPPage::render_node(node->children[i + 1].get(), out, context);
            return;
        }
    }
    WSSPPage::render_node(node->children[count - 1].get(), out, context);
}

void render_foreach(const wssp_node* node, std::ostream& out, wssp_context& context) {
    const DataSet collection = WSSPPage::evaluate(child_at(node, 0), context);
    // A non-array or an empty array renders the third child instead; when that child is missing,
    // nothing is written.
    if (type_of(collection) != type_array || collection->elements.empty()) {
        WSSPPage::render_node(child_at(node, 2), out, context);
        return;
    }
    const std::string element_key = node->text + loop_element_suffix;
    const std::string index_key = node->text + loop_index_suffix;
    const std::size_t count = collection->elements.size();
    for (std::size_t i = 0; i < count; ++i) {
        // Element and index are rewritten before each pass and erased after the last one, so
        // name[] or ISFIRST outside the loop find no entry.
        context.locals->entries[element_key] = collection->elements[i];
        context.locals->entries[index_key] = DataSet(lar::to_string(static_cast<unsigned long>(i)));
        WSSPPage::render_node(child_at(node, 1), out, context);
    }
    context.locals->entries.erase(element_key);
    context.locals->entries.erase(index_key);
}

// e.key: the entry of a dictionary, or of its parent (then marked inherited).
DataSet evaluate_key(const DataSet& dictionary, const wssp_node* key) {
    if (type_of(dictionary) != type_dictionary || key == nullptr) return DataSet();
    // The key is the name written after the dot, taken as the node's text; a variable node in that
    // place is not looked up.
    if (key->kind != wssp_text && key->kind != wssp_variable) return DataSet();
    if (const DataSet* found = entry_of(dictionary, key->text)) {
        DataSet result = *found;
        result.inherited = false;
        return result;
    }
    // A direct entry clears inherited, while one found in the parent dictionary sets it.
    // render_menu selects its default option for an inherited value.
    if (const DataSet* found = entry_of(dictionary->parent(), key->text)) {
        DataSet result = *found;
        result.inherited = true;
        return result;
    }
    return DataSet();
}

bool contains(const DataSet& what, const DataSet& where) {
    // Only a string can be looked for: in an array by element text, in a string as a substring
    // ("ab" in "cab"), and in a dictionary as a key.
    if (type_of(what) != type_string) return false;
    const std::string& text = what->text;
    switch (type_of(where)) {
        case type_array:
            for (const DataSet& element : where->elements)
                if (text_of(element) == text) return true;
            return false;
        case type_string:
            return where->text.find(text) != std::string::npos;
        case type_dictionary:
            return where->entries.count(text) != 0;
        default:
            return false;
    }
}

DataSet evaluate_operator(const wssp_node* node, const DataSet& a, const DataSet& b, wssp_context& context) {
    switch (node->value) {
        case TK_FN_INCLUDEARG: {
            const DataSet* arguments = local(context, include_args_key);
            const wssp_node* number = child_at(node, 0);
            // The index is the literal value of the number child. A negative value becomes a large
            // unsigned one and, like any index past the end, gives an empty string rather than
            // none.
            const std::size_t index = number != nullptr ? static_cast<unsigned int>(number->value) : 0;
            if (arguments != nullptr && type_of(*arguments) == type_array && index < (*arguments)->elements.size())
                return (*arguments)->elements[index];
            return DataSet(std::string());
        }
        case TK_OP_KEY:
            return evaluate_key(a, child_at(node, 1));
        case TK_AND:
            return yes_no(truth_of(a) && truth_of(b));
        case TK_OP_OR:
            return yes_no(truth_of(a) || truth_of(b));
        case TK_FN_EXISTS:
            return none_yes_no(type_of(a) != type_none);
        case TK_FN_DOESNOTEXIST:
            return none_yes_no(type_of(a) == type_none);
        case TK_FN_NOT:
            return yes_no(!truth_of(a));
        case TK_FN_EQUALS:
            return yes_no(text_of(a) == text_of(b));
        case TK_FN_EQUALSNOCASE:
            return yes_no(lar::to_lower(text_of(a)) == lar::to_lower(text_of(b)));
        case TK_FN_ISINDEX: {
            // ISINDEX names its loop in the second child, ISFIRST and ISEVEN in the first. Outside
            // that loop, each gives an empty string instead of a boolean.
            const DataSet* index = loop_index(context, child_at(node, 1));
            if (index == nullptr) return DataSet(std::string());
            return yes_no(lar::to_unsigned(text_of(*index)) == lar::to_unsigned(text_of(a)));
        }
        case TK_FN_ISFIRST: {
            const DataSet* index = loop_index(context, child_at(node, 0));
            if (index == nullptr) return DataSet(std::string());
            return yes_no(lar::to_unsigned(text_of(*index)) == 0);
        }
        case TK_FN_ISEVEN: {
            const DataSet* index = loop_index(context, child_at(node, 0));
            if (index == nullptr) return DataSet(std::string());
            return yes_no(lar::to_unsigned(text_of(*index)) % 2 == 0);
        }
        case TK_FN_CHECKED:
            return DataSet(std::string(truth_of(a) ? "checked=\"checked\"" : ""));
        case TK_FN_ISSTRING:
            return yes_no(type_of(a) == type_string);
        case TK_FN_ISARRAY:
            return yes_no(type_of(a) == type_array);
        case TK_FN_ISDICTIONARY:
            return yes_no(type_of(a) == type_dictionary);
        case TK_FN_ISDATA:
            return yes_no(type_of(a) == type_data_block);
        case TK_FN_NULL:
            return DataSet();
        case TK_FN_EMPTYSTRING:
            return DataSet(type_string);
        case TK_FN_EMPTYARRAY:
            return DataSet(type_array);
        case TK_FN_EMPTYDICTIONARY:
            return DataSet(type_dictionary);
        case TK_FN_STRING:
        case TK_FN_DICTIONARY:
        case TK_FN_ARRAY: {
            const int wanted = node->value == TK_FN_STRING       ? type_string
                               : node->value == TK_FN_DICTIONARY ? type_dictionary
                                                                 : type_array;
            // a holds a variable name, not a value. The page variable of that name is returned
            // when its type is the one the function names, and none otherwise.
            DataSet variable = page_variable(context, text_of(a));
            return type_of(variable) == wanted ? variable : DataSet();
        }
        case TK_FN_TRANSLATE:
            // A non-string gives none; a missing dictionary entry leaves the text unchanged.
            if (type_of(a) != type_string) return DataSet();
            return DataSet(wssp_translate_copy(a->text, b));
        case TK_FN_CONTAINS:
            return yes_no(contains(a, b));
        default:
            // HASPARENTMAILBOX, ISDATE, RANDOMELEMENT, MONTHNAMES, WEEKDAYS, KNOWNCHARSETS,
            // KNOWNTIMEZONES and the format codes have no value.
            return DataSet();
    }
}

}  // namespace

void WSSPPage::set_include_handler(wssp_include_handler handler) {
    // The handler is wrapped outside the lock. An empty function is stored as null, which
    // render_include reports as not set.
    auto stored = handler ? std::make_shared<const wssp_include_handler>(std::move(handler)) : nullptr;
    std::lock_guard<std::mutex> guard(include_handler_mutex);
    current_include_handler = std::move(stored);
}

void WSSPPage::render(const wssp_node* root, std::ostream& out, const DataSet& variables) {
    wssp_context context;
    context.variables = variables;
    // Locals are fresh for each rendering, and the empty argument array makes INCLUDEARG in the
    // top page give empty strings.
    context.locals = DataSet(type_dictionary);
    context.locals->entries[include_args_key] = DataSet(type_array);
    context.include_handler = include_handler_now();
    // The top page enters the chain with an empty name and its root, so an include that reaches
    // the top page again is caught by root.
    context.page_chain.push_back({std::string(), root});
    render_node(root, out, context);
}

void WSSPPage::render_node(const wssp_node* node, std::ostream& out, wssp_context& context) {
    if (node == nullptr) return;
    switch (node->kind) {
        case wssp_text:
            out << node->text;
            break;
        case wssp_number:
            out << lar::to_string(node->value);
            break;
        case wssp_variable:
            out << text_of(page_variable(context, node->text));
            break;
        case wssp_output:
            out << text_of(evaluate(node, context));
            break;
        case wssp_operator:
            // (Reached by include arguments: a call or key writes its own value.)
            out << text_of(evaluate(node, context));
            break;
        case wssp_loop_variable:
            // A loop variable used outside its loop writes nothing.
            if (const DataSet* element = local(context, node->text + loop_element_suffix)) out << text_of(*element);
            break;
        case wssp_menu:
            render_menu(node, out, context);
            break;
        case wssp_if:
            render_if(node, out, context);
            break;
        case wssp_foreach:
            render_foreach(node, out, context);
            break;
        case wssp_list:
            for (const auto& child : node->children) render_node(child.get(), out, context);
            break;
        case wssp_include:
            render_include(node, out, context);
            break;
        // wssp_empty and any unknown kind write nothing.
        default:
            break;
    }
}

DataSet WSSPPage::evaluate(const wssp_node* node, wssp_context& context) {
    if (node == nullptr) return DataSet();
    // Both first children are evaluated for every kind before the switch, so a and b are ready for
    // evaluate_operator. The results are ignored by kinds that don't use them, such as the name
    // child of a key operator.
    const DataSet a = evaluate(child_at(node, 0), context);
    const DataSet b = evaluate(child_at(node, 1), context);
    switch (node->kind) {
        case wssp_text:
            return DataSet(node->text);
        case wssp_variable:
            return page_variable(context, node->text);
        case wssp_loop_variable: {
            const DataSet* element = local(context, node->text + loop_element_suffix);
            return element != nullptr ? *element : DataSet();
        }
        case wssp_output: {
            // The value is cloned, so apply_format changes a private copy and never the page
            // variable it came from. The format is applied only when the first child is an
            // operator node.
            DataSet copy = b.is_null() ? DataSet() : b.clone();
            const wssp_node* format = child_at(node, 0);
            if (format != nullptr && format->kind == wssp_operator)
                apply_format(*format, copy, child_at(node, 1), context);
            return copy;
        }
        case wssp_operator:
            return evaluate_operator(node, a, b, context);
        default:
            // Number, menu, condition, loop, list and include nodes have no value here and give
            // none.
            return DataSet();
    }
}

}  // namespace cgp
