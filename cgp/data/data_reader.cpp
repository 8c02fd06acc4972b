// Loading data-format text and files into values.

#include "cgp/data/data_builders.h"
#include "cgp/data/data_set.h"
#include "cgp/parser/parser.h"
#include "lar/files.h"
#include "lar/output.h"

namespace cgp {

namespace {

// Runs one parse into an empty value table and takes its result: the last value built,
// unwrapped when it is a list of one (every text is read as a list of values, and the list
// around the first value is built right after that value).
template <class Parse>
DataSet load(Parse parse) {
    DataSet result(type_none);
    lar::ScopedLock guard(&parse_values_mutex());
    std::vector<DataSet>& values = parse_values();
    values.clear();
    if (parse() && !values.empty()) {
        result = values.back();
        if (result->type_id == type_array && result->elements.size() == 1) {
            DataSet only = result->elements[0];
            result = only;
        }
    }
    // Emptied and its room given back: one large load must not keep its table's size.
    std::vector<DataSet>().swap(values);
    return result;
}

}  // namespace

DataSet DataSet::from_string(const std::string& text) { return from_string(text, DataSet(type_none)); }

DataSet DataSet::from_string(const std::string& text, const DataSet& parent) {
    DataSet result(type_none);
    if (!text.empty()) result = load([&text] { return cgparser_parse_string(text, cgparser_mode_data); });
    result.set_parent(parent);
    return result;
}

DataSet DataSet::from_file(const std::string& path) { return from_file(path, DataSet(type_none)); }

DataSet DataSet::from_file(const std::string& path, const DataSet& parent) {
    if (verbose) lar::logline("Dataset") << "Loading from file " << path;
    DataSet result(type_none);
    if (lar::file_exists(path)) result = load([&path] { return cgparser_parse_file(path, cgparser_mode_data); });
    result.set_parent(parent);
    return result;
}

}  // namespace cgp
