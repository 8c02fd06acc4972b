// Fuzz target: any page file loads without a crash, a leak or a hang, and whatever loads
// renders, including itself through INCLUDE, within bounds.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "cgp/data/data_set.h"
#include "cgp/wssp/wssp_page.h"

namespace {

std::string page_dir;
std::string page_path;
// What every include reaches: a second copy of the page being rendered, loaded on the first
// include (the page itself would be refused as including itself, and its includes would go
// unrendered).
std::unique_ptr<cgp::wssp_node> included_copy;

const cgp::wssp_node* included_page(const std::string&) {
    if (!included_copy) included_copy = cgp::WSSPPage::load(page_path);
    return included_copy.get();
}

cgp::DataSet make_variables() {
    const cgp::DataSet special("a<b'\"\\\n");
    cgp::DataSet variables(cgp::type_dictionary);
    cgp::DataSet list(cgp::type_array);
    list->elements.emplace_back("a");
    list->elements.emplace_back("1");
    // What d falls back on for keys it lacks. Not the page variables themselves: they hold d,
    // and a d holding them as its parent would make a ring that is never freed.
    cgp::DataSet defaults(cgp::type_dictionary);
    defaults->entries.emplace("x", special);
    cgp::DataSet inner(cgp::type_dictionary, defaults);
    inner->entries.emplace("k", cgp::DataSet("v"));
    variables->entries.emplace("x", special);
    variables->entries.emplace("t", cgp::DataSet("1704467229"));
    variables->entries.emplace("list", list);
    variables->entries.emplace("d", inner);
    return variables;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Syntax errors are reported on standard output: keep them out of the fuzzer's log.
    const int null_device = ::open("/dev/null", O_WRONLY);
    if (null_device >= 0) ::dup2(null_device, 1);
    char pattern[] = "/tmp/wssp_fuzz.XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (dir == nullptr) std::abort();
    page_dir = dir;
    page_path = page_dir + "/page.wssp";
    std::atexit([] {
        std::remove(page_path.c_str());
        ::rmdir(page_dir.c_str());
    });
    cgp::WSSPPage::set_include_handler(included_page);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(page_path.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
    std::unique_ptr<cgp::wssp_node> root = cgp::WSSPPage::load(page_path);
    if (root) {
        static const cgp::DataSet variables = make_variables();
        std::ostringstream out;
        cgp::WSSPPage::render(root.get(), out, variables);
        included_copy.reset();
    }
    return 0;
}
