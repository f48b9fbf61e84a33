#include "api/multisig_registry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "crypto/blake3.hpp"
#include "crypto/ed25519.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "testing/temp_dir.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::api {
namespace {

ByteView text_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

std::string address_of(std::string_view text) { return util::base58_encode(crypto::blake3(text_bytes(text))); }

struct Owner {
  crypto::Ed25519KeyPair key = crypto::ed25519_generate();
  std::string name = util::base58_encode(key.public_key);
  crypto::Ed25519Signature sign(std::string_view message) const { return crypto::ed25519_sign(key, text_bytes(message)); }
  std::string sign_b58(std::string_view message) const { return util::base58_encode(sign(message)); }
};

MultisigManager fixed_clock_manager(MultisigPersist persist = {}) {
  return MultisigManager(std::move(persist), [] { return std::uint64_t{1'700'000'000}; });
}

TEST(MultisigDerivation, AddressFromSortedOwnersJoinedWithCommas) {
  auto ab = derive_multisig_account({"b", "a"}, 1, 5).value();
  EXPECT_EQ(ab.address, address_of("multisig:a,b:1"));
  EXPECT_EQ(ab.owners, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ab.created_at, 5u);
  EXPECT_EQ(ab.execution_count, 0u);
  EXPECT_EQ(derive_multisig_account({"a", "b"}, 1, 5).value().address, ab.address);
  EXPECT_EQ(derive_multisig_account({"x,y"}, 1, 5).value().address,
            derive_multisig_account({"y", "x"}, 1, 5).value().address);
  EXPECT_NE(derive_multisig_account({"a", "b"}, 2, 5).value().address, ab.address);
  EXPECT_TRUE(derive_multisig_account({"a", "A"}, 2, 5));
}

TEST(MultisigDerivation, RefusalsInOrder) {
  std::vector<std::string> eleven, twelve;
  for (int i = 0; i < 12; ++i) (i < 11 ? eleven : twelve).push_back("o" + std::to_string(i));
  twelve.insert(twelve.begin(), eleven.begin(), eleven.end());
  EXPECT_TRUE(derive_multisig_account(eleven, 11, 0));
  const struct {
    std::vector<std::string> owners;
    std::uint32_t threshold;
    const char* text;
  } cases[] = {
      {{}, 0, "At least one owner required"},
      {twelve, 0, "Too many signers: 12 (max 11)"},
      {{"a", "b"}, 0, "Invalid threshold 0/2"},
      {{"a", "b"}, 3, "Invalid threshold 3/2"},
      {{"a", "a"}, 1, "Duplicate owners not allowed"},
      {{"a", "a"}, 3, "Invalid threshold 3/2"},
  };
  for (const auto& c : cases) {
    auto refused = derive_multisig_account(c.owners, c.threshold, 0);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().text, c.text);
  }
}

TEST(MultisigManager, TwoOfThreeApprovalsWithRealKeys) {
  const std::array<Owner, 3> owners;
  MultisigManager m = fixed_clock_manager();
  const auto account = m.create_multisig_account({owners[2].name, owners[0].name, owners[1].name}, 2).value();
  const auto proposal = m.create_multisig_proposal(account.address, "dest", owners[0].name, 1000, std::nullopt).value();
  EXPECT_EQ(proposal.proposal_id, address_of("proposal:" + account.address + ":dest:1000:0"));
  EXPECT_TRUE(proposal.approvals.empty());
  const std::string& id = proposal.proposal_id;

  // A non-owner is refused before any signature test.
  Owner stranger;
  EXPECT_EQ(m.approve_multisig_proposal(id, stranger.name, "garbage").error().text, "Not an owner: " + stranger.name);
  // A signature over the decoded id instead of its text.
  const Bytes decoded_id = util::base58_decode(id).value();
  const std::string over_digest = util::base58_encode(crypto::ed25519_sign(owners[0].key, decoded_id));
  EXPECT_EQ(m.approve_multisig_proposal(id, owners[0].name, over_digest).error().text,
            "Invalid signature from " + owners[0].name + ": signature does not verify against owner pubkey");

  auto first = m.approve_multisig_proposal(id, owners[0].name, owners[0].sign_b58(id));
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->approvals.size(), 1u);
  EXPECT_FALSE(first->executed);
  // The same owner again, even with another valid signature.
  EXPECT_EQ(m.approve_multisig_proposal(id, owners[0].name, util::hex_encode(owners[0].sign(id))).error().text,
            "Already approved by: " + owners[0].name);
  // Hexadecimal, kept as sent.
  const std::string hex = util::hex_encode(owners[1].sign(id));
  auto second = m.approve_multisig_proposal(id, owners[1].name, hex);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->approvals.size(), 2u);
  EXPECT_EQ(second->approvals.at(owners[1].name), hex);
  auto third = m.approve_multisig_proposal(id, owners[2].name, owners[2].sign_b58(id));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->approvals.size(), 3u);
  EXPECT_FALSE(third->executed);
  EXPECT_EQ(m.list_multisig_proposals(account.address).at(0).approvals.size(), 3u);
  EXPECT_EQ(m.approve_multisig_proposal("nope", owners[0].name, "x").error().text, "Proposal not found: nope");
}

TEST(MultisigManager, SignatureAndKeyForms) {
  Owner good;
  // The identity point: a valid encoding of a small-order point.
  Bytes small_order(32, 0);
  small_order[0] = 1;
  const std::string small = util::base58_encode(small_order);
  const std::string not_base58 = "0OIl";
  const std::string short_key = util::base58_encode(Bytes(31, 7));
  MultisigManager m = fixed_clock_manager();
  const auto account = m.create_multisig_account({good.name, small, not_base58, short_key}, 1).value();
  const std::string id = m.create_multisig_proposal(account.address, "to", good.name, 1, "memo").value().proposal_id;
  const std::string sig = good.sign_b58(id);
  std::string hex_without_zero(128, 'a');
  const struct {
    std::string owner;
    std::string signature;
    std::string reason;
  } cases[] = {
      {not_base58, sig, "bad owner pubkey b58: "},
      {good.name, "zz-not-any", "bad signature (neither b58 nor hex): "},
      {small, sig, "invalid owner pubkey bytes: "},
      {short_key, sig, "invalid owner pubkey bytes: "},
      {good.name, util::base58_encode(Bytes(63, 1)), "invalid signature bytes: "},
      {good.name, hex_without_zero, "invalid signature bytes: "},
      {good.name, std::string(200, 'a'), "invalid signature bytes: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto refused = m.approve_multisig_proposal(id, c.owner, c.signature);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text.rfind("Invalid signature from " + c.owner + ": " + c.reason, 0), 0u)
        << refused.error().text;
  }
  EXPECT_TRUE(m.list_multisig_proposals(account.address).at(0).approvals.empty());
  const auto signature = good.sign(id);
  Bytes high(signature.begin(), signature.end());
  high.back() |= 0x80;
  EXPECT_NE(m.approve_multisig_proposal(id, good.name, util::base58_encode(high)).error().text.find("invalid signature bytes"),
            std::string::npos);
}

TEST(MultisigManager, ProposalRefusalsLeaveTheRegistryUnchanged) {
  Owner a, b;
  MultisigManager m = fixed_clock_manager();
  const auto account = m.create_multisig_account({a.name, b.name}, 1).value();
  EXPECT_EQ(m.create_multisig_account({b.name, a.name}, 1).error().text,
            "Multisig account already exists: " + account.address);
  EXPECT_EQ(m.create_multisig_proposal("ghost", "to", "x", 1, std::nullopt).error().text,
            "Multisig account not found: ghost");
  EXPECT_EQ(m.create_multisig_proposal(account.address, "to", a.name + " ", 1, std::nullopt).error().text,
            "Not an owner: " + a.name + " ");
  const auto first = m.create_multisig_proposal(account.address, "to", a.name, 0, std::nullopt).value();
  ASSERT_TRUE(m.approve_multisig_proposal(first.proposal_id, a.name, a.sign_b58(first.proposal_id)));
  // The same destination and amount derive the same id: refused, the approval kept.
  EXPECT_EQ(m.create_multisig_proposal(account.address, "to", b.name, 0, "again").error().text,
            "Proposal already exists: " + first.proposal_id);
  const auto listed = m.list_multisig_proposals(account.address);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].approvals.size(), 1u);
  EXPECT_EQ(m.multisig_stats(), (MultisigStats{1, 1, 1, 0}));
  EXPECT_TRUE(m.list_multisig_proposals("ghost").empty());
}

TEST(MultisigManager, Caps) {
  EXPECT_EQ(MultisigLimits{}.accounts, 100'000u);
  EXPECT_EQ(MultisigLimits{}.proposals_per_account, 1'000u);
  MultisigManager m({}, {}, MultisigLimits{2, 3});
  const auto account = m.create_multisig_account({"a"}, 1).value();
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(m.create_multisig_proposal(account.address, "to", "a", i, std::nullopt));
  EXPECT_EQ(m.create_multisig_proposal(account.address, "to", "a", 3, std::nullopt).error().text,
            "Too many proposals for " + account.address);
  EXPECT_EQ(m.list_multisig_proposals(account.address).size(), 3u);
  ASSERT_TRUE(m.create_multisig_account({"b"}, 1));
  EXPECT_EQ(m.create_multisig_account({"c"}, 1).error().text, "Too many multisig accounts");
  EXPECT_EQ(m.multisig_stats(), (MultisigStats{2, 3, 3, 0}));
}

TEST(MultisigManager, ConcurrentCreatesOfOneAccount) {
  MultisigManager m = fixed_clock_manager();
  std::array<bool, 2> created{};
  std::array<std::thread, 2> threads;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    threads[i] = std::thread([&m, &created, i] { created[i] = m.create_multisig_account({"x", "y"}, 2).has_value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_NE(created[0], created[1]);
}

TEST(MultisigManager, StoredRecordsLoadIntoAFreshRegistry) {
  test_support::TempDir dir;
  auto db = storage::Store::open(dir.sub("db"), storage::MAIN_COLUMN_FAMILIES).value();
  const auto indexes = db->cf(storage::INDEXES_CF);
  std::vector<std::string> written;
  MultisigManager m = fixed_clock_manager([&](MultisigRecordWrites writes) {
    for (auto& [key, value] : writes) {
      written.push_back(key);
      ASSERT_TRUE(db->put(indexes, key, value));
    }
  });
  const std::array<Owner, 3> owners;
  const auto account = m.create_multisig_account({owners[0].name, owners[1].name, owners[2].name}, 2).value();
  EXPECT_EQ(written, std::vector<std::string>{"msig_acct:" + account.address});
  const auto proposal =
      m.create_multisig_proposal(account.address, "dest", owners[1].name, (u128{1} << 100), "rent").value();
  const std::string& id = proposal.proposal_id;
  EXPECT_EQ(written.size(), 3u);
  EXPECT_EQ(written[1], "msig_prop:" + id);
  EXPECT_EQ(written[2], "msig_idx:" + account.address);
  ASSERT_TRUE(m.approve_multisig_proposal(id, owners[0].name, owners[0].sign_b58(id)));
  ASSERT_TRUE(m.approve_multisig_proposal(id, owners[2].name, util::hex_encode(owners[2].sign(id))));
  EXPECT_EQ(written.size(), 5u);
  const auto stored = db->get(indexes, "msig_prop:" + id).value().value();
  EXPECT_EQ(stored, encode_multisig_proposal(m.list_multisig_proposals(account.address).at(0)));
  // Records of other prefixes are not the registry's.
  ASSERT_TRUE(db->put(indexes, "msig_other", "x"));
  ASSERT_TRUE(db->put(indexes, "msig_acct:broken", "x"));
  ASSERT_TRUE(db->put(indexes, "addr:zzz", "x"));

  MultisigManager fresh = fixed_clock_manager();
  load_multisig(fresh, *db);
  EXPECT_EQ(fresh.get_multisig_account(account.address), m.get_multisig_account(account.address));
  EXPECT_EQ(fresh.list_multisig_proposals(account.address), m.list_multisig_proposals(account.address));
  EXPECT_EQ(fresh.multisig_stats(), (MultisigStats{1, 1, 1, 0}));

  // A stored proposal marked executed refuses approvals.
  MultisigProposal executed = m.list_multisig_proposals(account.address).at(0);
  executed.executed = true;
  ASSERT_TRUE(db->put(indexes, "msig_prop:" + id, encode_multisig_proposal(executed)));
  MultisigManager reloaded = fixed_clock_manager();
  load_multisig(reloaded, *db);
  EXPECT_EQ(reloaded.approve_multisig_proposal(id, owners[1].name, owners[1].sign_b58(id)).error().text,
            "Proposal already executed");
  EXPECT_EQ(reloaded.multisig_stats(), (MultisigStats{1, 1, 0, 1}));
}

}  // namespace
}  // namespace velta::api
