// Loads a large generated settings file and reports the loader's throughput (MB/s) and the
// heap bytes each loaded value costs; then the cost of a plain string value on its own.
// Then the parser's throughput on files that are one long token each, in every mode, beside
// the settings file's (short tokens): each must reach at least half of it. Last, a dictionary
// of 20,000 keys that all share the format's string hash, loaded from a text and printed,
// beside one of 20,000 ordinary keys: it must take at most twice the processor time. A
// figure that misses its mark ends the program with status 2.
//
//     data_bench [accounts] [scale]     (defaults 40000 and 1)
//
// At scale 1 the long tokens are a 16 MB data block, a 16 MB quoted string full of escapes,
// a 16 MB router word and a 10 MB one-line page; other scales multiply these sizes.

#include <malloc.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cgp/data/data_set.h"
#include "cgp/parser/parser.h"
#include "cgp/settings/router_load.h"
#include "cgp/settings/router_table.h"
#include "cgp/wssp/wssp_page.h"
#include "lar/base64.h"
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

// The shortest of three runs of load, in seconds; false when a run fails.
bool best_of_three(const std::function<bool()>& load, double& best) {
    best = 1e9;
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        if (!load()) return false;
        best = std::min(best, seconds_since(start));
    }
    return true;
}

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The least processor time of three runs of load, in seconds: unlike the wall clock it leaves
// out what other work on the machine takes; false when a run fails.
bool least_cpu_of_three(const std::function<bool()>& load, double& least) {
    least = 1e9;
    for (int round = 0; round < 3; ++round) {
        const double start = thread_cpu_seconds();
        if (!load()) return false;
        least = std::min(least, thread_cpu_seconds() - start);
    }
    return true;
}

// piece repeated up to size bytes (whole pieces only).
std::string repeated(const std::string& piece, std::size_t size) {
    std::string text;
    text.reserve(size + piece.size());
    while (text.size() + piece.size() <= size) text += piece;
    return text;
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// One file that is a single long token, and how to load it.
struct LongToken {
    const char* name;
    std::size_t megabytes;  // at scale 1
    std::function<std::string(std::size_t size)> make;
    std::function<bool(const std::string& path)> load;
};

bool load_data(const std::string& path, cgp::data_type type) { return DataSet::from_file(path)->type() == type; }

bool load_router_file(const std::string& path) {
    lar::ScopedLock guard(&cgp::router_mutex());
    const bool parsed = cgparser_parse_file(path, cgparser_mode_router) && cgp::router_domain_entries.size() == 1;
    cgp::clear_router();
    return parsed;
}

bool load_page(const std::string& path) { return cgp::WSSPPage::load(path) != nullptr; }

const LongToken long_tokens[] = {
    {"data block", 16,
     [](std::size_t size) { return "[" + lar::base64_encode(std::string(size / 4 * 3, '\xA5')) + "]"; },
     [](const std::string& path) { return load_data(path, cgp::type_data_block); }},
    {"quoted string of escapes", 16,
     [](std::size_t size) { return "\"" + repeated("line\\e\\tcol \\\"q\\\" a\\\\b\\0 ", size) + "\""; },
     [](const std::string& path) { return load_data(path, cgp::type_string); }},
    {"router word", 16, [](std::size_t size) { return repeated("sub-0.Host_1@", size) + " = target.example\n"; },
     load_router_file},
    {"one-line page", 10, [](std::size_t size) { return repeated("Some page text; ", size); }, load_page},
};

// The one-line text of a dictionary of count keys, each key made of blocks of two bytes, one
// or other, chosen by the bits of its number, and each value v. The keys are written in the
// order the printer sorts them, so the text prints back as it was.
std::string dictionary_of_blocks(int count, const std::string& one, const std::string& other) {
    int bits = 0;
    while ((1 << bits) < count) ++bits;
    std::string text = "{";
    for (int n = 0; n < count; ++n) {
        for (int bit = bits - 1; bit >= 0; --bit) text += (n >> bit) & 1 ? other : one;
        text += " = v;";
    }
    return text + "}";
}

bool loads_and_prints_back(const std::string& text) {
    return DataSet::to_string(DataSet::from_string(text)) == text;
}

constexpr int colliding_keys = 20000;
// 5 x "a" + "F" and 5 x "b" + "A" are both 555, so the format's string hash gives every key
// made of these blocks one value.
constexpr const char* colliding_blocks[] = {"aF", "bA"};
constexpr const char* ordinary_blocks[] = {"aF", "bB"};

}  // namespace

int main(int argc, char** argv) {
    const int accounts = argc > 1 ? std::atoi(argv[1]) : 40000;
    const double scale = argc > 2 ? std::atof(argv[2]) : 1.0;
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

    std::printf("settings file: %.2f MB, %zu values (%d accounts), written in %.2f s\n", megabytes, values,
                accounts, save_seconds);
    std::printf("parse and build: %.3f s, %.1f MB/s, %.0f values/s\n", best, megabytes / best, values / best);
    std::printf("heap per loaded value: %.0f bytes (value table, records and keys)\n",
                static_cast<double>(heap_after - heap_before) / values);
    std::printf("heap per short string value: %.0f bytes (record; handle %zu bytes on top where held)\n",
                static_cast<double>(strings_after - strings_before - vector_bytes) / strings, sizeof(DataSet));
    std::printf("sizeof record %zu, sizeof handle %zu\n", sizeof(cgp::data_set), sizeof(DataSet));
    std::remove(path.c_str());

    const double short_rate = megabytes / best;
    std::printf("long tokens, each to reach half the settings file's %.1f MB/s (%.1f MB/s):\n", short_rate,
                short_rate / 2);
    bool all_fast = true;
    const std::string token_path = std::string(dir_pattern) + "/long_token";
    for (const LongToken& token : long_tokens) {
        const std::size_t size = static_cast<std::size_t>(token.megabytes * scale * 1e6);
        if (!write_file(token_path, token.make(size))) return 1;
        const double token_megabytes = lar::file_size(token_path) / 1e6;
        double seconds = 0;
        if (!best_of_three([&] { return token.load(token_path); }, seconds)) {
            std::printf("  %-26s does not load\n", token.name);
            return 1;
        }
        const double rate = token_megabytes / seconds;
        const bool fast = rate >= short_rate / 2;
        all_fast = all_fast && fast;
        std::printf("  %-26s %6.2f MB  %7.3f s  %6.1f MB/s  %s\n", token.name, token_megabytes, seconds, rate,
                    fast ? "ok" : "too slow");
    }
    std::remove(token_path.c_str());
    std::remove(dir_pattern);

    const std::string ordinary = dictionary_of_blocks(colliding_keys, ordinary_blocks[0], ordinary_blocks[1]);
    const std::string colliding = dictionary_of_blocks(colliding_keys, colliding_blocks[0], colliding_blocks[1]);
    double ordinary_seconds = 0;
    double colliding_seconds = 0;
    if (!least_cpu_of_three([&] { return loads_and_prints_back(ordinary); }, ordinary_seconds) ||
        !least_cpu_of_three([&] { return loads_and_prints_back(colliding); }, colliding_seconds)) {
        std::printf("dictionary of %d keys does not print back\n", colliding_keys);
        return 1;
    }
    const bool colliding_fast = colliding_seconds <= 2 * ordinary_seconds;
    std::printf(
        "dictionary of %d keys (%.0f KB) loaded and printed, processor time: ordinary keys %.3f s, keys "
        "sharing one string hash %.3f s (%.1f times)  %s\n",
        colliding_keys, colliding.size() / 1e3, ordinary_seconds, colliding_seconds,
        colliding_seconds / ordinary_seconds, colliding_fast ? "ok" : "too slow");
    return all_fast && colliding_fast ? 0 : 2;
}
