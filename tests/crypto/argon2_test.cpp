#include "crypto/argon2.hpp"

#include "crypto/test_support.hpp"

namespace velta::crypto {
namespace {

using test::as_bytes;
using test::hex;

// Expected outputs from the reference command-line tool, e.g.
//   echo -n password | argon2 'somesalt16bytes!' -id -t 3 -m 16 -p 4 -l 32 -r
TEST(Argon2id, KeyFileParametersFourLanes) {
  auto key = argon2id(as_bytes("password"), as_bytes("somesalt16bytes!"), {3, 65536, 4, 32});
  ASSERT_TRUE(key.has_value()) << key.error().message;
  EXPECT_EQ(hex(key->view()), "f4b162370970242025ec7d06fc7454b121d829eb446c6b29d81fa4dd825ec942");
}

TEST(Argon2id, LanesAndLengthChangeTheKey) {
  const auto pw = as_bytes("correct horse");
  const auto salt = as_bytes("saltsaltsalt");
  auto two = argon2id(pw, salt, {1, 64, 2, 64});
  auto one = argon2id(pw, salt, {1, 64, 1, 64});
  ASSERT_TRUE(two.has_value() && one.has_value());
  EXPECT_EQ(hex(two->view()),
            "3b68b71725ca92244a54511d27e191039ffec7d7bbf432524ff74b7873bedb9c"
            "4b37d51cd0e224aba7f739ba34f4ad7ee706cb4dba07f2589b2e27a695b63b9b");
  EXPECT_EQ(hex(one->view()),
            "08f3e8a2f8e11201c78b487ea00c02277311c7d2855e50c466996b09a8db4da1"
            "88d588ec526ca419911642639e40ed30934bd2210d7558182640d80f9eba9694");
}

TEST(Argon2id, ParameterErrors) {
  const auto pw = as_bytes("pw");
  struct Case {
    const char* name;
    ByteView salt;
    Argon2Params params;
  };
  const Case cases[] = {
      {"salt below 8 bytes", as_bytes("short"), {1, 64, 1, 32}},
      {"no passes", as_bytes("saltsalt"), {0, 64, 1, 32}},
      {"memory below 8 KiB per lane", as_bytes("saltsalt"), {1, 16, 4, 32}},
      {"no lanes", as_bytes("saltsalt"), {1, 64, 0, 32}},
      {"output below 4 bytes", as_bytes("saltsalt"), {1, 64, 1, 3}},
  };
  for (const Case& c : cases) {
    auto r = argon2id(pw, c.salt, c.params);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, Argon2Error::Kind::Parameters) << c.name;
    EXPECT_FALSE(r.error().message.empty()) << c.name;
  }
}

}  // namespace
}  // namespace velta::crypto
