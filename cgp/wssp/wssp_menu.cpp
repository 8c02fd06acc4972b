/*
 * Renders the option list of the four menu directives, and provides the choice lookup and
 * dictionary translation they use. render_menu evaluates the menu node's four children (value,
 * choices, default, display) and builds a list of value/text pairs, led by a default option when
 * one is given. It then finds which choice matches the current value and writes every pair as an
 * HTML option, marking that one selected. wssp_find_choice and wssp_translate_copy are declared
 * publicly, so other code can call them too.
 */
#include <cmath>
#include <cstdlib>
#include <vector>

#include "cgp/parser/parser_tokens.h"
#include "cgp/wssp/wssp_context.h"
#include "cgp/wssp/wssp_formats.h"
#include "cgp/wssp/wssp_page.h"
#include "cgp/wssp/wssp_values.h"
#include "lar/conversions.h"

namespace cgp {

using namespace wssp_detail;

namespace {

// Numeric choices match within this distance.
constexpr double choice_tolerance = 0.0001;

// One option to write. value goes into the attribute that the form sends back, and text is what
// the user sees; both are escaped on output.
struct menu_option {
    std::string value;  // the value attribute
    std::string text;
};

// Gives null when index is past the last child. node itself must not be null, which render_menu
// ensures by returning early on a null menu.
const wssp_node* child_at(const wssp_node* node, std::size_t index) {
    return index < node->children.size() ? node->children[index].get() : nullptr;
}

// The text read as a whole number with strtod: false when it does not begin with one.
bool read_number(const std::string& text, double& number) {
    const char* start = text.c_str();
    char* end = nullptr;
    number = std::strtod(start, &end);
    // strtod leaves end at start when it reads no number, so "12abc" gives 12 and true, while
    // "abc" gives false.
    return end != start;
}

}  // namespace

int wssp_find_choice(const std::string& text, const DataSet& choices) {
    if (type_of(choices) != type_array) return -1;
    // The character test alone decides whether text is numeric. "3.0" counts as numeric and can
    // then match a choice "3" through the tolerance, while " 3" or "+3" are only compared as text.
    const bool numeric = !text.empty() && text.find_first_not_of("0123456789-.") == std::string::npos;
    double wanted = 0;
    if (numeric) read_number(text, wanted);
    // Each element is tried by exact text first, then as a number. The first element that passes
    // either test wins, so an earlier element beats a numerically closer later one.
    for (std::size_t i = 0; i < choices->elements.size(); ++i) {
        const std::string& choice = text_of(choices->elements[i]);
        if (choice == text) return static_cast<int>(i);
        double number = 0;
        // The choice is read with strtod too, so a choice "3 apples" reads as 3 and matches a
        // wanted "3".
        if (numeric && read_number(choice, number) && std::fabs(number - wanted) < choice_tolerance)
            return static_cast<int>(i);
    }
    return -1;
}

bool wssp_translate(std::string& text, const DataSet& dictionary) {
    const DataSet* entry = entry_of(dictionary, text);
    // A missing entry leaves text as it was and returns false, so wssp_translate_copy falls back
    // to the untranslated text.
    if (entry == nullptr) return false;
    text = text_of(*entry);
    return true;
}

std::string wssp_translate_copy(const std::string& text, const DataSet& dictionary) {
    std::string copy = text;
    wssp_translate(copy, dictionary);
    return copy;
}

void WSSPPage::render_menu(const wssp_node* menu, std::ostream& out, wssp_context& context) {
    if (menu == nullptr) return;
    const int code = menu->value;
    // Any other directive code writes a marker instead of options.
    if (code != TK_DIR_NUMERICMENU && code != TK_DIR_ENUMMENU && code != TK_DIR_STRINGMENU &&
        code != TK_DIR_BOOLMENU) {
        out << "NOT IMPLEMENTED";
        return;
    }
    // All four children are evaluated whatever the menu kind, and a missing child gives a value of
    // type none.
    const DataSet value = evaluate(child_at(menu, 0), context);
    const DataSet choices = evaluate(child_at(menu, 1), context);
    const DataSet default_value = evaluate(child_at(menu, 2), context);
    const DataSet display = evaluate(child_at(menu, 3), context);

    std::vector<menu_option> options;
    const bool has_default = type_of(default_value) != type_none;
    if (has_default) {
        const std::string text = code == TK_DIR_BOOLMENU ? (truth_of(default_value) ? "YES" : "NO")
                                                         : text_of(default_value);
        // The default option always comes first, with value -1. Its label is the default's text
        // plus " *", looked up whole in the display dictionary, so a dictionary entry needs the "
        // *" to translate it. A boolean default shows YES or NO.
        options.push_back({"-1", wssp_translate_copy(text + " *", display)});
    }
    // first_choice is 1 when a default option leads the list and 0 otherwise; it turns a choice
    // index into an option index.
    const std::size_t first_choice = options.size();
    int match = -1;  // among the choices
    switch (code) {
        case TK_DIR_NUMERICMENU: {
            // Numeric menus take their numbers from the literal children of the choices node, not
            // from the evaluated choices. A choices node that is not a list node yields neither
            // options nor a match.
            const wssp_node* numbers = child_at(menu, 1);
            // A null value counts as 0, so a list containing 0 selects it.
            const int wanted = value.is_null() ? 0 : value->as_int();
            if (numbers != nullptr && numbers->kind == wssp_list) {
                for (std::size_t i = 0; i < numbers->children.size(); ++i) {
                    const int number = numbers->children[i]->value;
                    const std::string text = lar::to_string(number);
                    options.push_back({text, wssp_translate_copy(text, display)});
                    if (number == wanted) match = static_cast<int>(i);
                }
            }
            break;
        }
        case TK_DIR_ENUMMENU:
        case TK_DIR_STRINGMENU:
            if (type_of(choices) == type_array) {
                for (std::size_t i = 0; i < choices->elements.size(); ++i) {
                    const std::string& text = text_of(choices->elements[i]);
                    // Enum menus send back the choice's position and string menus its text; in
                    // both, the label is the translated text.
                    const std::string attribute = code == TK_DIR_ENUMMENU
                                                      ? lar::to_string(static_cast<unsigned long>(i))
                                                      : text;
                    options.push_back({attribute, wssp_translate_copy(text, display)});
                }
                // The value's text is compared with the choice texts, not with the enum positions.
                match = wssp_find_choice(text_of(value), choices);
            }
            break;
        case TK_DIR_BOOLMENU:
            options.push_back({"0", wssp_translate_copy("NO", display)});
            options.push_back({"1", wssp_translate_copy("YES", display)});
            // match is always 0 or 1 here, so with a default present, only an inherited value or
            // -1 can select the default option.
            match = truth_of(value) ? 1 : 0;
            break;
    }

    std::size_t selected;
    if (has_default) {
        // The default option is selected when the value came from a parent dictionary
        // (evaluate_key marks it inherited), equals -1, or matches no choice. Example: with a
        // default and match 2, option 1 + 2 = 3 is selected.
        const bool default_selected = value.inherited || (!value.is_null() && value->as_int() == -1) || match < 0;
        selected = default_selected ? 0 : first_choice + static_cast<std::size_t>(match);
    } else {
        // Without a default, first_choice is 0 and an unmatched value selects the first option.
        selected = match >= 0 ? static_cast<std::size_t>(match) : 0;
    }
    // Values and texts come from page variables and may hold any character: escaped, they
    // can neither leave the attribute nor the option, and the form sends them back intact.
    // Texts that the DISPLAY dictionary supplies are escaped too, since nothing tells a
    // dictionary of the skin's strings from one of data.
    for (std::size_t i = 0; i < options.size(); ++i) {
        out << "<option value=\"" << escape_html(options[i].value) << '"';
        if (i == selected) out << " selected=\"selected\"";
        out << '>' << escape_html(options[i].text) << "</option>";
    }
}

}  // namespace cgp
