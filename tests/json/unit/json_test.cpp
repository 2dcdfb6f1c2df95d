/*
 * Tests the JSON reader and writer. parse accepts exactly one value with optional surrounding
 * whitespace, rejects everything else with a message in the agent's own words, and keeps members
 * in order, duplicates included, along with whether each number was unsigned, negative or
 * floating. The read helpers accept only whole, in-range integers, enums as text or as a
 * one-member object, several UUID spellings, records as an object or a positional array, and a tag
 * found once anywhere in an object. Writer emits compact text in call order, with escapes and
 * fixed float forms.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "json/read.h"
#include "json/value.h"
#include "json/write.h"

namespace quorin_agent::json {
namespace {

TEST(JsonParse, AcceptsOneValueWithSurroundingWhitespace) {
  const std::string_view ok[] = {"{}", " \t\r\n{\"a\":1} \n", "[1,2]", "\"x\"", "1", "null"};
  for (auto text : ok) EXPECT_TRUE(parse(text).has_value()) << text;
}

TEST(JsonParse, RejectsBadDocuments) {
  // Rejected: trailing text, two documents, trailing commas, single quotes, an invalid UTF-8 byte,
  // comments, a missing colon and a leading zero; each rejection must also carry a non-empty
  // message.
  const std::string_view bad[] = {"", "   ", "{} x", "{}{}", "{\"a\":1,}", "[1,]", "{'a':1}",
                                  "\"\xff\"", "/* c */ {}", "{\"a\" 1}", "01",
                                  // A byte-order mark is not whitespace, wherever it stands.
                                  "\xEF\xBB\xBF{}", " \xEF\xBB\xBF{}", "{}\xEF\xBB\xBF"};
  for (auto text : bad) {
    auto r = parse(text);
    EXPECT_FALSE(r.has_value()) << text;
    if (!r) {
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

TEST(JsonParse, DepthLimitIs128) {
  // nested(n) is n '[' then n ']', so 128 levels parse and 129 fail with a fixed message.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(128)).has_value());
  auto deep = parse(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

// The reader's descriptions are the agent's own words, never the JSON library's exception text.
TEST(JsonParse, DescribesErrorsInItsOwnWords) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Columns point at the offending character: in "1e999" column 5 is the last digit, in
  // {"a":[-1E+400]} column 13 is the number's last digit, and in {"a" 1} column 6 is the 1 where
  // ':' was expected.
  const Case cases[] = {
      {"1e999", "number out of range at line 1 column 5"},
      {"{\"a\":[-1E+400]}", "number out of range at line 1 column 13"},
      {"{\"a\" 1}",
       "syntax error while parsing object separator - unexpected number literal; "
       "expected ':' at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().message.find("json.exception"), std::string::npos) << c.text;
  }
}

TEST(JsonParse, KeepsDuplicateMembersAndNumberKinds) {
  // 1 stays unsigned, -1 signed, 1.0 and 1e3 become Float although whole, 18446744073709551615 is
  // the uint64 maximum and stays integer, and one more becomes Float.
  auto v =
      parse(R"({"a":1,"a":-1,"b":1.0,"c":1e3,"d":18446744073709551615,"e":18446744073709551616})");
  ASSERT_TRUE(v.has_value());
  const Object& o = *v->object();
  ASSERT_EQ(o.size(), 6u);
  EXPECT_EQ(o[0].second, Value{std::uint64_t{1}});
  EXPECT_EQ(o[1].second, Value{std::int64_t{-1}});
  EXPECT_TRUE(std::holds_alternative<Float>(o[2].second.data));
  EXPECT_TRUE(std::holds_alternative<Float>(o[3].second.data));
  EXPECT_EQ(o[4].second, Value{std::numeric_limits<std::uint64_t>::max()});
  EXPECT_TRUE(std::holds_alternative<Float>(o[5].second.data));
}

TEST(JsonRead, IntegersMustBeWholeAndInRange) {
  struct Case {
    const char* text;
    bool u32_ok;
  };
  // 4294967295 is the largest u32; 1.0 and 1e3 fail because they were parsed as Float, and a
  // string or null is never read as a number.
  const Case cases[] = {{"4294967295", true}, {"4294967296", false}, {"-1", false},
                        {"1.0", false},       {"1e3", false},        {"\"1\"", false},
                        {"0", true},          {"null", false}};
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(read_u32(*v).has_value(), c.u32_ok) << c.text;
  }
  EXPECT_TRUE(read_u64(*parse("18446744073709551615")));
  EXPECT_FALSE(read_u16(*parse("65536")));
  EXPECT_EQ(*read_u8(*parse("255")), 255);
  EXPECT_EQ(read_u8(*parse("256")).error().message, "invalid value: integer `256`, expected u8");
  // The int64 minimum reads; 9223372036854775808 is one past the int64 maximum and is refused.
  EXPECT_EQ(*read_i64(*parse("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(read_i64(*parse("9223372036854775808")));
}

TEST(JsonRead, EnumsFromTextOrOneMemberObject) {
  static constexpr std::string_view kRoles[] = {"device", "viewer"};
  struct Case {
    const char* text;
    std::optional<std::size_t> index;
  };
  // The result is an index into kRoles, matched case-sensitively; the object form needs exactly
  // one member, whose value is null or an empty object.
  const Case cases[] = {
      {R"("viewer")", 1},
      {R"({"viewer":null})", 1},
      {R"({"device":{}})", 0},
      {R"("Viewer")", std::nullopt},
      {"1", std::nullopt},
      {R"({"viewer":1})", std::nullopt},
      {"{}", std::nullopt},
      {R"({"viewer":null,"device":null})", std::nullopt},
      {R"({"viewer":{"a":1}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_enum(*parse(c.text), kRoles);
    EXPECT_EQ(r.has_value() ? std::optional(*r) : std::nullopt, c.index) << c.text;
  }
}

TEST(JsonRead, UuidForms) {
  // Bare hex, hyphenated in either case, braced and lowercase urn:uuid: forms all format back as
  // lowercase hyphenated text.
  const char* ok[] = {"67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"};
  for (const char* text : ok) {
    auto u = parse_uuid(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(format_uuid(*u), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  }
  const char* bad[] = {"",
                       "67e55044-10b1-426f-9247-bb680e5fe0c",
                       "67e5504410b1426f9247bb680e5fe0cg",
                       "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
                       "67e55044_10b1_426f_9247_bb680e5fe0c8",
                       "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8"};
  for (const char* text : bad) EXPECT_FALSE(parse_uuid(text)) << text;
}

TEST(JsonRead, RecordObjectAndArrayForms) {
  // The field order also fixes the array form, so ["c","0",1] fills candidate, sdpMid and
  // sdpMLineIndex in turn, and a fourth element fails.
  static constexpr std::string_view kFields[] = {"candidate", "sdpMid", "sdpMLineIndex"};
  struct Case {
    const char* text;
    bool ok;
  };
  // Unknown members are ignored even when repeated, a known member repeated fails, candidate must
  // be present and not null, and sdpMid may be null.
  const Case cases[] = {
      {R"({"candidate":"c"})", true},
      {R"({"sdpMid":null,"candidate":"c","foo":[1,{"x":2}]})", true},
      {R"({"candidate":"c","candidate":"d"})", false},
      {R"({"foo":1,"foo":2,"candidate":"c"})", true},
      {R"({"sdpMid":"0"})", false},
      {R"({"candidate":null})", false},
      {R"(["c"])", true},
      {R"(["c","0",1])", true},
      {R"(["c","0",1,2])", false},
      {R"([])", false},
      {R"("c")", false},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto rec = Record::open(*v, kFields, "IceCandidatePayload");
    bool ok = rec.has_value() && rec->required("candidate", read_string).has_value() &&
              rec->optional("sdpMid", read_string).has_value() &&
              rec->optional("sdpMLineIndex", read_u16).has_value();
    EXPECT_EQ(ok, c.ok) << c.text;
  }
}

TEST(JsonRead, TaggedAnywhereOnce) {
  // The tag member may stand anywhere in an object but only once, even when repeated with the same
  // value; in the array form the first element is the tag.
  static constexpr std::string_view kTags[] = {"peer_ready", "quality-change"};
  struct Case {
    const char* text;
    std::optional<std::size_t> index;
  };
  const Case cases[] = {
      {R"({"sessionId":"s1","type":"peer_ready","peer":"viewer"})", 0},
      {R"({"type":"quality-change"})", 1},
      {R"({"type":"peer_ready","type":"peer_ready"})", std::nullopt},
      {R"({"sessionId":"s1"})", std::nullopt},
      {R"({"type":"Peer_Ready"})", std::nullopt},
      {R"({"type":"quality_change"})", std::nullopt},
      {R"({"type":1})", std::nullopt},
      {R"(["peer_ready","s1"])", 0},
      {R"([])", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_tagged(*parse(c.text), "type", kTags);
    EXPECT_EQ(r.has_value() ? std::optional(r->index) : std::nullopt, c.index) << c.text;
  }
}

TEST(JsonWrite, CompactOrderedAndEscaped) {
  Writer w;
  w.begin_object()
      .field("type", "ice_candidate")
      .field("sessionId", "s\"1\\/\x7f")
      .key("candidate")
      .begin_object()
      .field("candidate", "a\b\t\n\f\r\x01\x1f ü")
      .key("sdpMid")
      .null()
      .key("n")
      .number(std::uint64_t{42})
      .end_object()
      .key("list")
      .begin_array()
      .boolean(true)
      .number(std::int64_t{-3})
      .end_array()
      .end_object();
  EXPECT_EQ(w.str(),
            "{\"type\":\"ice_candidate\",\"sessionId\":\"s\\\"1\\\\/\x7f\",\"candidate\":"
            "{\"candidate\":\"a\\b\\t\\n\\f\\r\\u0001\\u001f ü\",\"sdpMid\":null,\"n\":42},"
            "\"list\":[true,-3]}");
}

TEST(JsonWrite, FloatForms) {
  struct Case {
    float value;
    const char* text;
  };
  // A whole value keeps ".0", negative zero keeps its sign, 1e20 uses exponent form, and infinity
  // or NaN become null.
  const Case cases[] = {{12.5f, "12.5"},
                        {3.0f, "3.0"},
                        {0.1f, "0.1"},
                        {-0.0f, "-0.0"},
                        {1e20f, "1e+20"},
                        {std::numeric_limits<float>::infinity(), "null"},
                        {std::numeric_limits<float>::quiet_NaN(), "null"}};
  for (const auto& c : cases) {
    Writer w;
    w.f32(c.value);
    EXPECT_EQ(w.str(), c.text);
  }
}

}  // namespace
}  // namespace quorin_agent::json
