#include "cgp/settings/router_table.h"

#include <stdexcept>

#include "cgp/address/address.h"
#include "lar/text.h"

namespace cgp {

namespace {
constexpr std::size_t target_buckets = 193;
}  // namespace

router_entry_list router_address_entries;
router_entry_list router_domain_entries;
std::unordered_map<std::string, std::set<std::string>> router_targets(target_buckets);
file_stamp router_data_stamp;
std::string router_server_domain;

lar::SimpleMutex& router_mutex() {
    static lar::SimpleMutex mutex;
    return mutex;
}

router_pattern* new_router_pattern(const char* text, int is_address) {
    auto pattern = std::make_unique<router_pattern>();
    pattern->prefix = lar::to_lower(text);
    pattern->is_address = is_address != 0;
    // An address without a domain is an address in the default domain, lower-cased like the
    // rest of the pattern and like the addresses matched against it (Router.settings may
    // spell it with capitals). The wildcard is looked for only afterwards, so a lone star in
    // brackets is "*@" plus that domain.
    if (pattern->is_address && pattern->prefix.find('@') == std::string::npos)
        pattern->prefix += "@" + lar::to_lower(default_domain);
    // The first star not escaped by a backslash is the wildcard; an escaped star stays in
    // the text with its backslash, and a second star is an ordinary character of the suffix.
    for (std::size_t i = 0; i < pattern->prefix.size(); ++i) {
        if (pattern->prefix[i] != '*' || (i > 0 && pattern->prefix[i - 1] == '\\')) continue;
        pattern->wildcard = true;
        pattern->suffix = pattern->prefix.substr(i + 1);
        pattern->prefix.resize(i);
        break;
    }
    return pattern.release();
}

router_entry* new_router_entry(router_pattern* left, router_pattern* right) {
    auto entry = std::make_unique<router_entry>();
    entry->left.reset(left);
    entry->right.reset(right != nullptr ? right : new_router_pattern(router_server_domain.c_str(), 0));
    return entry.release();
}

int add_router_entry(router_entry* entry) {
    if (entry == nullptr) return 0;
    std::unique_ptr<router_entry> owned(entry);
    router_entry_list& list = owned->left->is_address ? router_address_entries : router_domain_entries;
    list.push_back(std::move(owned));
    return 0;
}

router_pattern* new_pipe_pattern(const char* text) {
    const std::string whole(text);
    if (whole.size() < 2) throw std::out_of_range("pipe target shorter than two characters");
    const std::string target = whole.substr(1, whole.size() - 2) + "@pipe";
    return new_router_pattern(target.c_str(), 0);
}

void clear_router() {
    router_address_entries.clear();
    router_domain_entries.clear();
    router_targets.clear();
}

bool is_router_target(const address_pair& address) {
    lar::ScopedLock guard(router_mutex());
    for (const auto& entry : router_address_entries) {
        if (entry->left->wildcard || entry->right->wildcard) continue;
        if (split_address(entry->right->prefix) == address) return true;
    }
    return false;
}

}  // namespace cgp
