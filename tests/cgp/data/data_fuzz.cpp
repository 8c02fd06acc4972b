// Fuzz target: any text loads without a crash, a leak or a hang, and whatever value it loads
// as prints back to a text that loads again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cgp/data/data_set.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const cgp::DataSet value = cgp::DataSet::from_string(text);
    const std::string printed = cgp::DataSet::to_string(value);
    if (!printed.empty() && cgp::DataSet::from_string(printed)->is_none()) std::abort();
    return 0;
}
