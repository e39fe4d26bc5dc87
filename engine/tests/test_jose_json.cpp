/*
 * Tests the JSON reader and writer. Parsing keeps object members in source order and keeps
 * integers exact, with a big-integer form beyond int64. It validates UTF-8 and escapes, refuses
 * duplicates and non-standard syntax as invalid_input, and honours depth, size and digit limits.
 * Writing produces compact text with optional ASCII escaping and doubles in Python repr form, and
 * it refuses NaN, infinities and invalid UTF-8. A parse-and-write round trip reproduces the input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "case_names.hpp"
#include "korva/engine/json.hpp"

namespace json = korva::engine::json;
using korva::engine::ErrorKind;
using korva::engine::testing::case_name;
using korva::engine::testing::quoted;

namespace {

// Records a failure without aborting and returns a default Value, so later assertions fail instead
// of value() being called on an error.
json::Value must_parse(std::string_view text) {
    auto r = json::parse(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
    return r.ok() ? std::move(r).value() : json::Value();
}

// ascii selects, through WriteOptions, whether non-ASCII text is escaped.
std::string must_write(const json::Value& v, bool ascii = true) {
    auto r = json::write(v, json::WriteOptions{ascii});
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::string();
}

// as_object exposes members as a sequence in the order of the text, not sorted, and find returns
// nullptr for a missing key.
TEST(Json, ParsesObjectsInOrder) {
    const json::Value v = must_parse(R"( {"b": 1, "a": [true, false, null], "c": {"d": "e"}} )");
    ASSERT_TRUE(v.is_object());
    const auto& o = v.as_object();
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o[0].key, "b");
    EXPECT_EQ(o[1].key, "a");
    EXPECT_EQ(o[2].key, "c");
    EXPECT_EQ(v.find("b")->as_integer(), 1);
    EXPECT_TRUE(v.find("a")->as_array()[0].as_bool());
    EXPECT_TRUE(v.find("a")->as_array()[2].is_null());
    EXPECT_EQ(v.find("c")->find("d")->as_string(), "e");
    EXPECT_EQ(v.find("missing"), nullptr);
}

// Both int64 limits stay integers. A 30-digit value becomes a big integer whose digits are kept as
// text and written back unchanged. A decimal point makes a double even when the value is whole.
TEST(Json, KeepsIntegersExact) {
    EXPECT_EQ(must_parse("9223372036854775807").as_integer(),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(must_parse("-9223372036854775808").as_integer(),
              std::numeric_limits<std::int64_t>::min());
    const json::Value big = must_parse("123456789012345678901234567890");
    ASSERT_TRUE(big.is_big_integer());
    EXPECT_EQ(big.as_big_integer().digits, "123456789012345678901234567890");
    EXPECT_EQ(must_write(big), "123456789012345678901234567890");
    EXPECT_EQ(must_parse("-0").as_integer(), 0);
    EXPECT_TRUE(must_parse("1.0").is_double());
    EXPECT_DOUBLE_EQ(must_parse("2.5e3").as_double(), 2500.0);
    EXPECT_EQ(must_parse("1e-400").as_double(), 0.0);  // underflow reads as zero
}

TEST(Json, DecodesEscapesAndSurrogatePairs) {
    EXPECT_EQ(must_parse(R"("a\"b\\c\/d\b\f\n\r\t")").as_string(), "a\"b\\c/d\b\f\n\r\t");
    EXPECT_EQ(must_parse(R"("\u00e9\u20ac\ud83d\ude00")").as_string(),
              "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    EXPECT_EQ(must_parse("\"\xc3\xa9\"").as_string(), "\xc3\xa9");
    EXPECT_EQ(must_parse(R"("\u0000")").as_string(), std::string(1, '\0'));
}

// Whether a number past the double range overflows or underflows depends on its magnitude, not
// on the sign of its exponent: a huge number is never read as zero, a tiny one always is.
TEST(Json, OutOfRangeNumbersByMagnitude) {
    // With 400 zeros the integer part alone exceeds 10^400, so a small negative exponent cannot
    // bring it into range, and 0.001e400 is 10^397. The tiny cases mirror this: 0.{400 zeros}1e+5
    // is about 10^-396.
    const std::string zeros(400, '0');
    for (const std::string& huge :
         {"1" + zeros + "e-1", "1" + zeros + ".5e-80", "-1" + zeros + "e-3", "1" + zeros + ".0",
          std::string("0.001e400"), std::string("1e99999999999999999999")}) {
        auto r = json::parse(huge);
        EXPECT_FALSE(r.ok()) << huge.size() << " " << huge.substr(0, 3);
        if (r.ok()) EXPECT_NE(r.value().to_double(), 0.0);
    }
    for (const std::string& tiny :
         {"0." + zeros + "1e+5", "0.00" + zeros + "1", std::string("1e-400"), "1" + zeros + "e-800",
          std::string("0e999999999999999999"), std::string("123.456e-99999999999999999999")}) {
        auto r = json::parse(tiny);
        ASSERT_TRUE(r.ok()) << tiny.size() << " " << tiny.substr(0, 3);
        EXPECT_EQ(r.value().as_double(), 0.0);
    }
    // An underflowed negative value keeps its sign and reads as -0.0.
    auto negative = json::parse("-0." + zeros + "1e+5");
    ASSERT_TRUE(negative.ok());
    EXPECT_TRUE(std::signbit(negative.value().as_double()));
}

// A rejected input with a short reason, which also names the test case.
struct Bad {
    const char* text;
    const char* why;
};

// Prints the input quoted, followed by its reason, in failure messages.
void PrintTo(const Bad& c, std::ostream* os) { *os << quoted(c.text) << " (" << c.why << ")"; }

class JsonRejects : public ::testing::TestWithParam<Bad> {};

TEST_P(JsonRejects, Malformed) {
    auto r = json::parse(GetParam().text);
    ASSERT_FALSE(r.ok()) << GetParam().why;
    EXPECT_EQ(r.error().kind, ErrorKind::invalid_input);
}

INSTANTIATE_TEST_SUITE_P(
    Strict, JsonRejects,
    ::testing::Values(
        Bad{"", "empty"}, Bad{"{", "unterminated"}, Bad{"{\"a\":1,}", "trailing comma"},
        Bad{"[1,]", "trailing comma"}, Bad{"{\"a\":1,\"a\":2}", "duplicate"},
        Bad{"{'a':1}", "single quotes"}, Bad{"01", "leading zero"}, Bad{"1.", "bare point"},
        Bad{".5", "bare fraction"}, Bad{"1e", "bare exponent"}, Bad{"-", "bare minus"},
        Bad{"NaN", "NaN"}, Bad{"Infinity", "Infinity"}, Bad{"1e400", "overflow"},
        Bad{"\"\\ud800\"", "lone high surrogate"}, Bad{"\"\\udc00\"", "lone low surrogate"},
        Bad{"\"\\ud800\\u0041\"", "bad pair"}, Bad{"\"\xc0\xaf\"", "overlong"},
        Bad{"\"\xed\xa0\x80\"", "encoded surrogate"},
        Bad{"\"\xf4\x90\x80\x80\"", "beyond U+10FFFF"}, Bad{"\"\xe2\x82\"", "truncated"},
        Bad{"\"a\nb\"", "raw control character"}, Bad{"\"\\x41\"", "bad escape"},
        Bad{"\"\\u12G4\"", "bad hex"}, Bad{"{} {}", "extra data"},
        Bad{"\xef\xbb\xbf{}", "byte order mark"}, Bad{"tru", "truncated literal"}),
    [](const ::testing::TestParamInfo<Bad>& info) {
        return case_name(info.index, info.param.why);
    });

// A 41-member object parses, and the same object with k7 repeated as its last member is refused.
TEST(Json, RefusesDuplicatesInLargeObjects) {
    std::string text = "{";
    for (int i = 0; i < 40; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    EXPECT_TRUE(json::parse(text + "\"k40\":0}").ok());
    EXPECT_FALSE(json::parse(text + "\"k7\":0}").ok());
}

// max_depth 4 admits four nested arrays and refuses five, and nested objects count the same way.
// max_bytes 8 refuses an 11-byte text. max_integer_digits 30 admits 30 digits and refuses 31.
TEST(Json, EnforcesDepthAndSizeLimits) {
    json::Limits limits;
    limits.max_depth = 4;
    EXPECT_TRUE(json::parse("[[[[1]]]]", limits).ok());
    EXPECT_FALSE(json::parse("[[[[[1]]]]]", limits).ok());
    EXPECT_FALSE(json::parse("{\"a\":{\"a\":{\"a\":{\"a\":{}}}}}", limits).ok());
    limits.max_bytes = 8;
    EXPECT_FALSE(json::parse("[1,2,3,4,5]", limits).ok());
    json::Limits digits;
    digits.max_integer_digits = 30;
    EXPECT_TRUE(json::parse(std::string(30, '9'), digits).ok());
    EXPECT_FALSE(json::parse(std::string(31, '9'), digits).ok());
    // The default depth limit stops deep input without exhausting the stack.
    EXPECT_FALSE(json::parse(std::string(100000, '[')).ok());
}

TEST(Json, WritesCompactAsciiLikePython) {
    json::Object o;
    o.push_back({"s", json::Value("caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\ \x7f\x01\n")});
    o.push_back({"n", json::Value(nullptr)});
    o.push_back(
        {"a", json::Value(json::Array{json::Value(1), json::Value(true), json::Value(2.5)})});
    EXPECT_EQ(
        must_write(json::Value(o)),
        R"({"s":"caf\u00e9 \ud83d\ude00 \"q\" \\ \u007f\u0001\n","n":null,"a":[1,true,2.5]})");
    EXPECT_EQ(must_write(json::Value("\xc3\xa9\x7f"), false), "\"\xc3\xa9\x7f\"");
}

// Whole doubles keep a trailing .0. Exponent form starts at 1e16 and below 1e-4, with a sign and
// at least two exponent digits. Digits are as few as still read back to the same double, as with
// 0.1.
TEST(Json, WritesDoublesAsPythonRepr) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {123456789.125, "123456789.125"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {1e100, "1e+100"},
        {-2.5e-300, "-2.5e-300"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {1700000000.5, "1700000000.5"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(must_write(json::Value(d)), text);
    EXPECT_FALSE(json::write(json::Value(std::nan(""))).ok());
    EXPECT_FALSE(json::write(json::Value(std::numeric_limits<double>::infinity())).ok());
}

// Invalid UTF-8 is refused in a key as well as in a string value.
TEST(Json, WriterRefusesInvalidUtf8) {
    EXPECT_FALSE(json::write(json::Value("\xff")).ok());
    json::Object o;
    o.push_back({"\xc0", json::Value(1)});
    EXPECT_FALSE(json::write(json::Value(o)).ok());
}

TEST(Json, RoundTrips) {
    const char* text =
        R"({"sub":"agent:x","iat":1700000000,"f":-1.25,"l":[{"a":[]},{}],"u":"\u00e9","z":12345678901234567890})";
    const json::Value v = must_parse(text);
    EXPECT_EQ(must_write(v), text);
    EXPECT_EQ(must_parse(must_write(v)), v);
}

}  // namespace
