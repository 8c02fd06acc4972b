#include <iostream>

#include <boost/program_options.hpp>

#include "app/mervale.h"

namespace po = boost::program_options;

namespace {

constexpr unsigned option_line_length = 80;

// The longest cache lifetime taken, in hours (over a thousand years). SQLite's date
// arithmetic cannot hold much more, and a longer lifetime would make every cache write
// fail. A negative number on the command line wraps around to far more than this.
constexpr unsigned max_lifetime_hours = 10000000;

// Refuses a lifetime that the cache could not store, as a bad value of its option.
auto lifetime_check(const char* option) {
    return [option](unsigned hours) {
        if (hours <= max_lifetime_hours) return;
        po::invalid_option_value refused(std::to_string(hours));
        refused.set_option_name(option);
        throw refused;
    };
}

void complain(const char* program, const std::string& message) {
    std::cerr << "\n" << message << "\n\n" << program << " --help for usage information" << std::endl;
}

}  // namespace

bool Mervale::parse_options(int argc, char** argv, const std::string& banner) {
    po::options_description description(banner + "\n\nUsage", option_line_length);
    description.add_options()
        ("help,h", "Help. Shows this screen.")
        ("uncache,u", po::bool_switch(&uncache)->default_value(false),
         "Remove all previously cached addresses from the database")
        ("verbose,v", po::bool_switch(&verbose)->default_value(false), "Log the SMTP transactions")
        ("expire,e", po::value<unsigned int>(&expire_hours)->default_value(168)->notifier(lifetime_check("expire")),
         "Specify the expire delay in hours for positive cached entries.")
        ("nexpire,n", po::value<unsigned int>(&nexpire_hours)->default_value(24)->notifier(lifetime_check("nexpire")),
         "Specify the expire delay in hours for negative cached entries.");
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    try {
        po::variables_map options;
        po::store(po::parse_command_line(argc, argv, description), options);
        po::notify(options);
        if (options.count("help")) {
            std::cout << description << "\n";
            std::cout.flush();
            return false;
        }
        return true;
    } catch (const po::multiple_occurrences&) {
        complain(program, "option should only be specified once");
    } catch (const po::error& error) {
        complain(program, error.what());
    }
    return false;
}
