// The name the SMTP client gives in HELO: the server's domain name from its main settings.
// Without one, HELO would go out with an empty name, which every primary refuses, and no
// address could be verified: this machine's host name stands in, and the log says once,
// at start-up, what is wrong with the settings.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/mervale.h"
#include "cgp/address/address.h"
#include "cgp/data/data_set.h"
#include "lar/output.h"
#include "lar/text.h"

namespace {

constexpr const char* domain_name_key = "DomainName";
constexpr const char* fallback_name = "localhost";

// What keeps the domain name from being read from the settings file at path.
std::string settings_problem(const char* path) {
    struct stat status {};
    if (stat(path, &status) != 0)
        return errno == ENOENT ? "the file does not exist" : std::generic_category().message(errno);
    if (!S_ISREG(status.st_mode)) return "it is not a regular file";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) return "it cannot be read";
    // Parsed from the text, which writes no syntax-error line of its own.
    const cgp::DataSet settings = cgp::DataSet::from_string(text.str());
    const cgp::data_set* record = settings.get();
    if (record == nullptr || record->type_id != cgp::type_dictionary)
        return "it is not a dictionary in the mail server's data format";
    const auto found = record->entries.find(domain_name_key);
    if (found == record->entries.end()) return "it has no DomainName";
    const cgp::data_set* name = found->second.get();
    if (name == nullptr || name->type_id != cgp::type_string) return "its DomainName is not a string";
    return "its DomainName is empty";
}

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return fallback_name;
    return lar::to_lower(name);
}

}  // namespace

void Mervale::choose_helo_name() {
    helo_name = cgp::domain_name();
    if (!helo_name.empty()) return;
    helo_name = host_name();
    lar::logline() << "No DomainName in " << cgp::main_settings_path << ": "
                   << settings_problem(cgp::main_settings_path) << "; HELO gives this machine's name, "
                   << helo_name;
}
