/*
 * Finds an account's storage, and a mailbox inside it, under a domain's directory. find_account_in
 * tries the account name with each ending and then searches the "*.sub" subdirectories
 * recursively. A DirectoryWalk shared by the whole search refuses directories met again or nested
 * too deep. mailbox_path looks up the domain's directory under the settings lock and finds the
 * account. It then follows the encoded mailbox name part by part through ".folder" directories to
 * a ".mdir" directory or ".mbox" file.
 */
#include <sstream>
#include <vector>

#include "cgp/settings/directory_walk.h"
#include "cgp/settings/settings_lookups.h"
#include "cgp/settings/settings_tables.h"
#include "lar/directory.h"
#include "lar/files.h"
#include "lar/output.h"
#include "lar/text.h"
#include "lar/utf7.h"

namespace cgp {

namespace {

using settings_detail::DirectoryWalk;
using settings_detail::is_safe_name;

// Tried in this order, so a ".mbox" is preferred over a ".mdir" or ".macnt" of the same name.
constexpr const char* account_endings[] = {".mbox", ".mdir", ".macnt"};
constexpr const char* single_file_ending = ".mbox";
constexpr const char* inbox_name = "INBOX";

// An account is a directory, except a single-mailbox account, which may also be a ".mbox"
// file.
bool is_account_path(const std::string& path) {
    return lar::is_directory(path) || (lar::ends_with(path, single_file_ending) && lar::file_exists(path));
}

bool find_account_in(DirectoryWalk& walk, const std::string& directory, const std::string& account,
                     std::string& path) {
    if (settings_verbose) lar::logline() << "Searching for account " << account << "path in " << directory;
    if (!lar::is_directory(directory)) {
        if (settings_verbose) lar::logline() << "Account path not found";
        return false;
    }
    // An unsafe name searches nothing. Each successful enter is matched by one leave on every way
    // out.
    if (is_safe_name(account) && walk.enter(directory)) {
        for (const char* ending : account_endings) {
            path = directory + "/" + account + ending;
            if (is_account_path(path)) {
                if (settings_verbose) lar::logline() << "Account " << account << " path found at " << path;
                walk.leave();
                return true;
            }
        }
        lar::Directory listing(directory, "*.sub");
        while (listing.next()) {
            if (find_account_in(walk, directory + "/" + listing.name(), account, path)) {
                walk.leave();
                return true;
            }
        }
        walk.leave();
    }
    if (settings_verbose) lar::logline() << "Account path Not found";
    // path still holds the last candidate tried, so it is emptied on failure.
    path.clear();
    return false;
}

std::string not_found() {
    if (settings_verbose) lar::logline() << "Mailbox path not found";
    return std::string();
}

std::string found(const std::string& path) {
    if (settings_verbose) lar::logline() << "Mailbox path found: " << path;
    return path;
}

std::vector<std::string> mailbox_parts(const std::string& mailbox) {
    std::vector<std::string> parts;
    // Empty parts are dropped, so doubled, leading or trailing slashes add no levels.
    std::istringstream encoded(lar::utf7_encode(mailbox, true));
    std::string part;
    while (std::getline(encoded, part, '/'))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

}  // namespace

// Takes no lock itself; each search starts with a fresh walk.
bool find_account_path(const std::string& directory, const std::string& account, std::string& path) {
    DirectoryWalk walk;
    return find_account_in(walk, directory, account, path);
}

std::string mailbox_path(const address_pair& address, const std::string& mailbox) {
    lar::ScopedLock guard(settings_tables_mutex());
    if (settings_verbose) lar::logline() << "Searching for real mailbox path of " << mailbox << EMail(address);
    const auto domain = domain_directory_table.find(address.second);
    if (domain == domain_directory_table.end() || domain->second.empty()) {
        if (settings_verbose) lar::logline() << "Domain not found: " << address.second;
        return std::string();
    }
    const std::string& user = address.first;
    if (!is_safe_name(user)) return not_found();
    const std::string& top = domain->second;
    const bool inbox = mailbox.empty() || mailbox == inbox_name;
    // The usual layout, a ".macnt" directory right under the domain, is checked before any search.
    std::string path = top + "/" + user + ".macnt";
    if (!lar::is_directory(path)) {
        // For the inbox, an account of any ending right under the domain is returned as it stands.
        if (inbox) {
            for (const char* ending : account_endings) {
                const std::string candidate = top + "/" + user + ending;
                if (is_account_path(candidate)) return candidate;
            }
        }
        // A named mailbox other than INBOX needs a ".macnt" account; any other ending gives not
        // found.
        if (!find_account_path(top, user, path) || !is_account_path(path) ||
            (!inbox && !lar::ends_with(path, ".macnt")))
            return not_found();
    }
    if (mailbox.empty()) return path;
    // The inbox of a single-mailbox account is the account itself. In a ".macnt" account, INBOX is
    // looked up as a folder.
    if (mailbox == inbox_name && path.find(".macnt") == std::string::npos) return path;

    const std::vector<std::string> parts = mailbox_parts(mailbox);
    // A name made only of slashes yields no parts and answers with the account path.
    if (parts.empty()) return found(path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (path.empty() || path.back() != '/') path += '/';
        path += parts[i];
        // Every part but the last must be a ".folder" directory. For example, "a/b" needs
        // ".../a.folder" and then "b.mdir" or "b.mbox" inside it.
        if (i + 1 < parts.size()) {
            path += ".folder";
            if (!lar::is_directory(path)) return not_found();
            continue;
        }
        // A ".mdir" directory wins over a ".mbox" file of the same name.
        if (lar::is_directory(path + ".mdir")) return found(path + ".mdir");
        if (lar::file_exists(path + ".mbox")) return found(path + ".mbox");
    }
    return not_found();
}

}  // namespace cgp
