// Symbol table: definitions, lookups, prefixes, case, second definitions and release.
#include "monitor/spec/symtab.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelidor {
namespace {

class SymtabTest : public ::testing::Test {
protected:
    void SetUp() override { symtab_create(); }
    void TearDown() override {
        symtab_free();
        EXPECT_EQ(symtab_entry_count(), 0u);
        EXPECT_FALSE(symtab_exists());
    }
    int v[8] = {};
};

TEST_F(SymtabTest, LookupsAfterDefinitionsInVariousOrders) {
    // Names sharing prefixes, diverging at different depths, differing only by case, and a
    // name that ends inside another one (ab after abc).
    struct Def {
        const char* name;
        int* value;
    };
    const Def defs[] = {{"abc", &v[0]}, {"ab", &v[1]},     {"abd", &v[2]},      {"b", &v[3]},
                        {"Abc", &v[4]}, {"abcdef", &v[5]}, {"x_12_x_2", &v[6]}, {"<=", &v[7]}};
    for (const Def& d : defs) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(symtab_define(d.name, d.value), nullptr);
    }
    struct Case {
        const char* name;
        void* expected;
    };
    const Case cases[] = {
        {"abc", &v[0]},   {"ab", &v[1]},      {"abd", &v[2]},       {"b", &v[3]},
        {"Abc", &v[4]},   {"abcdef", &v[5]},  {"x_12_x_2", &v[6]},  {"<=", &v[7]},
        {"a", nullptr},   {"abcd", nullptr},  {"abcdefg", nullptr}, {"ABC", nullptr},
        {"aBc", nullptr}, {"<", nullptr},     {"", nullptr},        {"bb", nullptr},
        {"c", nullptr},   {nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        EXPECT_EQ(symtab_lookup(c.name), c.expected);
    }
}

TEST_F(SymtabTest, PrefixOfExistingNameReusesItsEntry) {
    ASSERT_EQ(symtab_define("abc", &v[0]), nullptr);
    const std::size_t after_abc = symtab_entry_count();
    EXPECT_EQ(after_abc, 4u); // root, a, b, c
    // ab: every character is present, so the existing entry of b becomes terminal.
    EXPECT_EQ(symtab_define("ab", &v[1]), nullptr);
    EXPECT_EQ(symtab_entry_count(), after_abc);
    EXPECT_EQ(symtab_lookup("ab"), &v[1]);
    EXPECT_EQ(symtab_lookup("abc"), &v[0]);
    EXPECT_EQ(symtab_lookup("a"), nullptr);
    // A sibling after the same prefix adds exactly one entry.
    EXPECT_EQ(symtab_define("abx", &v[2]), nullptr);
    EXPECT_EQ(symtab_entry_count(), after_abc + 1);
}

TEST_F(SymtabTest, SecondDefinitionReturnsFirstValueAndChangesNothing) {
    const char* names[] = {"max", "ab", "abc", "p"};
    for (const char* n : names) ASSERT_EQ(symtab_define(n, &v[0]), nullptr);
    const std::size_t entries = symtab_entry_count();
    for (const char* n : names) {
        SCOPED_TRACE(n);
        EXPECT_EQ(symtab_define(n, &v[1]), &v[0]);
        EXPECT_EQ(symtab_lookup(n), &v[0]);
    }
    EXPECT_EQ(symtab_entry_count(), entries);
    // Different case is a different name.
    EXPECT_EQ(symtab_define("Max", &v[2]), nullptr);
    EXPECT_EQ(symtab_lookup("Max"), &v[2]);
    EXPECT_EQ(symtab_lookup("max"), &v[0]);
}

TEST_F(SymtabTest, HighBytesAndLongNames) {
    // Bytes above 127 are ordinary characters; long names only grow the trie.
    const std::string accented = "caf\xE9";
    const std::string plain = "cafe";
    const std::string longname(500, 'z');
    EXPECT_EQ(symtab_define(accented.c_str(), &v[0]), nullptr);
    EXPECT_EQ(symtab_define(plain.c_str(), &v[1]), nullptr);
    EXPECT_EQ(symtab_define(longname.c_str(), &v[2]), nullptr);
    EXPECT_EQ(symtab_lookup(accented.c_str()), &v[0]);
    EXPECT_EQ(symtab_lookup(plain.c_str()), &v[1]);
    EXPECT_EQ(symtab_lookup(longname.c_str()), &v[2]);
    EXPECT_EQ(symtab_lookup(longname.substr(1).c_str()), nullptr);
}

TEST_F(SymtabTest, FreeReleasesEverythingAndANewTableStartsEmpty) {
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(symtab_define(("n" + std::to_string(i)).c_str(), &v[i % 8]), nullptr);
    EXPECT_GT(symtab_entry_count(), 200u);
    symtab_free();
    EXPECT_EQ(symtab_entry_count(), 0u);
    EXPECT_EQ(symtab_lookup("n1"), nullptr);
    symtab_free(); // releasing twice is harmless
    symtab_create();
    EXPECT_EQ(symtab_entry_count(), 1u);
    EXPECT_EQ(symtab_lookup("n1"), nullptr);
    // Re-creating over a live table releases the old one first.
    ASSERT_EQ(symtab_define("n1", &v[0]), nullptr);
    symtab_create();
    EXPECT_EQ(symtab_entry_count(), 1u);
    EXPECT_EQ(symtab_lookup("n1"), nullptr);
}

TEST_F(SymtabTest, DefineWithoutTableCreatesOne) {
    symtab_free();
    EXPECT_EQ(symtab_define("p", &v[0]), nullptr);
    EXPECT_TRUE(symtab_exists());
    EXPECT_EQ(symtab_lookup("p"), &v[0]);
}

} // namespace
} // namespace pelidor
