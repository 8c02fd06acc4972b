#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <boost/program_options.hpp>

#include "app/mervale.h"

namespace po = boost::program_options;

namespace {

constexpr unsigned option_line_length = 80;

// The longest cache lifetime taken, in hours (over a thousand years). SQLite's date
// arithmetic cannot hold much more, and a longer lifetime would make every cache write
// fail.
constexpr unsigned max_lifetime_hours = 10000000;

// A cache lifetime in hours: read as the parser reads any unsigned value, and refused when
// it is negative or the cache could not store it. Every refusal names the value as the user
// typed it, not as it was read: the reader wraps a negative number around, to a huge value
// or, far enough below zero, to a small one.
struct lifetime_hours {
    unsigned value;
};

// Found by argument-dependent lookup when the parser reads a lifetime_hours option. The
// parser adds the option's name to the error.
void validate(boost::any& store, const std::vector<std::string>& texts, lifetime_hours*, int) {
    po::validators::check_first_occurrence(store);
    const std::string& text = po::validators::get_single_string(texts);
    if (!text.empty() && text.front() == '-') throw po::invalid_option_value(text);
    unsigned hours = 0;
    try {
        hours = boost::lexical_cast<unsigned>(text);
    } catch (const boost::bad_lexical_cast&) {
        throw po::invalid_option_value(text);
    }
    if (hours > max_lifetime_hours) throw po::invalid_option_value(text);
    store = lifetime_hours{hours};
}

// A lifetime option stored in field, whose value before parsing is the default.
auto lifetime_option(std::uint32_t& field) {
    return po::value<lifetime_hours>()
        ->default_value(lifetime_hours{field}, std::to_string(field))
        ->notifier([&field](const lifetime_hours& hours) { field = hours.value; });
}

// The parser passes a word that belongs to no option through as a positional one and the
// variables map drops it; the program takes no such words, so the first one is refused.
void refuse_words(const po::parsed_options& parsed) {
    const std::vector<std::string> words = po::collect_unrecognized(parsed.options, po::include_positional);
    if (!words.empty()) throw po::error("unrecognised argument '" + words.front() + "'");
}

void complain(const char* program, const std::string& message) {
    std::cerr << "\n" << message << "\n\n" << program << " --help for usage information" << std::endl;
}

}  // namespace

bool Mervale::parse_options(int argc, char** argv, const std::string& banner) {
    po::options_description description(banner + "\n\nUsage", option_line_length);
    description.add_options()("help,h", "Help. Shows this screen.")(
        "uncache,u", po::bool_switch(&uncache)->default_value(false),
        "Remove all previously cached addresses from the database")(
        "verbose,v", po::bool_switch(&verbose)->default_value(false),
        "Log the SMTP transactions")("expire,e", lifetime_option(expire_hours),
                                     "Specify the expire delay in hours for positive cached entries.")(
        "nexpire,n", lifetime_option(nexpire_hours),
        "Specify the expire delay in hours for negative cached entries.");
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    try {
        po::variables_map options;
        const po::parsed_options parsed = po::parse_command_line(argc, argv, description);
        refuse_words(parsed);
        po::store(parsed, options);
        po::notify(options);
        if (options.count("help")) {
            std::cout << description << "\n";
            std::cout.flush();
            return false;
        }
        return true;
    } catch (const po::multiple_occurrences& error) {
        // The option's long name, whichever of its forms were given.
        complain(program, "option '" + error.get_option_name() + "' should only be specified once");
    } catch (const po::error& error) {
        complain(program, error.what());
    }
    return false;
}
