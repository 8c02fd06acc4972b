// Loads a large generated settings file and reports the loader's throughput (MB/s) and the
// heap bytes each loaded value costs; then the cost of a plain string value on its own.
//
//     data_bench [accounts]     (default 40000)

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cgp/data_set.h"
#include "lar/files.h"

using cgp::DataSet;

namespace {

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// Values in the tree, the root included.
std::size_t count_values(const DataSet& value) {
    std::size_t count = 1;
    for (const DataSet& element : value->elements) count += count_values(element);
    for (const auto& entry : value->entries) count += count_values(entry.second);
    return count;
}

// A settings dictionary shaped like an account table: per account a few plain strings, a
// quoted string with escapes, an array and a small data block.
DataSet make_settings(int accounts) {
    DataSet root(cgp::type_dictionary);
    for (int i = 0; i < accounts; ++i) {
        DataSet account(cgp::type_dictionary);
        const std::string n = std::to_string(i);
        account->entries["RealName"] = DataSet("User number " + n + "\nsecond line");
        account->entries["Password"] = DataSet("pw" + n);
        account->entries["MaxAccountSize"] = DataSet("100M");
        account->entries["UseAppPassword"] = DataSet(true);
        DataSet aliases(cgp::type_array);
        for (int a = 0; a < 3; ++a) aliases->elements.push_back(DataSet("alias" + n + "_" + std::to_string(a)));
        account->entries["Aliases"] = aliases;
        DataSet key(cgp::type_data_block);
        key->text = "key-" + n + "-bytes";
        account->entries["Key"] = key;
        root->entries["user" + n] = account;
    }
    return root;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int accounts = argc > 1 ? std::atoi(argv[1]) : 40000;
    char dir_pattern[] = "/tmp/data_bench.XXXXXX";
    if (mkdtemp(dir_pattern) == nullptr) return 1;
    const std::string path = std::string(dir_pattern) + "/Accounts.settings";

    auto start = std::chrono::steady_clock::now();
    if (!DataSet::save_file(make_settings(accounts), path)) return 1;
    const double save_seconds = seconds_since(start);
    const double megabytes = lar::file_size(path) / 1e6;

    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        start = std::chrono::steady_clock::now();
        DataSet loaded = DataSet::from_file(path);
        best = std::min(best, seconds_since(start));
        if (loaded->type() != cgp::type_dictionary) return 1;
    }

    const std::size_t heap_before = heap_in_use();
    DataSet loaded = DataSet::from_file(path);
    const std::size_t heap_after = heap_in_use();
    const std::size_t values = count_values(loaded);

    const int strings = 100000;
    const std::size_t strings_before = heap_in_use();
    std::vector<DataSet> held;
    held.reserve(strings);
    const std::size_t vector_bytes = heap_in_use() - strings_before;
    for (int i = 0; i < strings; ++i) held.emplace_back(std::string("short"));
    const std::size_t strings_after = heap_in_use();

    std::printf("settings file: %.2f MB, %zu values (%d accounts), written in %.2f s\n", megabytes, values, accounts,
                save_seconds);
    std::printf("parse and build: %.3f s, %.1f MB/s, %.0f values/s\n", best, megabytes / best, values / best);
    std::printf("heap per loaded value: %.0f bytes (value table, records and keys)\n",
                static_cast<double>(heap_after - heap_before) / values);
    std::printf("heap per short string value: %.0f bytes (record; handle %zu bytes on top where held)\n",
                static_cast<double>(strings_after - strings_before - vector_bytes) / strings, sizeof(DataSet));
    std::printf("sizeof record %zu, sizeof handle %zu\n", sizeof(cgp::data_set), sizeof(DataSet));
    std::remove(path.c_str());
    std::remove(dir_pattern);
    return 0;
}
