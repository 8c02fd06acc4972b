#include <ctime>
#include <unordered_map>

#include "cgp/settings/directory_walk.h"
#include "cgp/settings/settings_lookups.h"
#include "cgp/settings/settings_tables.h"
#include "lar/directory.h"
#include "lar/output.h"
#include "lar/text.h"

namespace cgp {

namespace {

using settings_detail::DirectoryWalk;

// How long a directory's count is kept.
constexpr std::time_t count_lifetime = 86400;

struct cached_count {
    std::time_t expiry;
    long count;
};

// Directory -> its count. Guarded by the settings lock.
std::unordered_map<std::string, cached_count>& count_cache() {
    static std::unordered_map<std::string, cached_count> cache(193);
    return cache;
}

bool is_account_entry(const std::string& name) {
    return lar::ends_with(name, ".macnt") || lar::ends_with(name, ".mbox") || lar::ends_with(name, ".mdir");
}

long count_in(DirectoryWalk& walk, const std::string& directory, std::time_t now) {
    auto& cache = count_cache();
    if (const auto kept = cache.find(directory); kept != cache.end()) {
        if (now < kept->second.expiry) return kept->second.count;
        cache.erase(kept);
    }
    // A directory met again through a link, or nested too deep, counts nothing here and is
    // not remembered: counted by its own path it may well hold accounts.
    if (!walk.enter(directory)) return 0;
    long count = 0;
    lar::Directory listing(directory);
    while (listing.next()) {
        const std::string name = listing.name();
        if (is_account_entry(name))
            ++count;
        else if (lar::ends_with(name, ".sub"))
            count += count_in(walk, directory + "/" + name, now);
    }
    walk.leave();
    cache[directory] = cached_count{now + count_lifetime, count};
    return count;
}

// The domains' accounts, plus their groups, forwarders and lists as asked.
long count_domains(long sum, const std::set<std::string>& domains, bool with_groups, bool with_forwarders,
                   bool with_lists) {
    const std::time_t now = std::time(nullptr);
    for (const std::string& domain : domains) {
        // A domain known only as an alias domain has no directory and no accounts of its own.
        if (const auto directory = domain_directory_table.find(domain);
            directory != domain_directory_table.end() && !directory->second.empty())
            sum += count_accounts(directory->second, now);
        if (with_groups)
            if (const auto groups = group_table.find(domain); groups != group_table.end())
                sum += static_cast<long>(groups->second.size());
        if (settings_verbose) lar::logline() << "(" << sum << ") Counted Groups";
        if (with_forwarders)
            if (const auto forwarders = forwarder_table.find(domain); forwarders != forwarder_table.end())
                sum += static_cast<long>(forwarders->second.size());
        if (settings_verbose) lar::logline() << "(" << sum << ") Counted Forwarders";
        if (with_lists)
            if (const auto lists = list_table.find(domain); lists != list_table.end())
                sum += static_cast<long>(lists->second.size());
        if (settings_verbose) lar::logline() << "(" << sum << ") Counted Lists";
    }
    return sum;
}

}  // namespace

long count_accounts(const std::string& directory, std::time_t now) {
    lar::ScopedLock guard(settings_tables_mutex());
    DirectoryWalk walk;
    return count_in(walk, directory, now);
}

long count_all_accounts(bool with_groups, bool with_forwarders, bool with_lists) {
    lar::ScopedLock guard(settings_tables_mutex());
    return count_domains(0, all_domains, with_groups, with_forwarders, with_lists);
}

long count_filtered_accounts(const std::set<std::string>& listed_accounts, const std::set<std::string>& domains,
                             bool with_groups, bool with_forwarders, bool with_lists) {
    lar::ScopedLock guard(settings_tables_mutex());
    const long listed = static_cast<long>(listed_accounts.size());
    if (settings_verbose) lar::logline() << listed << " accounts in the Accounts To Filter list";
    return count_domains(listed, domains, with_groups, with_forwarders, with_lists);
}

}  // namespace cgp
