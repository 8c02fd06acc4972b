#include "cgp/address/address.h"
#include "cgp/data/data_set.h"
#include "lar/text.h"

namespace cgp {

const char* const main_settings_path = "Settings/Main.settings";

namespace {

// Read once (see domain_name): the kept name and whether the file was read already.
std::string kept_name;
bool name_read = false;

}  // namespace

const std::string& domain_name() {
    if (name_read) return kept_name;
    name_read = true;  // before reading: a failed read is never repeated
    const DataSet settings = DataSet::from_file(main_settings_path);
    const data_set* record = settings.get();
    if (record != nullptr && record->type_id == type_dictionary) {
        const auto found = record->entries.find("DomainName");
        if (found != record->entries.end() && found->second.get() != nullptr) kept_name = found->second->text;
    }
    kept_name = lar::to_lower(kept_name);
    return kept_name;
}

}  // namespace cgp
