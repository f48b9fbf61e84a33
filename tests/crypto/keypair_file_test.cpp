#include "crypto/keypair_file.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/key_test_support.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"
#include "testing/scoped_env.hpp"

namespace velta::crypto {
namespace {

using keytest::key_from_byte;

using keytest::entries_in;
using keytest::CapturedLog;
using keytest::mode_of;
using keytest::read_file;
using keytest::TempDir;
using keytest::write_file;
using test_support::ScopedEnv;
namespace fs = std::filesystem;

// Each derivation with the file format's Argon2 cost takes a noticeable fraction of a second:
// the encrypted cases share one encrypted file and derive as few keys as they can.

const KeyPair& key_a() {
  static const KeyPair k = key_from_byte(1);
  return k;
}
const KeyPair& key_b() {
  static const KeyPair k = key_from_byte(101);
  return k;
}

Passphrase pass(std::string_view text) { return SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())); }

std::string raw_text(const KeyPair& kp) {
  const auto s = serialize_keypair(kp);
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// The seed of `secret` with the public half of `pub`: a well-formed file whose halves differ.
std::string mismatched_raw() { return raw_text(key_a()).substr(0, 32) + raw_text(key_b()).substr(32); }

std::string legacy_json(const std::vector<std::string>& elements, const std::string& extra = "") {
  std::string out = "{\"keypair\": [";
  for (std::size_t i = 0; i < elements.size(); ++i) out += (i ? "," : "") + elements[i];
  return out + "]" + extra + "}";
}

std::vector<std::string> elements_of(const std::string& raw) {
  std::vector<std::string> out;
  for (unsigned char c : raw) out.push_back(std::to_string(c));
  return out;
}

// 64 bytes of printable text whose bytes 32..63 are not a curve point.
std::string text_64_not_a_point() {
  for (char c = 'a'; c <= 'z'; ++c) {
    const std::string text(64, c);
    if (!ed25519_is_valid_point(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()) + 32, 32))) return text;
  }
  throw std::runtime_error("no such text");
}

bool same_key(const KeyPair& a, const KeyPair& b) {
  return a.public_key == b.public_key && a.secret_key == b.secret_key;
}

class EncryptedKeyFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto text = encrypt_keypair(serialize_keypair(key_a()), pass("correct horse")->view(),
                                util::base58_encode(key_a().public_key));
    ASSERT_TRUE(text.has_value()) << text.error();
    encrypted_ = new std::string(*text);
  }
  static void TearDownTestSuite() {
    delete encrypted_;
    encrypted_ = nullptr;
  }
  static std::string field(const std::string& text, const char* key) {
    return nlohmann::json::parse(text)[key].get<std::string>();
  }

  TempDir dir_;
  static std::string* encrypted_;
};
std::string* EncryptedKeyFile::encrypted_ = nullptr;

TEST_F(EncryptedKeyFile, FormatRoundTripAndFreshSaltNonce) {
  const std::string& text = *encrypted_;
  // Two-space indentation, keys in byte order, no final line feed.
  const auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(text, doc.dump(2));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(doc["version"], 2);
  EXPECT_EQ(doc["encrypted"], true);
  EXPECT_EQ(doc["public_key"], util::base58_encode(key_a().public_key));
  for (auto [key, digits] : {std::pair{"salt", 32u}, {"nonce", 24u}, {"ciphertext", 160u}}) {
    const std::string hex = doc[key].get<std::string>();
    EXPECT_EQ(hex.size(), digits) << key;
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  }

  auto second = encrypt_keypair(serialize_keypair(key_a()), pass("correct horse")->view(), "x");
  ASSERT_TRUE(second.has_value());
  for (const char* key : {"salt", "nonce", "ciphertext"}) EXPECT_NE(field(text, key), field(*second, key)) << key;

  const std::string path = dir_.sub("enc.json");
  write_file(path, text);
  ScopedEnv env(kAllowPlaintextKeysVar, std::nullopt);  // the plaintext rule does not apply
  auto loaded = load_keypair_file(path, pass("correct horse"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(same_key(*loaded, key_a()));
}

TEST_F(EncryptedKeyFile, WrongPassphraseAndDamagedTagGiveTheSameMessage) {
  std::string damaged = *encrypted_;
  const std::string ct = field(damaged, "ciphertext");
  std::string flipped = ct;
  flipped.back() = flipped.back() == '0' ? '1' : '0';  // one bit of the tag
  damaged.replace(damaged.find(ct), ct.size(), flipped);

  const std::string good_path = dir_.sub("good.json");
  const std::string bad_path = dir_.sub("bad.json");
  write_file(good_path, *encrypted_);
  write_file(bad_path, damaged);
  auto wrong = load_keypair_file(good_path, pass("wrong horse"));
  auto tampered = load_keypair_file(bad_path, pass("correct horse"));
  ASSERT_FALSE(wrong.has_value());
  ASSERT_FALSE(tampered.has_value());
  EXPECT_EQ(wrong.error(), kKeyDecryptionFailed);
  EXPECT_EQ(tampered.error(), kKeyDecryptionFailed);
}

TEST_F(EncryptedKeyFile, UppercaseHexLoads) {
  auto doc = nlohmann::json::parse(*encrypted_);
  for (const char* key : {"salt", "nonce", "ciphertext"}) {
    std::string v = doc[key];
    for (auto& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    doc[key] = v;
  }
  const std::string path = dir_.sub("upper.json");
  write_file(path, doc.dump(2));
  auto loaded = load_keypair_file(path, pass("correct horse"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(same_key(*loaded, key_a()));
}

TEST_F(EncryptedKeyFile, MalformedFilesFailBeforeAnyDerivation) {
  auto with = [&](const char* key, const nlohmann::json& value) {
    auto doc = nlohmann::json::parse(*encrypted_);
    if (value.is_null()) {
      doc.erase(key);
    } else {
      doc[key] = value;
    }
    return doc.dump(2);
  };
  const std::string salt = field(*encrypted_, "salt");
  const std::string nonce = field(*encrypted_, "nonce");
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {with("salt", salt.substr(2)), "Salt must be 16 bytes, got 15"},
      {with("nonce", nonce + "00000000"), "Nonce must be 12 bytes, got 16"},
      {with("salt", nullptr), "Missing 'salt' field in encrypted key file"},
      {with("nonce", 5), "Missing 'nonce' field in encrypted key file"},
      {with("ciphertext", "abc"), "Invalid ciphertext hex: "},
      {with("salt", "zz" + salt.substr(2)), "Invalid salt hex: "},
  };
  for (const auto& c : cases) {
    auto r = decrypt_keypair_file(c.text, pass("correct horse")->view());
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
  }
  auto r = decrypt_keypair_file("{", pass("x")->view());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("JSON parse failed: ", 0), 0u);
}

// ---- unencrypted forms and the loader's error texts ----

class KeyFileLoad : public ::testing::Test {
 protected:
  std::string put(const std::string& name, std::string_view bytes) {
    const std::string path = dir_.sub(name);
    write_file(path, bytes);
    return path;
  }
  TempDir dir_;
  ScopedEnv env_{kAllowPlaintextKeysVar, "1"};
};

TEST_F(KeyFileLoad, InputTable) {
  const std::string a = raw_text(key_a());
  auto elems = elements_of(a);
  auto with_element = [&](const std::string& v) {
    auto e = elems;
    e[5] = v;
    return legacy_json(e);
  };
  const std::string pub_a = util::base58_encode(key_a().public_key);
  const std::string pub_b = util::base58_encode(key_b().public_key);
  const std::string array_with_b_public = legacy_json(elements_of(a.substr(0, 32) + raw_text(key_b()).substr(32)),
                                                      ", \"public_key\": \"" + pub_a + "\"");
  std::string not_a_point = a;
  for (std::size_t i = 32; i < 64; ++i) not_a_point[i] = '\xff';  // not a canonical point encoding

  struct Case {
    std::string name;
    std::string content;
    std::string error;  // empty: loads key A; otherwise the error's beginning
  };
  const std::vector<Case> cases = {
      {"raw", a, ""},
      {"legacy", legacy_json(elems), ""},
      {"legacy-public-key", array_with_b_public, ""},  // "public_key" wins over bytes 32..63
      {"legacy-63", legacy_json({elems.begin(), elems.end() - 1}), "Expected 64 bytes in keypair, found 63"},
      {"legacy-65", legacy_json([&] { auto e = elems; e.push_back("1"); return e; }()),
       "Expected 64 bytes in keypair, found 65"},
      {"legacy-empty", legacy_json({}), "Expected 64 bytes in keypair, found 0"},
      {"legacy-minus-1", with_element("-1"), "Non-u64 in keypair"},
      {"legacy-fraction", with_element("1.5"), "Non-u64 in keypair"},
      {"legacy-text", with_element("\"7\""), "Non-u64 in keypair"},
      {"legacy-300", with_element("300"), "keypair byte out of range: 300"},
      {"legacy-no-array", "{\"keypair\": {}}", "Missing `keypair`"},
      {"encrypted-v1", "{\"version\": 1, \"encrypted\": true}", "Missing `keypair`"},
      {"encrypted-false", "{\"version\": 2, \"encrypted\": false}", "Missing `keypair`"},
      {"legacy-bad-base58", legacy_json(elems, ", \"public_key\": \"0OIl\""), "Invalid public_key base58: "},
      {"legacy-short-public", legacy_json(elems, ", \"public_key\": \"abc\""), "Invalid public_key: "},
      {"legacy-wrong-public", legacy_json(elems, ", \"public_key\": \"" + pub_b + "\""),
       "❌ Keypair self-consistency check FAILED for "},
      {"raw-mismatch", mismatched_raw(), "❌ Keypair self-consistency check FAILED for "},
      {"raw-not-a-point", not_a_point, "Invalid public in "},
      {"text-65", std::string(65, ' '), "JSON failed: "},
      {"not-utf8", "\xff\xfe{}", "Read failed: stream did not contain valid UTF-8"},
      {"encrypted-no-pass", "{\"version\": 2, \"encrypted\": true}", "Key file at "},
  };
  for (const auto& c : cases) {
    const std::string path = put(c.name, c.content);
    auto r = load_keypair_file(path, std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_TRUE(same_key(*r, key_a())) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.name << ": " << r.error();
    }
  }
  // A 64-byte file is raw even when it is text.
  auto text64 = load_keypair_file(put("text-64", text_64_not_a_point()), std::nullopt);
  ASSERT_FALSE(text64.has_value());
  EXPECT_EQ(text64.error().rfind("Invalid public in ", 0), 0u) << text64.error();

  auto missing = load_keypair_file(dir_.sub("missing"), std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Read failed: No such file or directory (os error 2)");
  auto no_pass = load_keypair_file(dir_.sub("encrypted-no-pass"), std::nullopt);
  EXPECT_EQ(no_pass.error(), "Key file at " + dir_.sub("encrypted-no-pass") + " is encrypted but VELTA_KEY_PASSPHRASE is not set");
}

TEST_F(KeyFileLoad, FrankensteinTextNamesBothKeysAndIsLogged) {
  const std::string path = put("frank.bin", mismatched_raw());
  CapturedLog logs;
  auto r = load_keypair_file(path, std::nullopt);
  ASSERT_FALSE(r.has_value());
  const std::string expected = "❌ Keypair self-consistency check FAILED for " + path +
                               ": stored_pub=" + util::base58_encode(key_b().public_key) + " but secret derives to " +
                               util::base58_encode(key_a().public_key) + ".";
  EXPECT_EQ(r.error().rfind(expected, 0), 0u) << r.error();
  EXPECT_TRUE(logs.has(expected, util::log::Level::error));
}

TEST_F(KeyFileLoad, PlaintextPolicy) {
  const std::string raw = put("raw.bin", raw_text(key_a()));
  const std::string legacy = put("legacy.json", legacy_json(elements_of(raw_text(key_a()))));
  struct Case {
    std::optional<std::string> value;
    bool allowed;
  };
  const Case cases[] = {{"1", true},       {" TRUE ", true}, {"yes", true},  {"Yes\n", true},
                        {std::nullopt, false}, {"0", false},  {"on", false},  {"", false}};
  for (const auto& c : cases) {
    ScopedEnv env(kAllowPlaintextKeysVar, c.value);
    CapturedLog logs;
    for (const auto& [path, kind] : {std::pair{raw, kRawKind}, {legacy, kLegacyJsonKind}}) {
      auto r = load_keypair_file(path, std::nullopt);
      EXPECT_EQ(r.has_value(), c.allowed) << c.value.value_or("<unset>") << " " << path;
      if (!c.allowed) {
        EXPECT_EQ(r.error(), "Plaintext " + std::string(kind) + " key file at " + path +
                                 " is forbidden unless VELTA_KEY_PASSPHRASE is set or VELTA_ALLOW_PLAINTEXT_KEYS=1 "
                                 "is explicitly used for a private testnet.");
      }
      // With a passphrase the refusal says that the file is not encrypted.
      auto with_passphrase = load_keypair_file(path, pass("pass"));
      EXPECT_EQ(with_passphrase.has_value(), c.allowed) << path;
      if (!c.allowed) {
        EXPECT_EQ(with_passphrase.error(),
                  "Plaintext " + std::string(kind) + " key file at " + path +
                      " is not encrypted: VELTA_KEY_PASSPHRASE opens only encrypted key files. Encrypt the key with "
                      "the passphrase, or set VELTA_ALLOW_PLAINTEXT_KEYS=1 to load it unencrypted on a private "
                      "testnet.");
      }
    }
    EXPECT_EQ(logs.count("[KEY LOAD] Loaded PLAINTEXT"), c.allowed ? 4u : 0u);
  }
}

TEST_F(KeyFileLoad, IoFlavouredErrors) {
  using Kind = KeyFileError::Kind;
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    Kind kind;
    std::string error;
  };
  const Case cases[] = {
      {"missing", std::nullopt, Kind::Io, "No such file or directory (os error 2)"},
      {"not-utf8", "\xc3\x28", Kind::InvalidData, "stream did not contain valid UTF-8"},
      {"point", text_64_not_a_point(), Kind::InvalidData, ""},  // read as text: a JSON error
      {"legacy-63", legacy_json(std::vector<std::string>(63, "1")), Kind::InvalidData,
       "Expected 64 bytes in keypair, found 63"},
  };
  for (const auto& c : cases) {
    const std::string path = c.content ? put(c.name, *c.content) : dir_.sub(c.name);
    auto r = load_keypair_file_io(path, std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
    EXPECT_EQ(r.error().message.find("Read failed"), std::string::npos) << c.name;
    EXPECT_EQ(r.error().message.find("JSON failed"), std::string::npos) << c.name;
  }
  ScopedEnv refuse(kAllowPlaintextKeysVar, std::nullopt);
  auto refused = load_keypair_file_io(put("raw", raw_text(key_a())), std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::InvalidData);
}

// ---- saving ----

TEST(KeyFileSave, ReplacesAnOlderFileWithAPrivateOne) {
  TempDir dir;
  ScopedEnv env(kAllowPlaintextKeysVar, "1");
  const std::string path = dir.sub("node.bin");
  write_file(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(save_keypair_file(path, key_a(), std::nullopt).has_value());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_file(path), raw_text(key_a()));
  EXPECT_EQ(entries_in(dir.path()), 1u);  // no temporary file left
}

TEST(KeyFileSave, FailuresLeaveNothingBehind) {
  TempDir dir;
  // Encryption that fails: an error, and nothing written (never the key in the clear).
  const std::string path = dir.sub("enc.json");
  auto failing = [](const SerializedKeyPair&, ByteView, std::string_view) -> Result<std::string> {
    return Err("Argon2 key derivation failed: out of memory");
  };
  CapturedLog logs;
  auto st = save_keypair_file(path, key_a(), pass("pw"), failing);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "Failed to encrypt keypair: Argon2 key derivation failed: out of memory");
  EXPECT_EQ(entries_in(dir.path()), 0u);
  EXPECT_EQ(logs.count("[SECURITY]"), 0u);

  // A rename that fails (a directory is in the way): the temporary file is removed.
  ScopedEnv env(kAllowPlaintextKeysVar, "1");
  fs::create_directories(dir.path() / "blocked" / "inside");
  auto blocked = save_keypair_file(dir.sub("blocked"), key_a(), std::nullopt);
  EXPECT_FALSE(blocked.has_value());
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

// "fast" death tests fork at the statement, so the parent sees the child's directory.
class KeyFileSaveDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(KeyFileSaveDeathTest, PlaintextSaveWithoutTheExactOverrideEndsTheProcessBeforeWriting) {
  TempDir dir;
  const std::string path = dir.sub("plain.bin");
  for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{" TRUE "}}) {
    ScopedEnv env(kAllowPlaintextKeysVar, value);
    EXPECT_EXIT(
        {
          keytest::log_to_stderr();
          (void)save_keypair_file(path, key_a(), std::nullopt);
        },
        ::testing::ExitedWithCode(1),
        "Keypair saved WITHOUT encryption.*\n.*Set VELTA_KEY_PASSPHRASE environment variable.*\n.*Example: export "
        "VELTA_KEY_PASSPHRASE=<a long passphrase of your own>\n.*\\[FATAL\\] context=Key Security code=1");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(entries_in(dir.path()), 0u);
  }
}

// ---- passphrase from the environment ----

TEST(KeyPassphrase, TakenOnceAndRemovedFromTheEnvironment) {
  constexpr const char* kVar = "VELTA_TEST_KEY_PASSPHRASE";
  struct Case {
    std::optional<std::string> value;
    bool set;
  };
  const Case cases[] = {{"s3cret phrase", true}, {"", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    ScopedEnv env(kVar, c.value);
    Passphrase p = take_passphrase_from_env(kVar);
    EXPECT_EQ(std::getenv(kVar), nullptr);
    ASSERT_EQ(p.has_value(), c.set);
    if (c.set) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(p->data()), p->size()), *c.value);
    }
  }
}

}  // namespace
}  // namespace velta::crypto
