#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgp/address/address.h"
#include "temp_dir.h"

namespace {

TEST(SplitAddress, Cases) {
    struct Case {
        std::string address, user, domain;
    };
    const std::vector<Case> cases = {
        {"Alice@Example.TEST", "alice", "example.test"},
        {"a%b@c.test", "a%b", "c.test"},  // "%" only counts without "@"
        {"a%c.test", "a", "c.test"},
        {"a@b@c.test", "a", "b@c.test"},  // the first "@" splits
        {"@c.test", "", "c.test"},
        {"a@", "a", ""},
        {"", "", ""},
        {"\xC0X@\xDE.TEST", "\xC0x", "\xDE.test"},  // upper-half letters outside the table stay
    };
    for (const Case& c : cases) {
        const auto parts = cgp::split_address(c.address);
        EXPECT_EQ(parts.first, c.user) << c.address;
        EXPECT_EQ(parts.second, c.domain) << c.address;
    }
}

TEST(SplitAddress, DefaultDomainForABareName) {
    EXPECT_EQ(cgp::split_address("Bob"), (std::pair<std::string, std::string>{"bob", ""}));
    cgp::default_domain = "Main.TEST";
    EXPECT_EQ(cgp::split_address("Bob"), (std::pair<std::string, std::string>{"bob", "main.test"}));
    EXPECT_EQ(cgp::split_address(""), (std::pair<std::string, std::string>{"", ""}));
    cgp::default_domain.clear();
}

}  // namespace

namespace {

// The settings file is read by the first call only: the name comes lower-cased, and a later
// change of the file is not seen.
TEST(DomainName, ReadOnceFromMainSettings) {
    test_support::TempDir dir;
    dir.write("Settings/Main.settings", "{\n  DomainName = \"Mail.Example.TEST\";\n  Other = x;\n}\n");
    const test_support::WorkingDirectory in(dir.path());

    EXPECT_EQ(cgp::domain_name(), "mail.example.test");
    dir.write("Settings/Main.settings", "{ DomainName = other.test; }\n");
    EXPECT_EQ(cgp::domain_name(), "mail.example.test");
    EXPECT_EQ(&cgp::domain_name(), &cgp::domain_name());
}

}  // namespace
