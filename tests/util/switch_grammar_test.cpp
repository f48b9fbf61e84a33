#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/env.hpp"
#include "util/env_exact_switch.hpp"
#include "testing/scoped_env.hpp"

namespace velta::util {
namespace {

using test_support::ScopedEnv;

constexpr const char* kVar = "VELTA_TEST_SWITCH";
const std::optional<std::string> kUnset = std::nullopt;
const std::string kBadUtf8 = "\xff" "1";  // not valid UTF-8: treated as unset
const std::string kNbspYes = "\xc2\xa0yes\xe3\x80\x80";  // no-break space / ideographic space around "yes"

struct Case {
  std::optional<std::string> value;
  bool expected;
};

void check_grammar(const char* grammar, bool (*read)(const char*), const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    ScopedEnv env(kVar, c.value);
    EXPECT_EQ(read(kVar), c.expected) << grammar << " with "
                                      << (c.value ? "\"" + *c.value + "\"" : std::string("unset"));
  }
}

TEST(SwitchGrammar, EnvFlagEnabled) {
  check_grammar("env_flag_enabled", env_flag_enabled,
                {{"1", true},     {" 1 ", true},   {"true", true},  {"TRUE", true},  {"True", true},
                 {"\tyes\n", true}, {"YeS", true}, {kNbspYes, true}, {"on", false},  {"ON", false},
                 {"2", false},    {"11", false},   {"0", false},    {"false", false}, {"y", false},
                 {"", false},     {"   ", false},  {kUnset, false}, {kBadUtf8, false}});
}

TEST(SwitchGrammar, EnvFlagEnabledOrOn) {
  check_grammar("env_flag_enabled_or_on", env_flag_enabled_or_on,
                {{"1", true},   {" on ", true},  {"ON", true},    {"On", true},     {"True", true},
                 {" yes", true}, {kNbspYes, true}, {"off", false}, {"2", false},     {"enabled", false},
                 {"", false},   {kUnset, false}, {kBadUtf8, false}});
}

TEST(SwitchGrammar, FlagOneTrueExact) {
  check_grammar("flag_one_true_exact", flag_one_true_exact,
                {{"1", true},      {"true", true},   {"TRUE", true},    {"True", false},  {"tRUE", false},
                 {" 1", false},    {"true ", false}, {"yes", false},    {"YES", false},   {"on", false},
                 {"0", false},     {"", false},      {kUnset, false},   {kBadUtf8, false}});
}

TEST(SwitchGrammar, EnvFlagDefaultOn) {
  check_grammar("env_flag_default_on", env_flag_default_on,
                {{kUnset, true},  {kBadUtf8, true}, {"", true},     {"1", true},     {"2", true},
                 {"nope", true},  {"0", false},     {" 0 ", false}, {"no", false},   {"NO", false},
                 {"Off", false},  {"FALSE", false}, {"00", true}});
}

TEST(SwitchGrammar, TruthyEnvTextIsExact) {
  for (std::string_view yes : {"1", "true", "TRUE", "yes", "YES"}) EXPECT_TRUE(is_truthy_env_text(yes)) << yes;
  for (std::string_view no : {"True", "Yes", "on", " 1", "1 ", "", "2", "tRUE"}) {
    EXPECT_FALSE(is_truthy_env_text(no)) << no;
  }
  check_grammar("env_truthy_exact", env_truthy_exact,
                {{"YES", true}, {" yes", false}, {"Yes", false}, {"on", false}, {kUnset, false}, {kBadUtf8, false}});
}

TEST(SwitchGrammar, TruthySwitchStrict) {
  check_grammar("truthy_switch_strict", truthy_switch_strict,
                {{" yes ", true}, {"YES", true},   {"TRUE", true},  {"1", true},      {"\t1\n", true},
                 {"Yes", false},  {"tRUE", false}, {"on", false},   {"2", false},     {"", false},
                 {kUnset, false}, {kBadUtf8, false}});
}

TEST(SwitchGrammar, EnvFlagSetUntrimmed) {
  check_grammar("env_flag_set", env_flag_set,
                {{"1", true},     {"on", true},    {"ON", true},     {"YES", true},   {"true", true},
                 {"True", false}, {"Yes", false},  {"On", false},    {" 1", false},   {"1 ", false},
                 {"", false},     {kUnset, false}, {kBadUtf8, false}});
}

TEST(SwitchGrammar, EnvFlagSetTrimmed) {
  check_grammar("env_flag_set_trimmed", env_flag_set_trimmed,
                {{" on ", true}, {"1\n", true}, {" On ", false}, {"Yes", false}, {"", false}, {kUnset, false}});
}

TEST(SwitchGrammar, FlagOneOrTrue) {
  check_grammar("flag_one_or_true", flag_one_or_true,
                {{"1", true},      {"true", true},  {"TrUe", true},  {" true", false}, {"1 ", false},
                 {"yes", false},   {"on", false},   {"", false},     {kUnset, false},  {kBadUtf8, false}});
}

TEST(SwitchGrammar, FlagNotOne) {
  check_grammar("flag_not_one", flag_not_one,
                {{"1", false}, {"1 ", true}, {" 1", true}, {"0", true}, {"", true}, {kUnset, true}, {kBadUtf8, true}});
}

TEST(SwitchGrammar, FlagNonempty) {
  check_grammar("flag_nonempty", flag_nonempty,
                {{"x", true}, {" a ", true}, {"", false}, {" \t ", false}, {kUnset, false}, {kBadUtf8, false}});
}

TEST(SwitchGrammar, LowResourceDb) {
  struct Row {
    std::optional<std::string> low, low_db, node_type;
    bool expected;
  };
  const Row rows[] = {
      {kUnset, kUnset, kUnset, false},   {"yes", kUnset, kUnset, true},     {kUnset, " 1 ", kUnset, true},
      {"on", "on", kUnset, false},       {kUnset, kUnset, " RPC ", true},   {kUnset, kUnset, "Rpc", true},
      {kUnset, kUnset, "rpc-node", false}, {kUnset, kUnset, "validator", false}, {"0", "no", "fullnode", false},
  };
  for (const auto& r : rows) {
    ScopedEnv env;
    env.set("VELTA_LOW_RESOURCE", r.low).set("VELTA_LOW_RESOURCE_DB", r.low_db).set("NODE_TYPE", r.node_type);
    EXPECT_EQ(is_low_resource_db(), r.expected)
        << r.low.value_or("-") << "/" << r.low_db.value_or("-") << "/" << r.node_type.value_or("-");
    EXPECT_EQ(low_resource_profile_enabled(), r.expected);
  }
}

TEST(SwitchGrammar, ReadsAtEveryCall) {
  ScopedEnv env(kVar, "1");
  EXPECT_TRUE(env_flag_enabled(kVar));
  ::setenv(kVar, "0", 1);
  EXPECT_FALSE(env_flag_enabled(kVar));
}

TEST(TrimWhiteSpace, AsciiAndUnicode) {
  EXPECT_EQ(trim_white_space(" \t\r\n\v\fa b\t"), "a b");
  EXPECT_EQ(trim_white_space("\xc2\xa0x\xe2\x80\x83"), "x");  // U+00A0, U+2003
  EXPECT_EQ(trim_white_space("\xe3\x80\x80"), "");             // U+3000 only
  EXPECT_EQ(trim_white_space("\xc3\xa9"), "\xc3\xa9");         // é is not white space
  EXPECT_EQ(trim_white_space(" \xff "), "\xff");               // stray byte stays
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(EnvironmentLock, WritesAndRemovesAreSeenByReaders) {
  ScopedEnv restore(kVar, kUnset);
  EXPECT_TRUE(env_set(kVar, "first"));
  EXPECT_EQ(env_text(kVar), "first");
  EXPECT_TRUE(env_set(kVar, "second"));
  EXPECT_EQ(env_text(kVar), "second");
  EXPECT_TRUE(env_remove(kVar));
  EXPECT_EQ(env_text(kVar), std::nullopt);
  EXPECT_FALSE(env_set("BAD=NAME", "x"));
}

// Writers grow the environment table while readers walk it; both go through the lock, so the
// readers only ever see whole values.
TEST(EnvironmentLock, ConcurrentWritersAndReadersSeeWholeValues) {
  ScopedEnv restore(kVar, kUnset);
  std::thread writer([] {
    for (int i = 0; i < 2000; ++i) {
      env_set(kVar, i % 2 ? "odd-value" : "even");
      env_set(("VELTA_TEST_GROW_" + std::to_string(i % 64)).c_str(), "x");
    }
  });
  bool whole = true;
  for (int i = 0; i < 2000; ++i) {
    auto seen = env_text(kVar);
    if (seen && *seen != "odd-value" && *seen != "even") whole = false;
  }
  writer.join();
  EXPECT_TRUE(whole);
  for (int i = 0; i < 64; ++i) env_remove(("VELTA_TEST_GROW_" + std::to_string(i)).c_str());
}

}  // namespace
}  // namespace velta::util
