/*
 * Pins down the JSON text that is written and the input that is refused. Values go through Marshal
 * or MarshalIndent and are compared byte for byte, which covers escapes, number forms, key order
 * and empty containers. Text goes through ParseJSON, which answers with a value or an error. The
 * nesting limit is tried at its edge and with input 100000 levels deep.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace orlank::core {
namespace {

TEST(JsonTest, MarshalEscapesLikeAGoEncoder) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"D:\\Data", R"("D:\\Data")"},
      {"quote\" nl\n tab\t cr\r", R"("quote\" nl\n tab\t cr\r")"},
      {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\b\f")"},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff\xfe end", R"("bad\ufffd\ufffd end")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(Json(c.in)), c.want) << c.in;
}

TEST(JsonTest, NumbersInShortestForm) {
  struct Case {
    Json in;
    std::string want;
  };
  // Exponents begin at 1e21 and 1e-7; 1e20 and 0.000001 are still written out. A whole double
  // loses its fraction, and the largest unsigned 64-bit value must not pass through a signed or
  // floating type.
  const Case cases[] = {
      {Json(42), "42"},          {Json(-7), "-7"},
      {Json(18446744073709551615ULL), "18446744073709551615"},
      {Json(12345.0), "12345"},  {Json(0.5), "0.5"},
      {Json(1e21), "1e+21"},     {Json(1e20), "100000000000000000000"},
      {Json(1e-7), "1e-7"},      {Json(0.000001), "0.000001"},
      {Json(0.0), "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.want);
}

TEST(JsonTest, IndentKeepsOrderAndEmptyContainersCompact) {
  Json j = Json::object();
  // "z" goes in before "a" and must come out first: objects keep the order of insertion.
  j["z"] = 1;
  j["a"] = Json::array({true, nullptr});
  j["empty"] = Json::object();
  j["none"] = Json::array();
  j["nested"] = Json{{"k", "v"}};
  EXPECT_EQ(MarshalIndent(j),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"nested\": {\n"
            "    \"k\": \"v\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(Marshal(j), R"({"z":1,"a":[true,null],"empty":{},"none":[],"nested":{"k":"v"}})");
}

TEST(JsonTest, SortKeysAtEveryLevel) {
  auto j = ParseJSON(R"({"b":{"y":1,"x":2},"a":[{"d":1,"c":2}]})");
  ASSERT_TRUE(j);
  // Sorting reaches objects inside arrays, while array elements keep their places.
  EXPECT_EQ(Marshal(SortKeys(*j)), R"({"a":[{"c":2,"d":1}],"b":{"x":2,"y":1}})");
}

TEST(JsonTest, ParseFailsWithoutThrowing) {
  auto bad = ParseJSON("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("invalid JSON"), std::string::npos);
  // A bare null is a complete document, so a successful result can hold a null value.
  EXPECT_TRUE(ParseJSON("null"));
}

// Puts levels copies of open before inner and as many of close after it: nested(2, "[", "1", "]")
// gives "[[1]]". An empty close leaves the text unfinished.
std::string nested(int levels, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += inner;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(JsonTest, NestingBeyondTheLimitIsRefusedNotBuilt) {
  struct Case {
    std::string name;
    std::string text;
    int maxDepth;
    bool ok;
  };
  // Depth counts the containers open at one time, not scalars: {"a":{"b":[]}} reaches 3, and one
  // more array inside makes 4. Deep input that is never closed must report the depth and not a
  // syntax error, so the limit has to act during parsing.
  const Case cases[] = {
      {"arrays at the default limit", nested(kMaxJSONDepth, "[", "1", "]"), kMaxJSONDepth, true},
      {"arrays one past the default limit", nested(kMaxJSONDepth + 1, "[", "", "]"), kMaxJSONDepth,
       false},
      {"100000 arrays", nested(100000, "[", "", "]"), kMaxJSONDepth, false},
      {"100000 objects", nested(100000, R"({"k":)", "null", "}"), kMaxJSONDepth, false},
      {"deep inside a shallow document", R"({"a":[1,2],"b":)" + nested(100000, "[", "", "]") + "}",
       kMaxJSONDepth, false},
      {"unclosed deep input", nested(100000, "[", "", ""), kMaxJSONDepth, false},
      {"a small limit", R"({"a":{"b":[]}})", 3, true},
      {"one past a small limit", R"({"a":{"b":[[]]}})", 3, false},
      {"siblings do not add up", R"([[1],[2],{"a":[3]}])", 3, true},
  };
  for (const auto& c : cases) {
    auto r = ParseJSON(c.text, c.maxDepth);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // A failed EXPECT does not end the test, so r is checked again before its error is read.
    if (!c.ok && !r) {
      EXPECT_TRUE(r.error().Is(kErrJSONTooDeep)) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r.error().Message(),
                fmt::format("invalid JSON: nested deeper than {} levels", c.maxDepth))
          << c.name;
    }
  }
  // A syntax error in shallow input keeps the decoder's explanation.
  auto bad = ParseJSON("[1,]");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(kErrJSONTooDeep));
  EXPECT_NE(bad.error().Message().find("syntax error"), std::string::npos) << bad.error().Message();
}

}  // namespace
}  // namespace orlank::core
