#pragma once

// Values of CGP's data format: nothing, a string, an array, a dictionary or a data block.
//
// A cgp::DataSet is a handle on a shared cgp::data_set record. Copies of a handle share the
// record; the last handle to let go deletes it. The ring of handles is guarded by the one
// process-wide lock of thread_safe_ptr<cgp::data_set>, so handles may be copied and dropped
// from any thread. The record's fields are NOT guarded: whoever changes a record shared with
// other threads holds a lock of its own around every access.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "lar/ptr.h"

namespace cgp {

// The type codes of a record's type_id.
enum data_type : int {
    type_none = 0,
    type_string = 1,
    type_array = 2,
    type_dictionary = 3,
    type_data_block = 4,
};

struct data_set;

class DataSet : public thread_safe_ptr<data_set> {
public:
    // Each of these builds a new record owned by this handle alone; its parent is
    // empty_data_set unless one is given. The type is stored unchecked.
    DataSet();  // a new value of type none, as DataSet(type_none)
    explicit DataSet(int type);
    DataSet(int type, const DataSet& parent);
    explicit DataSet(const std::string& text);  // a string
    explicit DataSet(const char* text);         // a string (keeps literals off the bool form)
    explicit DataSet(bool value);               // the string "YES" or "NO"

    // Copies share the record and carry the inherited flag along.
    DataSet(const DataSet& other);
    DataSet& operator=(const DataSet& other);
    ~DataSet() override;

    // Both handles must hold a record.
    bool operator==(const DataSet& other) const;
    bool operator!=(const DataSet& other) const { return !(*this == other); }

    // A new record of the same type (parent empty_data_set) with a copy of the text and of
    // the element and entry handles: one level deep, the element and entry records are
    // shared with this value.
    DataSet clone() const;

    // Reassigns the record's parent; a handle without a record is left alone.
    void set_parent(const DataSet& parent);

    // Looks up a dotted path of keys and element indexes ("a.3.b"). A missing key or index
    // gives a new value of type none; a step below a string, data block or none value throws
    // lar::Exception "Invalid Dataset Type".
    DataSet get_path(const std::string& path) const;

    // The data-format reader. None of these throws: text or files that are empty, missing,
    // unreadable or malformed give a value of type none. The result's parent is the given one
    // (a new value of type none when omitted).
    static DataSet from_string(const std::string& text);
    static DataSet from_string(const std::string& text, const DataSet& parent);
    static DataSet from_file(const std::string& path);
    static DataSet from_file(const std::string& path, const DataSet& parent);

    // The printer: the one-line form, and the multi-line form written to a file. save_file
    // answers true only when the whole text reached the file; a failed save leaves a regular
    // file as it was, since the text goes to a new file that replaces the old one only once
    // it is complete (replace_file in file_replace.h).
    static std::string to_string(const DataSet& value);
    static bool save_file(const DataSet& value, const std::string& path);

    // When set, from_file logs the path of every file it loads. Set only by an embedding
    // program, before it starts threads.
    static bool verbose;

    // Set by lookups that found the value in a parent of the dictionary searched.
    bool inherited = false;

private:
    friend struct data_set;
    friend DataSet make_empty_data_set();
    struct no_record_tag {};
    struct root_tag {};
    explicit DataSet(no_record_tag) {}  // a handle without a record
    explicit DataSet(root_tag);         // the record of empty_data_set
};

// The format's string hash of a key: h = 5h + byte over the bytes up to the first NUL, each
// byte taken as a signed 8-bit value.
struct data_key_hash {
    std::size_t operator()(const std::string& key) const noexcept;
};

// The hash that dictionaries file their keys by: every byte of the key, keyed with a secret
// chosen at random once per process. data_key_hash is not used for that, because keys that
// share its value are easy to make ("aF" and "bA" have the same one, so have all strings
// made of them), and a table of them would take time growing with the square of its size.
// Keys still compare byte for byte. The order of a table's entries means nothing and is not
// the same from one run of the program to the next.
struct data_entry_hash {
    std::size_t operator()(const std::string& key) const noexcept;
};

using data_entries = std::unordered_map<std::string, DataSet, data_entry_hash>;

// The shared record. All fields are public; the type says which one carries the value, and
// everything that reads a record looks only at that field.
struct data_set {
    // A dictionary record starts with this many buckets; other records allocate none until an
    // entry is added, so that a string value does not pay for an empty table.
    static constexpr std::size_t initial_buckets = 193;

    data_set(int type, const DataSet& parent);
    // The record of empty_data_set: its parent is a handle without a record.
    explicit data_set(int type);

    int type_id;
    DataSet parent_set;
    std::string text;
    std::vector<DataSet> elements;
    data_entries entries;

    ~data_set();

    int type() const { return type_id; }
    void set_type_if_none(int type) {
        if (type_id == type_none) type_id = type;
    }
    bool is_none() const { return type_id == type_none; }

    // False for the empty text and a text starting with "-", "0", "N" or "n", whatever the
    // type.
    bool as_bool() const;
    void set_bool(bool value) { text = value ? "YES" : "NO"; }
    int as_int() const;
    float as_float() const;
    // Fixed notation with six decimals, trailing zeros and then a trailing point dropped.
    void set_float(float value);

    DataSet parent() const { return parent_set; }

    // Strings and data blocks compare their bytes, arrays their elements in order, none
    // values are equal; dictionaries (and unknown types) are never equal, not even to
    // themselves.
    bool operator==(const data_set& other) const;
    bool operator!=(const data_set& other) const { return !(*this == other); }

    // Takes a deep copy of source's content into this record when the types agree (false
    // otherwise, nothing changed): a string or data block replaces the text, an array replaces
    // the elements, a dictionary merges entry by entry and keeps entries source lacks.
    bool merge(const DataSet& source);
};

// The process-wide value of type none, built before main: the default parent of records.
extern DataSet empty_data_set;

// The entry of a dictionary under key; null when the value holds no record, is no dictionary
// or has no such key. The pointer lives as long as the dictionary keeps that entry.
const DataSet* entry_of(const DataSet& dictionary, const std::string& key);
// The record of that entry; null also when the entry holds no record.
const data_set* entry_record(const DataSet& dictionary, const std::string& key);

}  // namespace cgp
