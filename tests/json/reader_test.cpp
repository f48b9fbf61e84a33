#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/fields.hpp"
#include "json/text_reader.hpp"
#include <nlohmann/json.hpp>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace velta::json {
namespace {

JResult<std::string> string_of(std::string_view text) {
  return read_whole_text(text, [](Reader& r) { return read_text(r); });
}

TEST(TextReader, Strings) {
  struct Case {
    std::string input;
    std::string value;
  };
  std::vector<Case> ok = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"\xf0\x9f\x98\x80 raw\"", "\xf0\x9f\x98\x80 raw"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const auto& c : ok) {
    auto r = string_of(c.input);
    ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.value) << c.input;
  }

  struct Bad {
    std::string input;
    std::string error;
  };
  std::vector<Bad> bad = {
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},          // truncated sequence
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},      // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // above U+10FFFF
      {"5", "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"[]", "invalid type: sequence, expected a string at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
  };
  for (const auto& c : bad) {
    auto r = string_of(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().to_string(), c.error) << c.input;
  }
}

TEST(TextReader, Numbers) {
  auto u64_of = [](std::string_view text) { return read_whole_text(text, [](Reader& r) { return read_u64(r); }); };
  EXPECT_EQ(*u64_of("0"), 0u);
  EXPECT_EQ(*u64_of("-0"), 0u);
  EXPECT_EQ(*u64_of(" 18446744073709551615 "), ~std::uint64_t{0});
  struct Bad {
    std::string input;
    std::string error;
  };
  std::vector<Bad> bad = {
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1e-400", "invalid type: floating point `0.0`, expected u64 at line 1 column 6"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {"null", "invalid type: null, expected u64 at line 1 column 4"},
      {"{}", "invalid type: map, expected u64 at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
  };
  for (const auto& c : bad) {
    auto r = u64_of(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().to_string(), c.error) << c.input;
  }
  auto u8 = read_whole_text("256", [](Reader& r) { return read_u8(r); });
  EXPECT_EQ(u8.error().to_string(), "invalid value: integer `256`, expected u8 at line 1 column 3");
}

TEST(TextReader, ContainerSyntax) {
  struct Bad {
    std::string input;
    std::string error;
  };
  std::vector<Bad> bad = {
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:1}", "key must be a string at line 1 column 2"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n\n  x", "expected value at line 3 column 3"},
  };
  for (const auto& c : bad) {
    auto r = parse_value(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().to_string(), c.error) << c.input;
  }
}

TEST(ParseValue, KeysSortedAndLastDuplicateWins) {
  auto v = parse_value(R"({"b":1,"a":[true,null,-2,1.5,"x"],"b":{"c":2}})");
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_EQ(v->dump(), R"({"a":[true,null,-2,1.5,"x"],"b":{"c":2}})");
  EXPECT_TRUE((*v)["a"][2].is_number_integer());
  auto big = parse_value("18446744073709551615");
  EXPECT_TRUE(big->is_number_unsigned());
  EXPECT_TRUE(parse_value("18446744073709551616")->is_number_float());
}

TEST(ParseValue, DepthLimit) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_value(ok).has_value());
  std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_value(too_deep).error().to_string(), "recursion limit exceeded at line 1 column 128");
  // Far deeper input stops at the limit without exhausting the stack.
  for (const std::string& deep : {std::string(100000, '['), [] {
                                    std::string s;
                                    for (int i = 0; i < 100000; ++i) s += "{\"k\":";
                                    return s;
                                  }()}) {
    auto r = parse_value(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
  }
}

TEST(TextReader, SkipValueIsIterativeAndChecksSyntax) {
  auto skip = [](std::string_view text, SkipDepth depth) {
    return read_whole_text(text, [depth](Reader& r) -> JResult<bool> {
      if (auto st = r.skip_value(depth); !st) return Err(std::move(st.error()));
      return true;
    });
  };
  for (SkipDepth depth : {SkipDepth::Unlimited, SkipDepth::Counted}) {
    EXPECT_TRUE(skip(R"({"a":[1,{"b":[[],{}]},"s"],"c":null})", depth).has_value());
    EXPECT_EQ(skip(R"({"a":[1,]})", depth).error().to_string(), "trailing comma at line 1 column 9");
    EXPECT_EQ(skip(R"({"a":1,})", depth).error().to_string(), "trailing comma at line 1 column 8");
    EXPECT_EQ(skip(std::string(100000, '['), depth).error().message,
              depth == SkipDepth::Counted ? "recursion limit exceeded" : "EOF while parsing a list");
  }

  // Unlimited: any depth is read and dropped, and leaves nothing open behind it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"k\":";
    return s + "1" + std::string(100000, '}');
  }();
  for (const std::string& text : {deep, deep_objects}) {
    EXPECT_TRUE(skip(text, SkipDepth::Unlimited).has_value());
    const std::size_t column = text[0] == '[' ? 128 : 127 * 5 + 1;  // at the 128th opening
    EXPECT_EQ(skip(text, SkipDepth::Counted).error().to_string(),
              "recursion limit exceeded at line 1 column " + std::to_string(column));
  }
  EXPECT_EQ(skip(deep + "]", SkipDepth::Unlimited).error().message, "trailing characters");

  // Counted, the limit is the one for values read: 127 open containers pass.
  EXPECT_TRUE(skip(std::string(127, '[') + std::string(127, ']'), SkipDepth::Counted).has_value());

  // A record skips unknown values at any depth and its own depth stays where it was.
  auto nested_pair = [&](std::string_view extra) {
    return read_whole_text("[" + std::string(extra) + ",[[1]]]", [](Reader& r) -> JResult<std::uint64_t> {
      if (auto st = r.enter_array("a sequence"); !st) return Err(std::move(st.error()));
      if (auto more = r.next_element(); !more) return Err(std::move(more.error()));
      if (auto st = r.skip_value(SkipDepth::Unlimited); !st) return Err(std::move(st.error()));
      if (auto more = r.next_element(); !more) return Err(std::move(more.error()));
      auto v = read_list(r, [](Reader& rr) { return read_list(rr, read_u64); });
      if (!v) return Err(std::move(v.error()));
      if (auto st = r.end_array(); !st) return Err(std::move(st.error()));
      return (*v)[0][0];
    });
  };
  auto read = nested_pair(deep);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, 1u);
}

TEST(Writer, EscapesAndLayout) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("s");
  w.string("q\"b\\\n\x01\x7f\xc3\xa9\xff");
  w.key("n");
  w.begin_array();
  w.u64(18446744073709551615u);
  w.u128(kU128Max);
  w.i64(-5);
  w.boolean(false);
  w.null();
  w.byte_array(Bytes{0, 255});
  w.end_array();
  w.key("e");
  w.begin_object();
  w.end_object();
  w.end_object();
  EXPECT_EQ(out,
            "{\"s\":\"q\\\"b\\\\\\n\\u0001\x7f\xc3\xa9\\ufffd\",\"n\":[18446744073709551615,"
            "340282366920938463463374607431768211455,-5,false,null,[0,255]],\"e\":{}}");
  // Whatever the writer produces is valid JSON text.
  EXPECT_TRUE(parse_value(out).has_value());
}

}  // namespace
}  // namespace velta::json
