#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "testing/scoped_env.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"
#include "vornic/vote_utils.hpp"

namespace velta::vornic {
namespace {

using velta::test_support::ScopedEnv;
constexpr const char* kStrictVar = "VELTA_STRICT_SIGNATURE_ENVELOPES_FROM_SLOT";

crypto::Ed25519KeyPair test_key() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  return crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed));
}

Hash32 filled(std::uint8_t v) {
  Hash32 h;
  h.fill(v);
  return h;
}

const std::string kB = std::string(64, 'a');
const std::string kP = std::string(64, 'b');

TEST(VoteSigning, Texts) {
  struct Case {
    std::optional<std::string> setting;
    std::uint64_t slot;
    std::string block;
    std::uint64_t lockout;
    bool yes;
    std::string text;
  };
  std::string upper = std::string(64, 'A');
  std::vector<Case> cases = {
      {std::nullopt, 7, kB, 2, true, "VELTA-VOTE-V2-7-" + kB + "-" + kP + "-2-true"},
      {std::nullopt, 0, kB, 0, false, "VELTA-VOTE-V2-0-" + kB + "-" + kP + "-0-false"},
      {std::nullopt, 7, upper, 2, true, "VELTA-VOTE-V2-7-" + kB + "-" + kP + "-2-true"},
      {"100", 99, kB, 2, true, "VOTE-99-" + kB + "-" + kP + "-true"},
      {"100", 99, upper, 2, true, "VOTE-99-" + upper + "-" + kP + "-true"},
      {"100", 100, kB, 2, true, "VELTA-VOTE-V2-100-" + kB + "-" + kP + "-2-true"},
      {"+100", 99, kB, 2, false, "VOTE-99-" + kB + "-" + kP + "-false"},
      {" 100 ", 99, kB, 2, true, "VOTE-99-" + kB + "-" + kP + "-true"},
      {"-5", 1, kB, 3, true, "VELTA-VOTE-V2-1-" + kB + "-" + kP + "-3-true"},
      {"abc", 1, kB, 3, true, "VELTA-VOTE-V2-1-" + kB + "-" + kP + "-3-true"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kStrictVar, c.setting);
    EXPECT_EQ(vote_signing_message(c.slot, c.block, kP, c.lockout, c.yes), c.text) << c.setting.value_or("<unset>");
  }
}

TEST(VoteSigning, WhatTheSignatureCovers) {
  auto key = test_key();
  ScopedEnv env(kStrictVar, "100");
  for (std::uint64_t slot : {100u, 99u}) {
    bool strict = slot >= 100;
    const auto before = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    SignedVote v = new_signed_vote(slot, filled(0xab), filled(0xcd), 4, key, true);
    EXPECT_TRUE(verify_signed_vote(v));
    const std::string text = vote_signing_message(slot, util::hex_encode(filled(0xab)), util::hex_encode(filled(0xcd)), 4, true);
    EXPECT_EQ(v.signature,
              crypto::ed25519_sign(key, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    EXPECT_EQ(std::make_tuple(v.slot, v.block_hash, v.parent_hash, v.lockout, v.is_yes),
              std::make_tuple(std::uint64_t{slot}, filled(0xab), filled(0xcd), std::uint64_t{4}, true));
    EXPECT_EQ(v.validator, key.public_key);
    EXPECT_GE(v.timestamp, before);
    EXPECT_LE(v.timestamp, before + 5);
    EXPECT_FALSE(v.bls_signature || v.bls_pubkey || v.bls_pubkey_sig);

    SignedVote other = v;
    other.timestamp += 1000;
    other.bls_pubkey = Bytes(48, 1);
    other.bls_signature = Bytes(96, 1);
    EXPECT_TRUE(verify_signed_vote(other));
    other = v;
    other.lockout += 1;
    EXPECT_EQ(verify_signed_vote(other), !strict) << slot;
    other = v;
    other.is_yes = false;
    EXPECT_FALSE(verify_signed_vote(other));

    // Capital hex in the message: strict texts lower it, legacy texts do not.
    VoteMessage m = vote_message_from_signed_vote(v);
    for (auto& c : m.block_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(*verify_vote_message(m), strict) << slot;
    EXPECT_EQ(vote_message_signature_valid(m), strict) << slot;
  }
}

TEST(VoteConversion, RoundTrip) {
  ScopedEnv env(kStrictVar, std::nullopt);
  SignedVote v = new_signed_vote(5, filled(1), filled(2), 3, test_key(), true);
  v.bls_signature = Bytes(96, 9);
  v.bls_pubkey = Bytes(48, 8);
  v.bls_pubkey_sig = Bytes(63, 7);  // wrong length: comes back absent

  VoteMessage m = vote_message_from_signed_vote(v);
  std::string ones, eights;
  for (int i = 0; i < 32; ++i) ones += "01";
  for (int i = 0; i < 48; ++i) eights += "08";
  EXPECT_EQ(m.block_hash, ones);
  EXPECT_EQ(m.block_index, 5u);
  EXPECT_EQ(m.validator_pubkey, util::base58_encode(test_key().public_key));
  EXPECT_EQ(m.bls_pubkey, eights);
  EXPECT_EQ(m.signature, util::base58_encode(v.signature));

  auto back = signed_vote_from_vote_message(m);
  ASSERT_TRUE(back.has_value()) << back.error();
  SignedVote expected = v;
  expected.bls_pubkey_sig.reset();
  expected.timestamp = back->unverified().timestamp;
  EXPECT_EQ(back->unverified(), expected);
  auto verified = std::move(*back).verify();
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->slot, 5u);

  // A converted vote with a forged field never leaves the unverified wrapper.
  VoteMessage forged = m;
  forged.lockout = 4;
  auto unverified = signed_vote_from_vote_message(forged);
  ASSERT_TRUE(unverified.has_value());
  EXPECT_EQ(std::move(*unverified).verify().error(), "invalid vote signature");
}

TEST(VoteConversion, Messages) {
  ScopedEnv env(kStrictVar, std::nullopt);
  VoteMessage good = vote_message_from_signed_vote(new_signed_vote(5, filled(1), filled(2), 3, test_key(), true));
  Bytes sig_bytes = *util::base58_decode(good.signature);

  auto sig_with_last = [&](std::uint8_t last) {
    Bytes s = sig_bytes;
    s.back() = last;
    return util::base58_encode(s);
  };
  struct Case {
    const char* name;
    VoteMessage message;
    std::string convert;  // signed_vote_from_vote_message error, "" for success
    std::string verify;   // verify_vote_message error, "true"/"false" for an answer
  };
  auto with = [&](auto&& change) {
    VoteMessage m = good;
    change(m);
    return m;
  };
  std::string hex31 = util::hex_encode(Bytes(31, 1));
  std::vector<Case> cases = {
      {"good", good, "", "true"},
      {"pubkey not base58", with([](VoteMessage& m) { m.validator_pubkey = "0abc"; }),
       "Invalid pubkey base58: invalid base58 character at index 0",
       "Invalid pubkey base58: invalid base58 character at index 0"},
      {"pubkey 33 bytes", with([](VoteMessage& m) { m.validator_pubkey = util::base58_encode(Bytes(33, 5)); }),
       "Invalid pubkey bytes: PublicKey must be 32 bytes in length",
       "Invalid pubkey bytes: PublicKey must be 32 bytes in length"},
      {"pubkey small order", with([](VoteMessage& m) { m.validator_pubkey = util::base58_encode(Bytes(32, 0)); }),
       "Invalid pubkey bytes: not a valid Ed25519 point", "Invalid pubkey bytes: not a valid Ed25519 point"},
      // Too long to be 32 bytes: refused without decoding, as a key of the wrong length.
      {"pubkey too long text", with([](VoteMessage& m) { m.validator_pubkey = std::string(200, '2'); }),
       "Invalid pubkey bytes: PublicKey must be 32 bytes in length",
       "Invalid pubkey bytes: PublicKey must be 32 bytes in length"},
      {"pubkey too long, not base58", with([](VoteMessage& m) { m.validator_pubkey = std::string(200, '2') + "0"; }),
       "Invalid pubkey base58: base58 text too long: 201 characters, at most 128",
       "Invalid pubkey base58: base58 text too long: 201 characters, at most 128"},
      {"signature not base58", with([](VoteMessage& m) { m.signature = "l"; }),
       "Invalid signature base58: invalid base58 character at index 0",
       "Invalid sig base58: invalid base58 character at index 0"},
      {"signature too long text", with([](VoteMessage& m) { m.signature = std::string(129, '1'); }),
       "Invalid signature bytes: Signature must be 64 bytes in length",
       "Invalid sig bytes: Signature must be 64 bytes in length"},
      {"signature 63 bytes", with([](VoteMessage& m) { m.signature = util::base58_encode(Bytes(63, 1)); }),
       "Invalid signature bytes: Signature must be 64 bytes in length",
       "Invalid sig bytes: Signature must be 64 bytes in length"},
      {"signature last byte 0x20", with([&](VoteMessage& m) { m.signature = sig_with_last(0x20); }),
       "Invalid signature bytes: signature scalar has its top three bits set",
       "Invalid sig bytes: signature scalar has its top three bits set"},
      {"signature last byte 0x1F", with([&](VoteMessage& m) { m.signature = sig_with_last(0x1F); }), "", "false"},
      {"block hash not hex", with([](VoteMessage& m) { m.block_hash = "zz"; }),
       "Invalid block hash hex: invalid hex character at index 0",
       "Invalid block hash hex: invalid hex character at index 0"},
      {"block hash odd", with([](VoteMessage& m) { m.block_hash = "abc"; }), "Invalid block hash hex: odd hex length 3",
       "Invalid block hash hex: odd hex length 3"},
      {"block hash 31 bytes", with([&](VoteMessage& m) { m.block_hash = hex31; }), "Block hash not 32 bytes", "false"},
      {"parent hash not hex", with([](VoteMessage& m) { m.parent_hash = "x"; }),
       "Invalid parent hash hex: odd hex length 1", "Invalid parent hash hex: odd hex length 1"},
      {"parent hash 31 bytes", with([&](VoteMessage& m) { m.parent_hash = hex31; }), "Parent hash not 32 bytes",
       "false"},
      {"bls pubkey 47 bytes", with([](VoteMessage& m) { m.bls_pubkey = util::hex_encode(Bytes(47, 1)); }), "", "true"},
      {"bls not hex", with([](VoteMessage& m) { m.bls_signature = "nothex"; }), "", "true"},
  };
  for (const auto& c : cases) {
    auto converted = signed_vote_from_vote_message(c.message);
    if (c.convert.empty()) {
      ASSERT_TRUE(converted.has_value()) << c.name << ": " << converted.error();
      EXPECT_FALSE(converted->unverified().bls_pubkey || converted->unverified().bls_signature) << c.name;
    } else {
      ASSERT_FALSE(converted.has_value()) << c.name;
      EXPECT_EQ(converted.error(), c.convert) << c.name;
    }
    auto verified = verify_vote_message(c.message);
    std::string answer = verified ? (*verified ? "true" : "false") : verified.error();
    EXPECT_EQ(answer, c.verify) << c.name;
  }
}

TEST(VoteMessageJson, ReadAndWrite) {
  VoteMessage m;
  m.block_hash = "b\"";
  m.parent_hash = "p";
  m.block_index = ~std::uint64_t{0};
  m.validator_pubkey = "k";
  m.vote = true;
  m.lockout = 3;
  m.signature = "s";
  std::string text = serialize_vote_message_json(m);
  EXPECT_EQ(text,
            R"({"block_hash":"b\"","parent_hash":"p","block_index":18446744073709551615,"validator_pubkey":"k",)"
            R"("vote":true,"lockout":3,"signature":"s","bls_signature":null,"bls_pubkey":null,"bls_pubkey_sig":null})");
  EXPECT_EQ(*deserialize_vote_message_json(text), m);
  m.bls_signature = "aa";
  m.bls_pubkey = "";
  m.bls_pubkey_sig = "cc";
  EXPECT_EQ(*deserialize_vote_message_json(serialize_vote_message_json(m)), m);

  auto no_lockout = deserialize_vote_message_json(
      std::string(R"({"block_hash":"b","parent_hash":"p","block_index":1,"validator_pubkey":"k","vote":false,)"
                  R"("signature":"s","bls_pubkey":null,"extra":{"a":[1]}})"));
  ASSERT_TRUE(no_lockout.has_value()) << no_lockout.error().to_string();
  EXPECT_EQ(no_lockout->lockout, 0u);
  EXPECT_FALSE(no_lockout->bls_pubkey.has_value());

  auto seven = deserialize_vote_message_json(std::string(R"(["b","p",1,"k",true,2,"s"])"));
  ASSERT_TRUE(seven.has_value());
  EXPECT_FALSE(seven->bls_signature.has_value());
  EXPECT_EQ(deserialize_vote_message_json(std::string(R"(["b","p",1,"k",true,2,"s",null,"x","y"])"))->bls_pubkey_sig,
            "y");

  struct Case {
    std::string input;
    std::string error;
  };
  std::vector<Case> cases = {
      {R"({"block_hash":"b","parent_hash":"p","block_index":1,"validator_pubkey":"k","signature":"s"})",
       "missing field `vote` at line 1 column 91"},
      {R"({"vote":true,"vote":true})", "duplicate field `vote` at line 1 column 19"},
      {R"(["b","p",1,"k",true])", "invalid length 6, expected struct VoteMessage with 10 elements at line 1 column 20"},
      {R"(["b","p",1,"k",true,2])",
       "invalid length 6, expected struct VoteMessage with 10 elements at line 1 column 22"},
      {R"(["b","p",1,"k",true,2,"s",null,null,null,null])", "trailing characters at line 1 column 42"},
      {R"({"block_index":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 18"},
      {R"({"vote":null})", "invalid type: null, expected a boolean at line 1 column 12"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_vote_message_json(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().to_string(), c.error) << c.input;
  }
}

}  // namespace
}  // namespace velta::vornic
