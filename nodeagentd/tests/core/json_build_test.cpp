#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "core/alloc.h"
#include "core/json_build.h"

namespace {

// Releases j after serializing, so each builder result is consumed here.
std::string text(json_object *j) {
    std::string s = json_object_to_json_string_ext(j, JSON_C_TO_STRING_PLAIN);
    json_object_put(j);
    return s;
}

TEST(JsonBuilder, ObjectLettersAndModifiers) {
    // With '@' a null string leaves the member out; without it the member is written as null.
    EXPECT_EQ(text(make_json_obj(nullptr, "Stype", "x", "@Sreply-to", nullptr, "Ib", 7, nullptr)),
              R"({"type":"x","b":7})");
    EXPECT_EQ(text(make_json_obj(nullptr, "Stype", "x", "Sreply-to", nullptr, "Ib", 7, nullptr)),
              R"({"type":"x","reply-to":null,"b":7})");

    int i = 5, *null_int = nullptr;
    int64_t big = 1LL << 40;
    double d = 2.5;
    const char *str = "s";
    json_object *inner = json_object_new_int(1);
    char *owned = f_strdup("owned");
    char *owned_by_ptr = f_strdup("p");
    // "*Bf" reads i=5 through its pointer and gives true; the two f_strdup strings are never freed
    // by the test, because the builder keeps them.
    EXPECT_EQ(text(make_json_obj(nullptr, "&S", "name", "v", "*I", null_int, "@I", null_int, "@Ii", &i, "*Ij", &i,
                                 "6big", big, "@6b2", &big, "Bt", 1, "*Bf", &i, "Dd", 2.5, "@Dd2", &d, "Jj", inner,
                                 "*Sps", &str, "Xx", owned, "*Xpx", &owned_by_ptr, "@X", static_cast<char *>(nullptr),
                                 "?unknown", "@?gone", nullptr)),
              // "*I" names the member "" (the name follows the letter); "Jj" replaces the earlier j in place.
              R"({"name":"v","":null,"i":5,"j":1,"big":1099511627776,"b2":1099511627776,"t":true,"f":true,)"
              R"("d":2.5,"d2":2.5,"ps":"s","x":"owned","px":"p","unknown":null})");

    // A member of the same name is replaced; an existing object is extended.
    json_object *base = json_tokener_parse(R"({"a":1})");
    // "Ia" replaces a=1 in the given object; "@Jn" with null is skipped, while "Jm" with null adds
    // m:null.
    EXPECT_EQ(text(make_json_obj(base, "Ia", 2, "@Jn", static_cast<json_object *>(nullptr), "Jm",
                                 static_cast<json_object *>(nullptr), nullptr)),
              R"({"a":2,"m":null})");
}

TEST(JsonBuilder, NestedListsAndArrays) {
    int64_t n64 = 64;
    int n = 3;
    double d = 0.5;
    void *inner[] = {const_cast<char *>("Sdeep"), const_cast<char *>("y"), nullptr};
    // The list alternates format and item and ends with nullptr; values are passed by pointer,
    // except that B takes its value in the pointer itself and "Xnull" is followed directly by the
    // next format and yields null.
    void *list[] = {const_cast<char *>("6a"), &n64, const_cast<char *>("Bb"), reinterpret_cast<void *>(1),
                    const_cast<char *>("Dc"), &d, const_cast<char *>("Id"), &n, const_cast<char *>("Se"),
                    const_cast<char *>("t"), const_cast<char *>("Xnull"), const_cast<char *>("Vnest"), inner,
                    nullptr};
    // Both V lists, including the nested "Vnest", merge their members flat into the top object.
    EXPECT_EQ(text(make_json_obj(nullptr, "Sfirst", "1", "V", list, nullptr)),
              R"({"first":"1","a":64,"b":true,"c":0.5,"d":3,"e":"t","null":null,"deep":"y"})");

    json_object *three = json_tokener_parse("[1,2,3]");
    json_object *keep = json_object_get(three);
    // "A" appends the given array's elements and uses up its reference; "S" with null appends
    // null, "Z" appends null, and "@S", "@J" and "@Z" append nothing.
    EXPECT_EQ(text(make_json_arr(nullptr, "A", three, "S", "s", "@S", static_cast<const char *>(nullptr), "S",
                                 static_cast<const char *>(nullptr), "I", 4, "6", static_cast<int64_t>(5), "D", 1.5,
                                 "B", 0, "X", f_strdup("x"), "@J", static_cast<json_object *>(nullptr), "Z", "@Z",
                                 nullptr)),
              R"([1,2,3,"s",null,4,5,1.5,false,"x",null])");
    // The given array was released once: only our own reference is left.
    EXPECT_EQ(json_object_put(keep), 1);
}

TEST(JsonBuilder, LowerCaseLettersTakeTheirValues) {
    // A lower-case letter is the same letter: it takes its value, so the items after it are read right.
    EXPECT_EQ(text(make_json_obj(nullptr, "sname", "v", "ib", 7, nullptr)), R"({"name":"v","b":7})");

    int64_t big = 1LL << 40;
    double d = 0.5;
    int n = 3;
    void *list[] = {const_cast<char *>("ia"), &n, const_cast<char *>("sb"), const_cast<char *>("t"), nullptr};
    // "@&s" gets its name, "named", from its own argument and is skipped because its value is
    // null; "v" merges the list's members.
    EXPECT_EQ(text(make_json_obj(nullptr, "@6big", &big, "*dd", &d, "bt", 1, "jj", json_object_new_int(1), "xx",
                                 f_strdup("owned"), "@&s", "named", static_cast<const char *>(nullptr), "v", list,
                                 "Slast", "end", nullptr)),
              R"({"big":1099511627776,"d":0.5,"t":true,"j":1,"x":"owned","a":3,"b":"t","last":"end"})");
    // In an array, "a" appends the elements of [1] and "v" appends the list's values only, 3 and
    // "t".
    EXPECT_EQ(text(make_json_arr(nullptr, "s", "s", "i", 4, "6", static_cast<int64_t>(5), "d", 1.5, "b", 0, "x",
                                 f_strdup("x"), "@j", static_cast<json_object *>(nullptr), "a",
                                 json_tokener_parse("[1]"), "v", list, "S", "end", nullptr)),
              R"(["s",4,5,1.5,false,"x",1,3,"t","end"])");
}

TEST(JsonGetters, TypedExtraction) {
    json_object *doc = json_tokener_parse(
        R"({"i":7,"d":1.5,"b":false,"t":true,"s":"str","o":{"x":[10,"y"]},"n":null,"a":[1]})");
    int64_t i64 = 0;
    double d = 0;
    int b = -1;
    const char *s = nullptr;
    json_object *found = nullptr;
    EXPECT_EQ(json_get_path(doc, "/i", json_type_int, &i64, &found), 0);
    EXPECT_EQ(i64, 7);
    // An integer is not returned as a double: type mismatch and missing path both give 1.
    EXPECT_EQ(json_get_path(doc, "/i", json_type_double, &d, nullptr), 1);  // no conversion
    EXPECT_EQ(json_get_var(json_object_object_get(doc, "d"), json_type_int, &i64), 1);
    EXPECT_EQ(json_get_path(doc, "/o/x/1", json_type_string, &s, nullptr), 0);
    EXPECT_STREQ(s, "y");
    EXPECT_EQ(json_get_path(doc, "/missing", json_type_int, &i64, nullptr), 1);
    EXPECT_EQ(json_get_path_int64(doc, "/o/x/0"), 10);
    // The path getters return 0 for a missing or wrongly typed value; the bool getter tells them
    // apart, with 0 for missing, 1 for true and 2 for false.
    EXPECT_EQ(json_get_path_int64(doc, "/s"), 0);
    EXPECT_EQ(json_get_path_bool(doc, "/missing"), 0);
    EXPECT_EQ(json_get_path_bool(doc, "/t"), 1);
    EXPECT_EQ(json_get_path_bool(doc, "/b"), 2);
    EXPECT_STREQ(json_get_path_str(doc, "/s"), "str");
    EXPECT_EQ(json_get_path_str(doc, "/i"), nullptr);
    EXPECT_NE(json_get_path_json(doc, "/o", json_type_object), nullptr);
    EXPECT_EQ(json_get_path_json(doc, "/o", json_type_array), nullptr);
    EXPECT_EQ(json_path_is_null(doc, "/n"), 1);
    // A missing path counts as null.
    EXPECT_EQ(json_path_is_null(doc, "/nope"), 1);
    EXPECT_EQ(json_path_is_null(doc, "/i"), 0);

    char *copy = f_strdup("old");
    json_object *arr = nullptr;
    found = nullptr;
    // The old string in copy is replaced by a copy of "str", which the test frees.
    EXPECT_EQ(json_copy_path(doc, "/s", json_type_string, &copy, nullptr), 0);
    EXPECT_STREQ(copy, "str");
    EXPECT_EQ(json_copy_path(doc, "/n", json_type_null, nullptr, nullptr), 1);
    EXPECT_EQ(json_copy_path(doc, "/a", json_type_array, &arr, &found), 0);
    EXPECT_EQ(json_object_put(arr), 0);   // our reference; the document keeps its own
    // found also carries a reference, so after both puts the document still holds the array.
    EXPECT_EQ(json_object_put(found), 0);
    free(copy);

    b = 42;
    s = "preset";
    // A missing property leaves a boolean output untouched and sets found to null, but sets a
    // string output to null.
    EXPECT_EQ(json_get_var_property(doc, "missing", json_type_boolean, &b, &found), 1);
    EXPECT_EQ(b, 42);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(json_get_var_property(doc, "missing", json_type_string, &s, nullptr), 1);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(json_get_var_property(doc, "t", json_type_boolean, &b, &found), 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(json_get_typed_property(doc, "i", json_type_string), nullptr);
    EXPECT_EQ(json_get_property(nullptr, "i"), nullptr);

    // Merging into null gives an object with all of doc's members; merging null returns the target
    // unchanged.
    json_object *merged = json_object_merge(nullptr, doc);
    EXPECT_EQ(json_object_object_length(merged), json_object_object_length(doc));
    EXPECT_EQ(json_object_merge(merged, nullptr), merged);
    json_object_put(merged);
    json_object_put(doc);
}

}  // namespace
