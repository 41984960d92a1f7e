/*
 * Pins down the reader's behaviour, message texts included. One test feeds Check with accepted and
 * faulty texts, the next compares the slices of Members and Elements byte for byte, and the last
 * two cover string decoding and the typed readers of Fields. Several literals are split between
 * raw and ordinary strings, because some cases need real control or non-ASCII bytes and others
 * need the backslash escapes themselves.
 */
#include "node/sandbox/rawjson.h"

#include <gtest/gtest.h>

#include "base/json_read.h"

namespace vennic::sandbox::rawjson {
namespace {

TEST(RawJSONTest, CheckNamesTheFirstFault) {
  struct Case {
    std::string text;
    std::string want;  // empty: accepted
  };
  // Each faulty text has its fault where a different state or scanner meets it. The byte 0xFF
  // inside a string is accepted, since Check does not validate UTF-8, and "01" fails only after
  // the number 0 has ended.
  std::vector<Case> cases = {
      {R"( {"a": [1, -0.5e+3, true, false, null, "x\"\\\/\b\f\n\r\t\u00e9"], "b": {}} )", ""},
      {"[]", ""},
      {"\"\xff\"", ""},
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"(["abc)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"01", "invalid character '1' after top-level value"},
      {"-", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {std::string(kMaxJSONDepth + 1, '['), "exceeded max depth"},
  };
  for (const auto& tc : cases) {
    Status s = Check(tc.text);
    if (tc.want.empty()) {
      // The message is streamed only when the expectation fails, which is when s holds an error to
      // read.
      EXPECT_TRUE(s.ok()) << tc.text << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.ok()) << tc.text;
      // The text is cut to 20 characters because the nesting case is longer than kMaxJSONDepth.
      EXPECT_EQ(s.error().message(), tc.want) << tc.text.substr(0, 20);
    }
  }
  // Nesting up to the limit is taken.
  std::string deep = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
  EXPECT_TRUE(Check(deep).ok());
}

TEST(RawJSONTest, MembersKeepTheirBytes) {
  std::string_view obj = R"({ "a" : { "x" : [ 1 , "}" ] } , "b\u0041":"s" ,"c":-1.5e3,"d":null,"e":[]})";
  // Members relies on checked text, so a fault in the literal should stop the test here.
  ASSERT_TRUE(Check(obj).ok());
  auto m = Members(obj);
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].first, "a");
  EXPECT_EQ(m[0].second, R"({ "x" : [ 1 , "}" ] })");
  EXPECT_EQ(m[1].first, "bA");
  EXPECT_EQ(m[1].second, R"("s")");
  EXPECT_EQ(m[2].second, "-1.5e3");
  EXPECT_EQ(m[3].second, "null");
  EXPECT_EQ(m[4].second, "[]");
  EXPECT_TRUE(Members("{}").empty());

  // The "]" inside a string must not close the array.
  auto e = Elements(R"([ {"a":"]"} , 2,"x" ])");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0], R"({"a":"]"})");
  EXPECT_EQ(e[1], "2");
  EXPECT_EQ(e[2], R"("x")");
  EXPECT_TRUE(Elements("[ ]").empty());
}

TEST(RawJSONTest, StringsDecodeLeniently) {
  struct Case {
    std::string literal;
    std::string want;
  };
  // The surrogate cases are a proper pair, a high half alone, a low half alone, and a high half
  // followed by an ordinary escape that must still be decoded. The last literal has raw bytes: a
  // valid é, then FF, ED, A0 and 80, which give one U+FFFD each.
  std::vector<Case> cases = {
      {R"("a\"b\\c\/d\te")", "a\"b\\c/d\te"},
      {R"("\u00e9\u20ac")", "é€"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ude00x")", "\xef\xbf\xbdx"},
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},
      {"\"\xc3\xa9\xff\xed\xa0\x80\"", "é\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& tc : cases) EXPECT_EQ(DecodeString(tc.literal), tc.want) << tc.literal;
}

TEST(RawJSONTest, FieldsReadLikeRecords) {
  auto f = Fields::Of(R"({"s":"x","b":true,"n":-7,"l":["a",null],"z":null,"f":1.0})");
  ASSERT_TRUE(f.ok());
  std::string s = "keep";
  bool b = false;
  int64_t n = 0;
  std::vector<std::string> l;
  EXPECT_TRUE(f->String("s", &s).ok());
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(f->Bool("b", &b).ok());
  EXPECT_TRUE(b);
  EXPECT_TRUE(f->Int64("n", &n).ok());
  EXPECT_EQ(n, -7);
  EXPECT_TRUE(f->Strings("l", &l).ok());
  EXPECT_EQ(l, (std::vector<std::string>{"a", ""}));
  // Set again so that the null and the missing key can both be seen to leave it untouched.
  s = "keep";
  EXPECT_TRUE(f->String("z", &s).ok());
  EXPECT_TRUE(f->String("missing", &s).ok());
  EXPECT_EQ(s, "keep");
  // Raw tells a null from a missing key, which the typed readers for single values treat alike.
  EXPECT_EQ(f->Raw("z"), "null");
  EXPECT_FALSE(f->Raw("missing").has_value());

  EXPECT_EQ(f->String("b", &s).error().message(), "json: cannot read boolean as string for field \"b\"");
  // The literal 1.0 is refused for its form, although its value is whole.
  EXPECT_FALSE(f->Int64("f", &n).ok());
  EXPECT_FALSE(f->Bool("n", &b).ok());
  EXPECT_FALSE(f->Strings("s", &l).ok());

  EXPECT_TRUE(Fields::Of("null").ok());
  EXPECT_EQ(Fields::Of("[1]").error().message(), "json: cannot read array as an object");
}

}  // namespace
}  // namespace vennic::sandbox::rawjson
