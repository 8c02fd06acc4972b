#include "cgp/wssp/wssp_formats.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "cgp/parser/parser_tokens.h"
#include "cgp/wssp/wssp_page.h"
#include "cgp/wssp/wssp_values.h"
#include "lar/conversions.h"
#include "lar/date_time.h"
#include "lar/text.h"

namespace cgp {

using namespace wssp_detail;

namespace {

// A time within this many seconds of now shows as a time of day, further off as a date.
constexpr long short_format_window = 72000;

const char* const default_datetime_picture = "^h:^m:^s ^W ^D-^M-^Y";
const char* const time_picture = "^H:^m:^s";
const char* const date_picture = "^Y/^N/^D";
const char* const week_date_picture = "^W, ^Y/^N/^D";
// Where a page's author may keep named pictures for DATETIME(name): among the page
// variables, under this key.
const char* const date_pictures_key = "DatePictures";

struct name_tables {
    DataSet days{type_array};
    DataSet months{type_array};
    DataSet am_pm{type_array};
};

std::once_flag name_tables_built;
// Built once, never destroyed: renderings may run on threads that outlive static objects.
const name_tables* tables = nullptr;

const name_tables& the_tables() {
    WSSPPage::init_name_tables();
    return *tables;
}

const std::string& element_text(const DataSet& array, std::size_t index) {
    static const std::string nothing;
    if (type_of(array) != type_array || index >= array->elements.size()) return nothing;
    return text_of(array->elements[index]);
}

std::string pad(unsigned int value, std::size_t length) {
    return lar::DateTime::pad_number(static_cast<std::uint16_t>(value), length);
}

std::string format_by(const std::string& text, const std::string& picture, bool local) {
    const name_tables& names = the_tables();
    return WSSPPage::format_date(lar::to_unsigned(text), picture, local, names.days, names.months, names.am_pm);
}

// The picture of DATETIME(argument): a quoted picture, or the named one from the page's
// DatePictures dictionary (looked up in the rendering's locals first, as the language
// defines, where nothing ever stores it); the default picture otherwise.
std::string datetime_picture(const wssp_node& format, wssp_context& context) {
    const wssp_node* argument = format.children.empty() ? nullptr : format.children.front().get();
    if (argument != nullptr && argument->kind == wssp_text) return argument->text;
    if (argument != nullptr && argument->kind == wssp_variable) {
        const DataSet* pictures = entry_of(context.locals, date_pictures_key);
        if (pictures == nullptr || type_of(*pictures) != type_dictionary)
            pictures = entry_of(context.variables, date_pictures_key);
        if (pictures != nullptr) {
            if (const DataSet* picture = entry_of(*pictures, argument->text)) return text_of(*picture);
        }
    }
    return default_datetime_picture;
}

std::string short_picture(const std::string& text) {
    const long t = static_cast<long>(lar::to_unsigned(text));
    const long now = static_cast<long>(lar::DateTime::now(false).to_time_t());
    return std::labs(t - now) < short_format_window ? time_picture : date_picture;
}

// The loop index of INDEX and INDEX1, named by the output's value; empty outside the loop.
std::string loop_index_text(const wssp_node* value_node, wssp_context& context, unsigned int add) {
    if (value_node == nullptr) return std::string();
    const DataSet* index = entry_of(context.locals, value_node->text + loop_index_suffix);
    if (index == nullptr) return std::string();
    return lar::to_string(static_cast<unsigned long>(lar::to_unsigned(text_of(*index)) + add));
}

}  // namespace

namespace wssp_detail {

std::string escape_html(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            // Nor may a text leave an attribute in single quotes (&apos; is not HTML 4).
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A JavaScript string literal's content, in single or double quotes: besides the quotes,
// the backslash and the line feed, a carriage return would end the literal and a "<" could
// close the surrounding script element, so both are escaped too.
std::string escape_javascript(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '<':
                out += "\\x3C";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Every byte but the unreserved ones of URLs (letters, digits, "-", ".", "_", "~") as %XX.
std::string escape_url(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

void apply_format(const wssp_node& format, DataSet& value, const wssp_node* value_node, wssp_context& context) {
    std::string& text = value->text;
    switch (format.value) {
        case TK_FMT_HTML:
        // The HTML variants whose own transformation is not done still escape as HTML does:
        // the page relies on it where it puts the text.
        case TK_FMT_HTMLUTF8:
        case TK_FMT_HTMLTRUNCATED_ARG:
        case TK_FMT_HTMLSUBST_ARG:
        case TK_FMT_HTMLSUBSTMAILBOX_ARG:
        case TK_FMT_HTMLSUBSTROUNDSIZE_ARG:
            text = escape_html(text);
            break;
        case TK_FMT_URL:
            text = escape_url(text);
            break;
        case TK_FMT_JAVASCRIPT:
            text = escape_javascript(text);
            break;
        case TK_FMT_DATETIMESHORT:
            text = format_by(text, short_picture(text), false);
            break;
        case TK_FMT_LOCALDATETIMESHORT:
            text = format_by(text, short_picture(text), true);
            break;
        case TK_FMT_DATETIME:
            text = format_by(text, datetime_picture(format, context), false);
            break;
        case TK_FMT_LOCALDATETIME:
            text = format_by(text, datetime_picture(format, context), true);
            break;
        case TK_FMT_DATE:
            text = format_by(text, date_picture, false);
            break;
        case TK_FMT_LOCALDATE:
            text = format_by(text, date_picture, true);
            break;
        case TK_FMT_DATEWEEK:
            text = format_by(text, week_date_picture, false);
            break;
        case TK_FMT_INDEX1:
            text = loop_index_text(value_node, context, 1);
            break;
        case TK_FMT_INDEX:
            text = loop_index_text(value_node, context, 0);
            break;
        default:
            // MAILBOXRAWNAME, MAILBOXNAME, MAILBOXLASTNAME, URLMAILBOXPARENT, SIZE, ROUNDSIZE
            // and TIME leave the text as it is.
            break;
    }
}

}  // namespace wssp_detail

void WSSPPage::init_name_tables() {
    std::call_once(name_tables_built, [] {
        auto* built = new name_tables;
        for (std::uint8_t day = 0; day < 7; ++day) built->days->elements.emplace_back(lar::DateTime::day_name(day));
        for (std::uint8_t month = 0; month < 12; ++month)
            built->months->elements.emplace_back(lar::DateTime::month_name(month));
        built->am_pm->elements.emplace_back("AM");
        built->am_pm->elements.emplace_back("PM");
        tables = built;
    });
}

std::string WSSPPage::format_date(unsigned int time, const std::string& picture, bool local,
                                  const DataSet& day_names, const DataSet& month_names, const DataSet& am_pm) {
    init_name_tables();
    lar::DateTime when{static_cast<std::time_t>(time)};
    if (local) when.set_offset(lar::DateTime::local_offset());
    const unsigned int hour = static_cast<unsigned int>(when.hour());
    const unsigned int hour12 = hour % 12 == 0 ? 12 : hour % 12;
    std::string text = picture;
    auto replace = [&text](const char* code, const std::string& by) {
        if (text.find(code) != std::string::npos) lar::replace_all(text, code, by);
    };
    replace("^D", pad(static_cast<unsigned int>(when.day()), 2));
    replace("^d", lar::to_string(when.day()));
    replace("^M", element_text(month_names, static_cast<std::size_t>(when.month())));
    replace("^N", pad(static_cast<unsigned int>(when.month() + 1), 2));
    replace("^n", lar::to_string(when.month() + 1));
    replace("^Y", pad(when.year() % 100u, 2));
    replace("^y", pad(when.year(), 4));
    replace("^s", pad(static_cast<unsigned int>(when.second()), 2));
    replace("^m", pad(static_cast<unsigned int>(when.minute()), 2));
    replace("^H", pad(hour, 2));
    replace("^h", lar::to_string(static_cast<int>(hour12)));
    replace("^t", element_text(am_pm, hour < 12 ? 0 : 1));
    replace("^W", element_text(day_names, static_cast<std::size_t>(when.weekday())));
    return text;
}

}  // namespace cgp
