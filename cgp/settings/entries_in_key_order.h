#pragma once

// A dictionary's entries in byte order of their keys (standard string comparison). The
// table's own order is not the same from one run of the program to the next, so wherever
// entries whose keys conflict (equal once lower-cased, or naming the same user) decide a
// result by which of them comes first, they are walked in this order instead, and the
// result is the same on every run.

#include <vector>

#include "cgp/data/data_set.h"

namespace cgp {

using dictionary_entry = data_entries::value_type;

// The pointers live as long as the dictionary keeps those entries.
std::vector<const dictionary_entry*> entries_in_key_order(const data_set& dictionary);

}  // namespace cgp
