/*
 * Covers the field readers, the writers and both parsers, plus the shape of random identifiers.
 * ParseJSON and ReadJSONValue share a depth limit but differ in what may follow the value: the
 * first refuses trailing text, the second leaves it in the stream. Many tests preset the output
 * variable, because a reader that fails or finds nothing must not change it.
 */
#include "base/json.h"
#include "base/json_read.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/quote.h"
#include "base/random.h"

namespace vennic {
namespace {

TEST(JSON, KeyOrderAndInvalidUTF8) {
  Json j;
  j["zeta"] = 1;
  // The byte 0xFF cannot occur in UTF-8, so the dump shows EF BF BD, the encoding of U+FFFD, in
  // its place.
  j["alpha"] = "bad\xff";
  PutIfNotEmpty(j, "empty", std::string());
  PutTime(j, "at", Time());
  EXPECT_EQ(DumpJSON(j), "{\"zeta\":1,\"alpha\":\"bad\xEF\xBF\xBD\",\"at\":\"0001-01-01T00:00:00Z\"}");
}

TEST(JSON, ReadersKeepDefaultsAndRefuseWrongTypes) {
  auto j = ParseJSON(R"({"name":"a","port":10001,"on":true,"keys":["x"],"at":"1970-01-01T00:00:10Z","nul":null})");
  ASSERT_TRUE(j.ok());
  std::string name, missing = "keep";
  int port = 0;
  bool on = false;
  std::vector<std::string> keys;
  Time at;
  EXPECT_TRUE(ReadJSON(*j, "name", &name).ok());
  EXPECT_TRUE(ReadJSON(*j, "missing", &missing).ok());
  // Reuses the variable of the missing key: both reads succeed and leave "keep" in place.
  EXPECT_TRUE(ReadJSON(*j, "nul", &missing).ok());
  EXPECT_TRUE(ReadJSON(*j, "port", &port).ok());
  EXPECT_TRUE(ReadJSON(*j, "on", &on).ok());
  EXPECT_TRUE(ReadJSON(*j, "keys", &keys).ok());
  EXPECT_TRUE(ReadJSON(*j, "at", &at).ok());
  EXPECT_EQ(name, "a");
  EXPECT_EQ(missing, "keep");
  EXPECT_EQ(port, 10001);
  EXPECT_TRUE(on);
  EXPECT_EQ(keys, std::vector<std::string>{"x"});
  EXPECT_EQ(at.Unix(), 10);
  EXPECT_FALSE(ReadJSON(*j, "name", &port).ok());
  EXPECT_FALSE(ReadJSON(*j, "port", &name).ok());
  EXPECT_FALSE(ParseJSON("{").ok());
  int64_t big = 0;
  // This is 2^64-1, which parses as an unsigned number and is refused only when read into a signed
  // field.
  auto huge = ParseJSON(R"({"uid":18446744073709551615})");
  ASSERT_TRUE(huge.ok());
  EXPECT_FALSE(ReadJSON(*huge, "uid", &big).ok());  // not wrapped to -1
  EXPECT_EQ(big, 0);
}

TEST(JSON, IntegersAreTakenOnlyWhenWrittenAsIntegersInRange) {
  // Refusals come by two routes. 9223372036854775808 still fits an unsigned 64-bit number and
  // fails the range check, while 18446744073709551616 fits no 64-bit integer, is parsed as
  // floating point and fails the type check, as 3.0 and 3e2 do.
  struct {
    std::string value;
    bool ok64;
    int64_t want64;
    bool ok32;
  } cases[] = {
      {"3", true, 3, true},
      {"-1", true, -1, true},
      {"0", true, 0, true},
      {"9223372036854775807", true, INT64_MAX, false},
      {"-9223372036854775808", true, INT64_MIN, false},
      {"2147483647", true, INT32_MAX, true},
      {"-2147483649", true, int64_t{INT32_MIN} - 1, false},
      {"9223372036854775808", false, 0, false},
      {"-9223372036854775809", false, 0, false},
      {"18446744073709551616", false, 0, false},
      {"1e300", false, 0, false},
      {"-1e300", false, 0, false},
      {"1e30", false, 0, false},
      {"3.0", false, 0, false},
      {"3.5", false, 0, false},
      {"3e2", false, 0, false},
      {"-0.0", false, 0, false},
      {"\"3\"", false, 0, false},
      {"true", false, 0, false},
      {"[3]", false, 0, false},
      {"{}", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto j = ParseJSON("{\"n\":" + c.value + "}");
    ASSERT_TRUE(j.ok());
    // 42 is the want64 of no case, so finding it afterwards proves that a refused read wrote
    // nothing.
    int64_t n64 = 42;
    EXPECT_EQ(ReadJSON(*j, "n", &n64).ok(), c.ok64);
    EXPECT_EQ(n64, c.ok64 ? c.want64 : 42);
    int n32 = 42;
    EXPECT_EQ(ReadJSON(*j, "n", &n32).ok(), c.ok32);
    if (!c.ok32) {
      EXPECT_EQ(n32, 42);
    }
  }
  // null is as good as absent, as for every other field.
  auto null = ParseJSON(R"({"n":null})");
  ASSERT_TRUE(null.ok());
  int64_t kept = 7;
  EXPECT_TRUE(ReadJSON(*null, "n", &kept).ok());
  EXPECT_EQ(kept, 7);
  auto frac = ParseJSON(R"({"lines":3.5})");
  ASSERT_TRUE(frac.ok());
  EXPECT_EQ(ReadJSON(*frac, "lines", &kept).error().message(),
            "json: cannot read number as integer for field \"lines\"");
}

// n levels of arrays around 0.
std::string Arrays(size_t n) { return std::string(n, '[') + "0" + std::string(n, ']'); }
// n levels of {"a":...,"b":2} around 0.
std::string Objects(size_t n) {
  // Objects(2) is {"a":{"a":0,"b":2},"b":2}. The member after each nested value checks that the
  // parser returns to the right enclosing object.
  std::string s;
  for (size_t i = 0; i < n; ++i) s += R"({"a":)";
  s += "0";
  for (size_t i = 0; i < n; ++i) s += R"(,"b":2})";
  return s;
}
// n levels alternating an object and an array.
std::string Mixed(size_t n) {
  std::string open, close;
  // Even levels are objects and odd ones arrays, so Mixed(2) is {"k":[0]}. Closers go in at the
  // front because the innermost level must close first.
  for (size_t i = 0; i < n; ++i) {
    open += i % 2 ? "[" : R"({"k":)";
    close.insert(0, i % 2 ? "]" : "}");
  }
  return open + "0" + close;
}

// Both parsers get the same texts, at 512 levels, at 513, and far deeper. The unclosed case
// expects the depth message as well: the limit is hit at the 513th bracket, long before the input
// runs out.
TEST(JSON, NestingUpToTheLimitIsTakenAndDeeperRefused) {
  const std::string refused = "invalid JSON: nested deeper than 512 levels";
  struct {
    std::string name;
    std::string text;
    bool ok;
  } cases[] = {
      {"arrays at the limit", Arrays(kMaxJSONDepth), true},
      {"arrays past it", Arrays(kMaxJSONDepth + 1), false},
      {"objects at the limit", Objects(kMaxJSONDepth), true},
      {"objects past it", Objects(kMaxJSONDepth + 1), false},
      {"mixed at the limit", Mixed(kMaxJSONDepth), true},
      {"mixed past it", Mixed(kMaxJSONDepth + 1), false},
      {"arrays in a member, 200 KB", R"({"name":)" + Arrays(100000) + R"(,"b":0})", false},
      {"objects, 8,000 levels", Objects(8000), false},
      {"unclosed", std::string(100000, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = ParseJSON(c.text);
    ASSERT_EQ(j.ok(), c.ok);
    if (c.ok) {
      // The generators write compact text in the dump's own form, so a faithful parse gives back
      // the same characters.
      EXPECT_EQ(DumpJSON(*j), c.text);
    } else {
      EXPECT_EQ(j.error().message(), refused);
    }
    std::istringstream in(c.text);
    auto v = ReadJSONValue(in);
    ASSERT_EQ(v.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(v.error().message(), "JSON nested deeper than 512 levels");
    }
  }
}

// A document is the whole text: nothing may follow it but white space, and
// a NUL byte is no end of the input.
TEST(JSON, ParseRefusesAnythingAfterTheDocument) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL bytes; a plain literal converted to std::string would end
  // at the first one and drop the part under test.
  const std::string cases[] = {
      "{\"a\":1}\0{\"b\":[[[garbage"s,
      "{\"a\":1}\0"s,
      "{\"a\":1} \0 "s,
      "\0{\"a\":1}"s,
      "[1,2]\0]"s,
      "\"a\0b\""s,
      "7\0"s,
      "{\"a\":1}}"s,
      "{\"a\":1} x"s,
      "null,"s,
  };
  for (const std::string& text : cases) {
    auto j = ParseJSON(text);
    // The message is built only if the assertion fails, which is when j holds a value to dump.
    ASSERT_FALSE(j.ok()) << Quote(text) << " read as " << DumpJSON(*j);
    EXPECT_EQ(j.error().message(), "invalid JSON") << Quote(text);
  }
  // An escaped NUL inside a string is valid, as is white space on either side of the document.
  EXPECT_TRUE(ParseJSON(" {\"a\":\"\\u0000\"}\n\t"s).ok());
}

TEST(JSON, ReadersKeepKeyOrderAndTheLastOfRepeatedKeys) {
  auto j = ParseJSON(R"( {"z":1,"a":{"y":[1,{"q":null}],"b":true},"z":3,"m":"x","a":{"c":2}} )");
  ASSERT_TRUE(j.ok());
  // z stays first but takes 3. The second a replaces the first whole rather than merging with it,
  // so y and b are gone.
  EXPECT_EQ(DumpJSON(*j), R"({"z":3,"a":{"c":2},"m":"x"})");
  EXPECT_EQ(ParseJSON("[1] [2]").error().message(), "invalid JSON");
  EXPECT_EQ(ParseJSON("").error().message(), "invalid JSON");

  // The stream reader stops at the end of the first value.
  std::istringstream in(R"({"b":1,"a":[2.5,-3,"s"]}tail)");
  auto v = ReadJSONValue(in);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(DumpJSON(*v), R"({"b":1,"a":[2.5,-3,"s"]})");
  // Reading the rest of the stream shows that not one character past the closing brace was taken.
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "tail");
  std::istringstream bad("[1,");
  // The stream reader passes on the parser's description, without its bracketed exception prefix,
  // where ParseJSON says only "invalid JSON".
  EXPECT_EQ(ReadJSONValue(bad).error().message(),
            "parse error at line 1, column 4: syntax error while parsing value - unexpected end of input; "
            "expected '[', '{', or a literal");
}

TEST(Random, IdentifierShape) {
  // Expects twelve lowercase hex digits, and a different value from the next call.
  std::string id = RandomID();
  ASSERT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(RandomID(), id);
}

}  // namespace
}  // namespace vennic
