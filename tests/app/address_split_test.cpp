/*
 * Checks cgp::split_address and cgp::domain_name against fixed cases. Both parts of an address are
 * lower-cased. An address splits at its first "@", or at "%" when there is no "@". A bare name
 * gets default_domain, and an empty address stays empty. The domain name is read from
 * Settings/Main.settings in the working directory.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <string>
#include <vector>

#include "cgp/address.h"

namespace {

TEST(SplitAddress, Cases) {
    struct Case {
        std::string address, user, domain;
    };
    const std::vector<Case> cases = {
        {"Alice@Example.TEST", "alice", "example.test"},
        {"a%b@c.test", "a%b", "c.test"},          // "%" only counts without "@"
        {"a%c.test", "a", "c.test"},
        {"a@b@c.test", "a", "b@c.test"},          // the first "@" splits
        {"@c.test", "", "c.test"},
        {"a@", "a", ""},
        {"", "", ""},
        {"\xC0X@\xDE.TEST", "\xC0x", "\xDE.test"},  // upper-half letters outside the table stay
    };
    // The address is streamed into each failed expectation to name the case.
    for (const Case& c : cases) {
        const auto parts = cgp::split_address(c.address);
        EXPECT_EQ(parts.first, c.user) << c.address;
        EXPECT_EQ(parts.second, c.domain) << c.address;
    }
}

TEST(SplitAddress, DefaultDomainForABareName) {
    EXPECT_EQ(cgp::split_address("Bob"), (std::pair<std::string, std::string>{"bob", ""}));
    // default_domain is global and is cleared at the end, so later tests see it unset again.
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
    // mkdtemp fills in the XXXXXX in place, so pattern then names the created directory.
    char pattern[] = "/tmp/mervale-domain.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    std::filesystem::create_directories(dir / "Settings");
    std::ofstream(dir / "Settings" / "Main.settings") << "{\n  DomainName = \"Mail.Example.TEST\";\n  Other = x;\n}\n";
    const std::filesystem::path saved = std::filesystem::current_path();
    // The file is found relative to the working directory, which is moved here and restored before
    // the directory is removed.
    std::filesystem::current_path(dir);

    EXPECT_EQ(cgp::domain_name(), "mail.example.test");
    std::ofstream(dir / "Settings" / "Main.settings", std::ios::trunc) << "{ DomainName = other.test; }\n";
    EXPECT_EQ(cgp::domain_name(), "mail.example.test");
    // Equal addresses show that one stored value is returned by reference.
    EXPECT_EQ(&cgp::domain_name(), &cgp::domain_name());

    std::filesystem::current_path(saved);
    std::filesystem::remove_all(dir);
}

}  // namespace
