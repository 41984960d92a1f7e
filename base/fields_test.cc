/*
 * Checks that one field list per record drives both directions of the JSON conversion. InnerFields
 * and OuterFields are templates over the io object and the record, so fields::Encode and
 * fields::Decode run the same body. The tests compare exact output text, a round trip through both
 * directions, and the messages of refused input.
 */
#include "base/fields.h"

#include <gtest/gtest.h>

namespace vennic {
namespace {

struct Inner {
  int64_t n = 0;
  bool operator==(const Inner&) const = default;
};

template <typename IO, typename R>
Status InnerFields(IO& io, R& v) {
  return io("n", v.n);
}

Json ToJSON(const Inner& v) { return fields::Encode(v, [](auto& io, auto& r) { return InnerFields(io, r); }); }
Status FromJSON(const Json& j, Inner* out) {
  return fields::Decode(j, out, [](auto& io, auto& r) { return InnerFields(io, r); });
}

struct Outer {
  std::string name;
  int64_t count = 0;
  bool on = false;
  std::vector<std::string> tags;
  std::vector<Inner> items;
  std::optional<Inner> extra;
  std::string note;
  bool operator==(const Outer&) const = default;
};

template <typename IO, typename R>
Status OuterFields(IO& io, R& v) {
  // The order of these calls is the order of keys in the output. Each VN_TRY leaves at the first
  // error, so later fields are not visited after a failure.
  VN_TRY(io("name", v.name));
  VN_TRY(io("count", v.count));
  VN_TRY(io("on", v.on));
  // Fields listed through Omit are left out while empty; the three above are written even at their
  // defaults, so Outer{} gives only name, count and on.
  VN_TRY(io.Omit("tags", v.tags));
  VN_TRY(io.Omit("items", v.items));
  VN_TRY(io.Omit("extra", v.extra));
  VN_TRY(io.Omit("note", v.note));
  return Ok();
}

Json Encode(const Outer& v) {
  return fields::Encode(v, [](auto& io, auto& r) { return OuterFields(io, r); });
}
Status Decode(const Json& j, Outer* out) {
  return fields::Decode(j, out, [](auto& io, auto& r) { return OuterFields(io, r); });
}

TEST(FieldsTest, RawTextIsWrittenAsItsJSON) {
  struct Doc {
    std::string schema;
  };
  auto text = [](const Doc& d) {
    return fields::Encode(d, [](auto& io, auto& r) { return io.Raw("schema", r.schema); }).dump();
  };
  // Valid text is embedded as a value, not as a quoted string; text that does not parse becomes
  // null.
  EXPECT_EQ(text({R"({"a":[1]})"}), R"({"schema":{"a":[1]}})");
  EXPECT_EQ(text({"not json"}), R"({"schema":null})");
}

TEST(FieldsTest, WritesInListOrderAndOmitsEmptyFields) {
  EXPECT_EQ(Encode(Outer{}).dump(), R"({"name":"","count":0,"on":false})");
  Outer full{"a", -3, true, {"x"}, {{1}, {2}}, Inner{7}, "n"};
  EXPECT_EQ(Encode(full).dump(),
            R"({"name":"a","count":-3,"on":true,"tags":["x"],"items":[{"n":1},{"n":2}],)"
            R"("extra":{"n":7},"note":"n"})");
  Outer back;
  ASSERT_TRUE(Decode(Encode(full), &back).ok());
  EXPECT_EQ(back, full);
}

TEST(FieldsTest, Reading) {
  struct Case {
    const char* json;
    const char* error;  // empty: reads
  };
  const Case cases[] = {
      {"null", ""},
      {R"({"name":null,"unknown":1})", ""},
      {"[]", "json: cannot read array as object"},
      {R"({"count":18446744073709551615})", "json: number out of range for field \"count\""},
      {R"({"items":{}})", "json: cannot read object as list of objects for field \"items\""},
      {R"({"items":[null]})", "json: null entry in the list of field \"items\""},
      {R"({"items":[[]]})", "json: field \"items\": json: cannot read array as object"},
      {R"({"extra":3})", "json: field \"extra\": json: cannot read number as object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Outer v;
    // Set beforehand to show what Decode does to old contents: a failed read leaves them alone, a
    // successful one replaces the whole record, so even null resets name to "".
    v.name = "kept";
    Status st = Decode(Json::parse(c.json), &v);
    // Tests the first character, so an empty message marks a case that must read.
    if (*c.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(v.name, "kept");
    } else {
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(v, Outer{});
    }
  }
}

}  // namespace
}  // namespace vennic
