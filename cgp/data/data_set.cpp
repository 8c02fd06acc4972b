/*
 * Implements the records behind DataSet handles: construction, conversions of a record's text,
 * comparison, deep merging, cloning, parent links, dotted-path lookup and the two key hashes.
 * Handles share one data_set record through thread_safe_ptr. A handle built from a type gets a
 * fresh record whose parent defaults to the process-wide empty_data_set. Dictionary tables file
 * keys by data_entry_hash, whose siphash key is drawn once per process.
 */
#include "cgp/data/data_set.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iomanip>
#include <random>
#include <sstream>
#include <utility>

#include "cgp/data/siphash.h"
#include "lar/conversions.h"
#include "lar/exception.h"

namespace cgp {

// Uses the root form because DataSet(type) would give this record empty_data_set as its parent,
// the very value being built. Its parent is a handle without a record instead.
DataSet make_empty_data_set() { return DataSet(DataSet::root_tag{}); }

// Built during static initialisation; records built before it (by other units' statics)
// get a parent without a record.
DataSet empty_data_set = make_empty_data_set();

bool DataSet::verbose = false;

std::size_t data_key_hash::operator()(const std::string& key) const noexcept {
    std::uint64_t h = 0;
    for (char byte : key) {
        if (byte == '\0') break;
        // Each byte is sign-extended before the unsigned add, so a byte 0xFF adds 2^64-1, that is,
        // subtracts one. Example: ab gives 5*97+98 = 583.
        h = 5 * h + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(byte)));
    }
    return static_cast<std::size_t>(h);
}

namespace {

siphash_key random_key() {
    try {
        std::random_device source;
        // Two 32-bit draws make one 64-bit word, with the first shifted into the high half.
        // std::random_device may throw when the platform has no source, which the catch handles.
        const auto word = [&source] { return (std::uint64_t{source()} << 32) ^ source(); };
        return {word(), word()};
    } catch (const std::exception&) {
        // Without a source of randomness the clock still keeps the key from being known ahead.
        const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        return {now, now ^ static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
    }
}

}  // namespace

std::size_t data_entry_hash::operator()(const std::string& key) const noexcept {
    // A function-local static: the key is drawn once, on first use, even when threads race to the
    // first call, and is then kept for the process.
    static const siphash_key process_key = random_key();
    return static_cast<std::size_t>(siphash24(process_key, key.data(), key.size()));
}

// ---- records ----

data_set::data_set(int type, const DataSet& parent) : type_id(type), parent_set(parent) {
    if (type == type_dictionary) entries.rehash(initial_buckets);
}

data_set::data_set(int type) : type_id(type), parent_set(DataSet::no_record_tag{}) {}

// Members go in reverse order of declaration: entries, elements, text, then the parent.
data_set::~data_set() = default;

bool data_set::as_bool() const {
    // Only the first byte is looked at. YES and 1 give true, while NO, no, 0.5, -1 and the empty
    // text give false.
    if (text.empty()) return false;
    switch (text[0]) {
        case '-':
        case '0':
        case 'N':
        case 'n':
            return false;
        default:
            return true;
    }
}

int data_set::as_int() const { return lar::to_int(text); }

float data_set::as_float() const { return static_cast<float>(std::atof(text.c_str())); }

void data_set::set_float(float value) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(6) << value;
    std::string result = out.str();
    while (!result.empty() && result.back() == '0') result.pop_back();
    if (!result.empty() && result.back() == '.') result.pop_back();
    text = result;
}

bool data_set::operator==(const data_set& other) const {
    if (type_id != other.type_id) return false;
    switch (type_id) {
        case type_none:
            return true;
        case type_string:
        case type_data_block:
            return text == other.text;
        case type_array:
            if (elements.size() != other.elements.size()) return false;
            for (std::size_t i = 0; i < elements.size(); ++i)
                if (*elements[i] != *other.elements[i]) return false;
            return true;
        default:
            return false;
    }
}

bool data_set::merge(const DataSet& source) {
    if (source.is_null()) return false;
    const data_set& from = *source;
    if (from.type_id != type_id) return false;
    switch (type_id) {
        case type_string:
        case type_data_block:
            text = from.text;
            return true;
        case type_array: {
            // The copy is complete before the old elements go, so that a source that is this
            // record, or that reaches it, is read as it was.
            std::vector<DataSet> copy;
            copy.reserve(from.elements.size());
            for (const DataSet& element : from.elements) {
                // Each element becomes a new record of its type filled by a recursive merge, so
                // the copy shares no record with the source at any depth. The new records take
                // empty_data_set as parent.
                DataSet fresh(element->type_id);
                fresh->merge(element);
                copy.push_back(fresh);
            }
            elements.swap(copy);
            return true;
        }
        case type_dictionary: {
            // A snapshot of the source's entries, for the same reason: merging may change
            // records the source's table reaches, or this very table.
            std::vector<std::pair<std::string, DataSet>> snapshot(from.entries.begin(), from.entries.end());
            for (const auto& [key, value] : snapshot) {
                auto found = entries.find(key);
                if (found != entries.end()) {
                    // When the types differ, this merge returns false and leaves the existing
                    // entry as it was. The result is not checked, so the dictionary merge still
                    // answers true.
                    found->second->merge(value);
                } else {
                    DataSet fresh(value->type_id);
                    fresh->merge(value);
                    entries.emplace(key, fresh);
                }
            }
            return true;
        }
        default:
            return true;
    }
}

// ---- handles ----

DataSet::DataSet() : DataSet(type_none) {}

DataSet::DataSet(root_tag) : thread_safe_ptr<data_set>(new data_set(type_none)) {}

DataSet::DataSet(int type) : thread_safe_ptr<data_set>(new data_set(type, empty_data_set)) {}

DataSet::DataSet(int type, const DataSet& parent) : thread_safe_ptr<data_set>(new data_set(type, parent)) {}

DataSet::DataSet(const std::string& text) : DataSet(type_string) { get()->text = text; }

DataSet::DataSet(const char* text) : DataSet(std::string(text)) {}

DataSet::DataSet(bool value) : DataSet(type_string) { get()->set_bool(value); }

DataSet::DataSet(const DataSet& other) : thread_safe_ptr<data_set>(other), inherited(other.inherited) {}

DataSet& DataSet::operator=(const DataSet& other) {
    thread_safe_ptr<data_set>::operator=(other);
    inherited = other.inherited;
    return *this;
}

DataSet::~DataSet() = default;

bool DataSet::operator==(const DataSet& other) const { return *get() == *other.get(); }

DataSet DataSet::clone() const {
    const data_set& source = *get();
    DataSet copy(source.type_id);
    copy->text = source.text;
    copy->elements = source.elements;
    // The new dictionary record already holds its initial buckets, and clear keeps them. insert
    // then adds the source's entry handles, which share their records.
    copy->entries.clear();
    copy->entries.insert(source.entries.begin(), source.entries.end());
    return copy;
}

void DataSet::set_parent(const DataSet& parent) {
    data_set* record;
    {
        // Only the read of the record pointer is done under the handle lock. A handle made without
        // a record gives null here and is left alone.
        lar::ScopedLock guard(&get_mutex());
        record = get();
    }
    if (record != nullptr) record->parent_set = parent;
}

DataSet DataSet::get_path(const std::string& path) const {
    const std::size_t dot = path.find('.');
    const std::string head = path.substr(0, dot);
    const std::string rest = dot == std::string::npos ? std::string() : path.substr(dot + 1);

    const data_set& here = *get();
    DataSet found(type_none);
    if (here.type_id == type_array) {
        const unsigned index = lar::to_unsigned(head);
        if (index < here.elements.size()) found = here.elements[index];
    } else if (here.type_id == type_dictionary) {
        auto entry = here.entries.find(head);
        if (entry != here.entries.end()) found = entry->second;
    } else {
        throw lar::Exception("Invalid Dataset Type", 0);
    }
    // Stops at a none result, because stepping further below a none value would throw. A missing
    // key or index at any step therefore answers a none value.
    if (rest.empty() || found->is_none()) return found;
    return found.get_path(rest);
}

const DataSet* entry_of(const DataSet& dictionary, const std::string& key) {
    const data_set* record = dictionary.get();
    if (record == nullptr || record->type_id != type_dictionary) return nullptr;
    const auto found = record->entries.find(key);
    return found == record->entries.end() ? nullptr : &found->second;
}

const data_set* entry_record(const DataSet& dictionary, const std::string& key) {
    const DataSet* entry = entry_of(dictionary, key);
    return entry == nullptr ? nullptr : entry->get();
}

}  // namespace cgp
