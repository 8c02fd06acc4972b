// The name the SMTP client gives in HELO: the server's domain name from its main settings.
// Without one, HELO would go out with an empty name, which every primary refuses, and no
// address could be verified: this machine's host name stands in when it is fully
// qualified, else each connection's own address in brackets (RFC 5321, 4.1.3), which
// primaries that require a fully-qualified name accept. The log says once, at start-up,
// what is wrong with the settings, and warns of a DomainName that is not fully qualified.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/mervale.h"
#include "app/smtp_reply.h"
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

// A name with a dot between labels, as primaries that refuse other HELO names require
// (a final dot, the root, does not count).
bool fully_qualified(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    const std::size_t dot = name.find('.', 1);
    return dot != std::string::npos && dot + 1 < name.size();
}

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return fallback_name;
    return lar::to_lower(name);
}

}  // namespace

void Mervale::choose_helo_name() {
    helo_name = cgp::domain_name();
    helo_by_address = false;
    if (!helo_name.empty()) {
        if (!fully_qualified(helo_name))
            lar::logline() << "DomainName " << smtp::harmless(helo_name) << " in " << cgp::main_settings_path
                           << " is not fully qualified: primaries that require a fully-qualified HELO name "
                              "will refuse the checks";
        return;
    }
    helo_name = host_name();
    lar::logline line;
    line << "No DomainName in " << cgp::main_settings_path << ": " << settings_problem(cgp::main_settings_path);
    if (fully_qualified(helo_name)) {
        line << "; HELO gives this machine's name, " << helo_name;
        return;
    }
    // Kept for a connection whose own address cannot be had: HELO never goes out empty.
    helo_by_address = true;
    line << "; HELO gives each connection's own address in brackets, since this machine's name, "
         << smtp::harmless(helo_name) << ", is not fully qualified";
}

std::string Mervale::helo_for(const SmtpSession& session) const {
    if (helo_by_address) {
        const std::string own_address = session.local_address();
        if (!own_address.empty()) return "[" + own_address + "]";
    }
    return helo_name;
}
