/*
 * Collects pointers to a dictionary's entries and sorts them by key, leaving the dictionary itself
 * untouched.
 */
#include "cgp/settings/entries_in_key_order.h"

#include <algorithm>

namespace cgp {

std::vector<const dictionary_entry*> entries_in_key_order(const data_set& dictionary) {
    std::vector<const dictionary_entry*> entries;
    entries.reserve(dictionary.entries.size());
    for (const dictionary_entry& entry : dictionary.entries) entries.push_back(&entry);
    // Capital letters sort before lower case, so "Bob" comes before "alice".
    std::sort(entries.begin(), entries.end(),
              [](const dictionary_entry* a, const dictionary_entry* b) { return a->first < b->first; });
    return entries;
}

}  // namespace cgp
