// The data-set value type: records, handles, equality, clone, merge and path lookup.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgp/data/data_set.h"
#include "cgp/data/siphash.h"
#include "data_builders.h"
#include "lar/exception.h"

using cgp::DataSet;
using test_support::array_of;
using test_support::dictionary_of;

TEST(DataSetTest, ConstructorsBuildRecordsWithTheDefaultParent) {
    DataSet none(cgp::type_none);
    EXPECT_TRUE(none->is_none());
    // The none constructor gives empty_data_set as the parent.
    EXPECT_EQ(none->parent().get(), cgp::empty_data_set.get());

    DataSet text(std::string("abc"));
    EXPECT_EQ(text->type(), cgp::type_string);
    EXPECT_EQ(text->text, "abc");

    // A const char* converts to bool by a standard conversion, which overload resolution prefers
    // over a user-defined conversion to std::string.
    DataSet literal("xyz");  // must not pick the bool constructor
    EXPECT_EQ(literal->text, "xyz");

    EXPECT_EQ(DataSet(true)->text, "YES");
    EXPECT_EQ(DataSet(false)->text, "NO");

    // The second argument becomes the parent.
    DataSet child(cgp::type_array, text);
    EXPECT_EQ(child->parent().get(), text.get());

    DataSet odd(17);  // type stored unchecked
    EXPECT_EQ(odd->type(), 17);
}

TEST(DataSetTest, EmptyDataSetHasAParentWithoutRecord) {
    EXPECT_TRUE(cgp::empty_data_set->is_none());
    // The parent chain ends at empty_data_set, whose parent handle holds no record.
    EXPECT_TRUE(cgp::empty_data_set->parent().is_null());
}

TEST(DataSetTest, OnlyDictionariesAllocateBuckets) {
    EXPECT_GE(DataSet(cgp::type_dictionary)->entries.bucket_count(), cgp::data_set::initial_buckets);
    // Non-dictionaries stay below that small bucket count.
    EXPECT_LT(DataSet("a")->entries.bucket_count(), 16u);
}

TEST(DataSetTest, KeyHashFollowsTheFormatsStringHash) {
    cgp::data_key_hash hash;
    EXPECT_EQ(hash(""), 0u);
    EXPECT_EQ(hash("a"), 97u);
    // The values fit h = 5 * h + byte starting from 0: "ab" gives 5 * 97 + 98 = 583.
    EXPECT_EQ(hash("ab"), 5u * 97u + 98u);
    // Bytes count as signed, and the hash stops at a NUL.
    EXPECT_EQ(hash("\xff"), static_cast<std::size_t>(-1));
    // "a\0b" hashes like "a", because the bytes after the NUL are not read.
    EXPECT_EQ(hash(std::string("a\0b", 3)), 97u);
}

TEST(DataSetTest, EntryHashIsSipHash24) {
    // The reference vectors: key 00 01 .. 0f, messages 00 01 .. of 0, 15 and 63 bytes.
    const cgp::siphash_key key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    unsigned char message[63];
    for (unsigned i = 0; i < sizeof message; ++i) message[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(cgp::siphash24(key, message, 0), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(cgp::siphash24(key, message, 15), 0xa129ca6149be45e5ULL);
    EXPECT_EQ(cgp::siphash24(key, message, 63), 0x958a324ceb064572ULL);
    // Every byte of a key counts, those after a NUL too, and keys still compare exactly.
    cgp::data_entry_hash hash;
    // Unlike data_key_hash, the entry hash reads past a NUL.
    EXPECT_NE(hash(std::string("a\0b", 3)), hash(std::string("a\0c", 3)));
    DataSet dictionary(cgp::type_dictionary);
    dictionary->entries["Key"] = DataSet("upper");
    dictionary->entries["key"] = DataSet("lower");
    dictionary->entries[std::string("k\0x", 3)] = DataSet("after NUL");
    // Keys differ by case and by the bytes after a NUL, so three entries remain.
    EXPECT_EQ(dictionary->entries.size(), 3u);
    EXPECT_EQ(dictionary->entries.at("Key")->text, "upper");
    // A key that differs from a stored one only after its NUL is not found.
    EXPECT_EQ(dictionary->entries.count(std::string("k\0y", 3)), 0u);
}

TEST(DataSetTest, CopiesShareAndCarryTheInheritedFlag) {
    DataSet a("v");
    a.inherited = true;
    DataSet b(a);
    // A copied handle shares the record, and the per-handle inherited flag is copied along with
    // it.
    EXPECT_EQ(b.get(), a.get());
    EXPECT_TRUE(b.inherited);
    DataSet c("w");
    c = a;
    EXPECT_EQ(c.get(), a.get());
    EXPECT_TRUE(c.inherited);
    EXPECT_FALSE(a.is_unique());
    DataSet& self = c;
    // Self-assignment must keep the record alive and unchanged.
    c = self;
    EXPECT_EQ(c->text, "v");
}

TEST(DataSetTest, AsBool) {
    struct Case {
        std::string text;
        bool expected;
    };
    // "-1" reads as false and "x" as true, so the rule is not a numeric test.
    const Case cases[] = {{"", false},   {"-1", false}, {"0", false},   {"No", false}, {"n", false},
                          {"YES", true}, {"1", true},   {"true", true}, {"x", true}};
    for (const Case& c : cases) EXPECT_EQ(DataSet(c.text)->as_bool(), c.expected) << c.text;
    // Arrays and dictionaries have empty text and read as false.
    EXPECT_FALSE(DataSet(cgp::type_array)->as_bool());
    EXPECT_FALSE(DataSet(cgp::type_dictionary)->as_bool());
}

TEST(DataSetTest, NumbersAndBools) {
    struct Case {
        float value;
        const char* text;
    };
    // 123456.789f is stored as 123456.7890625; six decimals round that to .789062, while shorter
    // values lose their trailing zeros.
    const Case cases[] = {{0.0f, "0"}, {10.0f, "10"}, {1.5f, "1.5"}, {0.1f, "0.1"}, {123456.789f, "123456.789062"}};
    for (const Case& c : cases) {
        DataSet value(cgp::type_array);
        value->set_float(c.value);
        EXPECT_EQ(value->text, c.text);
        // The setters change only the text, never the type.
        EXPECT_EQ(value->type(), cgp::type_array);  // type untouched
    }
    // as_int reads leading digits and gives 0 when there are none.
    EXPECT_EQ(DataSet("42abc")->as_int(), 42);
    EXPECT_EQ(DataSet("x")->as_int(), 0);
    EXPECT_FLOAT_EQ(DataSet("2.5")->as_float(), 2.5f);
    DataSet flag("x");
    flag->set_bool(false);
    EXPECT_EQ(flag->text, "NO");
    DataSet typed(cgp::type_none);
    typed->set_type_if_none(cgp::type_string);
    // Ignored, because the type is no longer none.
    typed->set_type_if_none(cgp::type_array);
    EXPECT_EQ(typed->type(), cgp::type_string);
}

TEST(DataSetTest, Equality) {
    EXPECT_EQ(DataSet("a"), DataSet("a"));
    EXPECT_NE(DataSet("a"), DataSet("b"));
    DataSet block(cgp::type_data_block);
    block->text = "a";
    // The same text with a different type compares unequal.
    EXPECT_NE(DataSet("a"), block);
    EXPECT_EQ(DataSet(cgp::type_array), DataSet(cgp::type_array));
    EXPECT_EQ(DataSet(cgp::type_none), DataSet(cgp::type_none));
    EXPECT_NE(array_of({DataSet("a")}), array_of({DataSet("a"), DataSet("b")}));
    EXPECT_EQ(array_of({DataSet("a"), array_of({DataSet("b")})}),
              array_of({DataSet("a"), array_of({DataSet("b")})}));
    // A string's unused fields do not count.
    DataSet with_elements("a");
    with_elements->elements.push_back(DataSet("z"));
    EXPECT_EQ(with_elements, DataSet("a"));
    // Dictionaries are never equal, not even to themselves.
    DataSet dictionary = dictionary_of({{"k", DataSet("v")}});
    EXPECT_NE(dictionary, dictionary);
    EXPECT_NE(DataSet(cgp::type_dictionary), DataSet(cgp::type_dictionary));
    // An unchecked type number compares unequal, like a dictionary.
    EXPECT_NE(DataSet(9), DataSet(9));
}

TEST(DataSetTest, CloneIsOneLevelDeep) {
    DataSet v("v");
    DataSet parent("p");
    DataSet child(cgp::type_dictionary, parent);
    child->entries.emplace("k", v);
    // The clone is a new record whose parent is reset to empty_data_set, while its entries and
    // elements share the original's records.
    DataSet copy = child.clone();
    EXPECT_NE(copy.get(), child.get());
    EXPECT_EQ(copy->parent().get(), cgp::empty_data_set.get());
    EXPECT_EQ(copy->entries.at("k").get(), v.get());
    // Replacing an entry changes only the copy's own map.
    copy->entries["k"] = DataSet("other");
    EXPECT_EQ(child->entries.at("k")->text, "v");

    DataSet list = array_of({DataSet("x")});
    DataSet list_copy = list.clone();
    EXPECT_EQ(list_copy->elements[0].get(), list->elements[0].get());
    list_copy->elements.push_back(DataSet("y"));
    EXPECT_EQ(list->elements.size(), 1u);
}

TEST(DataSetTest, MergeTakesADeepCopyWhenTypesAgree) {
    DataSet target = array_of({DataSet("z")});
    // Mismatched types: the merge reports false and leaves the target as it was.
    EXPECT_FALSE(target->merge(DataSet("s")));
    ASSERT_EQ(target->elements.size(), 1u);

    DataSet inner = array_of({DataSet("b")});
    DataSet source = array_of({DataSet("a"), inner});
    EXPECT_TRUE(target->merge(source));
    ASSERT_EQ(target->elements.size(), 2u);
    EXPECT_EQ(target->elements[0]->text, "a");
    // A deep copy: equal in value, but a record of its own.
    EXPECT_EQ(target->elements[1], inner);
    EXPECT_NE(target->elements[1].get(), inner.get());

    DataSet text("old");
    // For strings, the text is replaced.
    EXPECT_TRUE(text->merge(DataSet("new")));
    EXPECT_EQ(text->text, "new");

    DataSet none(cgp::type_none);
    EXPECT_TRUE(none->merge(DataSet(cgp::type_none)));

    DataSet released("x");
    DataSet empty_handle("y");
    empty_handle.release();
    // A source handle without a record merges nothing and gives false.
    EXPECT_FALSE(released->merge(empty_handle));
}

TEST(DataSetTest, MergeDictionariesKeepsAndMergesEntries) {
    DataSet kept("kept");
    DataSet target = dictionary_of({{"a", DataSet("1")}, {"b", kept}, {"c", array_of({})}});
    DataSet source = dictionary_of(
        {{"a", DataSet("2")}, {"c", DataSet("mismatch")}, {"d", array_of({DataSet("x")})}});
    // a is replaced, b keeps the very same record, c's type mismatch leaves it alone, and d
    // arrives as a deep copy.
    EXPECT_TRUE(target->merge(source));
    EXPECT_EQ(target->entries.at("a")->text, "2");
    EXPECT_EQ(target->entries.at("b").get(), kept.get());
    EXPECT_EQ(target->entries.at("c")->type(), cgp::type_array);  // type mismatch leaves it
    EXPECT_EQ(target->entries.at("d"), source->entries.at("d"));
    EXPECT_NE(target->entries.at("d").get(), source->entries.at("d").get());
}

TEST(DataSetTest, MergingIntoItselfLosesNothing) {
    DataSet list = array_of({DataSet("a"), array_of({DataSet("b")})});
    EXPECT_TRUE(list->merge(list));
    ASSERT_EQ(list->elements.size(), 2u);
    EXPECT_EQ(list->elements[0]->text, "a");
    EXPECT_EQ(list->elements[1], array_of({DataSet("b")}));

    // shared is reachable from both sides, so the merge must neither double nor empty it.
    DataSet shared = array_of({DataSet("x"), DataSet("y")});
    DataSet one = dictionary_of({{"k", shared}});
    DataSet two = dictionary_of({{"k", shared}});
    EXPECT_TRUE(one->merge(two));
    EXPECT_EQ(shared, array_of({DataSet("x"), DataSet("y")}));

    DataSet dictionary = dictionary_of({{"k", shared}, {"s", DataSet("t")}});
    EXPECT_TRUE(dictionary->merge(dictionary));
    EXPECT_EQ(dictionary->entries.size(), 2u);
    EXPECT_EQ(dictionary->entries.at("k"), array_of({DataSet("x"), DataSet("y")}));

    // A source that holds the destination is read as it was before the merge.
    DataSet target = array_of({DataSet("t")});
    DataSet outer = array_of({target});
    // target sits inside outer, so its one element becomes a copy of target's old contents, ("t").
    EXPECT_TRUE(target->merge(outer));
    ASSERT_EQ(target->elements.size(), 1u);
    EXPECT_EQ(target->elements[0], array_of({DataSet("t")}));
}

TEST(DataSetTest, GetPath) {
    DataSet list = array_of({DataSet("zero"), DataSet("one"), DataSet("two")});
    // An index past the end gives none; "x" reads as index 0 and "2x" as 2, taking leading digits
    // as as_int does.
    EXPECT_TRUE(list.get_path("3")->is_none());
    EXPECT_EQ(list.get_path("1").get(), list->elements[1].get());
    EXPECT_EQ(list.get_path("x").get(), list->elements[0].get());
    EXPECT_EQ(list.get_path("2x").get(), list->elements[2].get());

    DataSet dictionary = dictionary_of({{"a", DataSet("x")}});
    // Stepping into a string throws.
    EXPECT_THROW(dictionary.get_path("a.b"), lar::Exception);
    try {
        dictionary.get_path("a.b");
    } catch (const lar::Exception& e) {
        EXPECT_STREQ(e.what(), "Invalid Dataset Type");
        EXPECT_EQ(e.get_code(), 0u);
    }
    // A missing key ends the walk with none, even though "c" remains; a none value at the root
    // throws instead (below).
    EXPECT_TRUE(dictionary.get_path("b.c")->is_none());
    // A trailing dot adds an empty last segment, which is ignored.
    EXPECT_EQ(dictionary.get_path("a.")->text, "x");
    EXPECT_THROW(DataSet("s").get_path("a"), lar::Exception);
    EXPECT_THROW(DataSet(cgp::type_none).get_path("a"), lar::Exception);

    DataSet nested = dictionary_of(
        {{"a", array_of({DataSet("0"), DataSet("1"), DataSet("2"), dictionary_of({{"b", DataSet("deep")}})})}});
    // One path mixes dictionary keys with an array index.
    EXPECT_EQ(nested.get_path("a.3.b")->text, "deep");
}

TEST(DataSetTest, LastHandleDeletesTheTreeAndSharedRecordsSurvive) {
    DataSet leaf("leaf");
    {
        // leaf is held from two trees; leaving the scope drops the whole nested tree, and
        // afterwards leaf's own handle is the only one left.
        DataSet tree = dictionary_of({{"x", dictionary_of({{"y", dictionary_of({{"z", leaf}})}})}});
        DataSet other = array_of({leaf});
        EXPECT_FALSE(leaf.is_unique());
    }
    EXPECT_TRUE(leaf.is_unique());
    EXPECT_EQ(leaf->text, "leaf");
}

TEST(DataSetTest, SetParentIgnoresAHandleWithoutRecord) {
    DataSet parent("p");
    DataSet value("v");
    value.set_parent(parent);
    EXPECT_EQ(value->parent().get(), parent.get());
    value.release();
    // set_parent on a handle without a record does nothing.
    value.set_parent(parent);
    EXPECT_TRUE(value.is_null());
}
