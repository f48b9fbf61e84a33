// Compact forms of the stored state records and propagation pieces.
#include <gtest/gtest.h>

#include <sodium.h>

#include "account/account_data.hpp"
#include "blockchain/state_delta.hpp"
#include "blockchain/undo_block.hpp"
#include "contract/contract_record.hpp"
#include "contract/token_instruction.hpp"
#include "quellon/program_account.hpp"
#include "sharding/cross_shard_status.hpp"
#include "shred/shred.hpp"
#include "spillway/spillway_chunk.hpp"
#include "staking/delegation_record.hpp"
#include "storage/indexed_block.hpp"
#include "storage/pending_block_commit.hpp"
#include "sync/snapshot_payload.hpp"
#include "tx_fabric/pre_validated_tx.hpp"
#include "util/hex.hpp"
#include "vornic/tower_disk_state.hpp"

namespace velta {
namespace {

using codec::compact_decode;
using codec::compact_encode;
using codec::compact_size;

template <class T>
std::size_t encoded_size(const T& v) {
  auto bytes = compact_encode(v);
  EXPECT_TRUE(bytes);
  EXPECT_EQ(*compact_size(v), bytes->size());
  return bytes->size();
}

// Decoding the encoding and encoding again gives the same bytes and an equal value.
template <class T>
void expect_round_trip(const T& v) {
  auto bytes = compact_encode(v);
  ASSERT_TRUE(bytes);
  auto back = codec::compact_decode_strict<T>(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, v);
  EXPECT_EQ(*compact_encode(*back), *bytes);
}

template <class T>
std::string decode_error(const Bytes& b) {
  auto d = compact_decode<T>(b);
  EXPECT_FALSE(d);
  return d ? std::string("<decoded>") : d.error().message;
}

Bytes patched(Bytes b, std::size_t at, std::uint8_t value) {
  b.at(at) = value;
  return b;
}

std::string bound(std::uint64_t index, std::uint64_t count) {
  return "invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < " +
         std::to_string(count);
}

TEST(ValidatorAccounts, SizesRoundTripsAndErrors) {
  quellon::ProgramAccount empty;
  EXPECT_EQ(encoded_size(empty), 28u);
  quellon::VoteAccount va;
  EXPECT_EQ(encoded_size(va), 50u);
  va.votes.push_back({{7}, "", std::nullopt});
  EXPECT_EQ(encoded_size(va), 75u);
  va.node_pubkey = "node";
  va.root_slot = 3;
  va.votes.push_back({{1, 2}, "hash", 99});
  expect_round_trip(va);

  quellon::StakeAccount sa;
  sa.staker = "st";
  sa.withdrawer = "wd";
  EXPECT_EQ(encoded_size(sa), 25u + 4u);
  sa.delegation = quellon::Delegation{"voter", 5, 0, ~0ull, 0.25};
  EXPECT_EQ(encoded_size(sa), 65u + 4u + 5u);
  expect_round_trip(sa);

  // The envelope carries the inner record's encoding.
  quellon::ProgramAccount vote_account{"vote_x", quellon::AccountOwner::Vote, 2'282'880, *compact_encode(va)};
  expect_round_trip(vote_account);
  auto envelope = compact_decode<quellon::ProgramAccount>(*compact_encode(vote_account));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(*compact_decode<quellon::VoteAccount>(envelope->data), va);

  const Bytes base = *compact_encode(empty);
  EXPECT_EQ(decode_error<quellon::ProgramAccount>(patched(base, 8, 3)), bound(3, 3));
  EXPECT_EQ(compact_decode<quellon::ProgramAccount>(patched(base, 8, 2))->owner, quellon::AccountOwner::Other);
  EXPECT_EQ(decode_error<quellon::ProgramAccount>(patched(base, 27, 1)), "io error: unexpected end of file");
  EXPECT_EQ(decode_error<quellon::VoteAccount>(patched(*compact_encode(quellon::VoteAccount{}), 25, 2)),
            "tag for enum is not valid, found 2");
}

TEST(AccountRecords, SizesRoundTripsAndErrors) {
  account::AccountRaw raw;
  EXPECT_EQ(encoded_size(raw), 25u);
  raw.storage = Bytes(10, 1);
  EXPECT_EQ(encoded_size(raw), 43u);
  raw.balance = (static_cast<u128>(1) << 64) + 1;
  raw.pubkey = "key";
  expect_round_trip(raw);

  account::AccountData data;
  EXPECT_EQ(encoded_size(data), 17u);
  data.storage = Bytes(4, 2);
  EXPECT_EQ(encoded_size(data), 29u);
  data.balance = ~static_cast<u128>(0);
  expect_round_trip(data);

  auto bad = account::decode_account_data_value("alice", Bytes(16, 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Failed to deserialize AccountData for 'alice' from ACCOUNTS_CF: io error: unexpected end of file");
  EXPECT_TRUE(account::decode_account_data_value("alice", Bytes(17, 0)));
  EXPECT_EQ(decode_error<account::AccountData>(patched(Bytes(17, 0), 16, 2)), "tag for enum is not valid, found 2");
  Bytes bad_utf8 = *compact_encode(account::AccountRaw{0, "ab", std::nullopt});
  bad_utf8[25] = 0x80;
  EXPECT_EQ(decode_error<account::AccountRaw>(bad_utf8),
            "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1");
}

TEST(TokenInstructions, SizesGoldenAndErrors) {
  using contract::TokenInstruction;
  EXPECT_EQ(encoded_size(TokenInstruction{contract::token::Revoke{}}), 20u);
  EXPECT_EQ(encoded_size(TokenInstruction{contract::token::InitializeMint{}}), 14u);
  auto mint = compact_encode(TokenInstruction{contract::token::MintTo{"", "", static_cast<u128>(1) << 64, ""}});
  EXPECT_EQ(util::hex_encode(*mint), "02000000" + std::string(32, '0') + "00000000000000000100000000000000" +
                                         std::string(16, '0'));
  expect_round_trip(TokenInstruction{contract::token::CreateToken{"n", "SYM", 6, 1000, "auth", "fr", std::nullopt, "i"}});
  expect_round_trip(TokenInstruction{contract::token::SetMetadata{"m", "a", std::nullopt, "s", std::nullopt}});

  // Extra bytes after the instruction are ignored.
  Bytes with_tail = *compact_encode(TokenInstruction{contract::token::Revoke{"a", "o"}});
  with_tail.push_back(9);
  EXPECT_TRUE(std::holds_alternative<contract::token::Revoke>(*compact_decode<TokenInstruction>(with_tail)));
  EXPECT_EQ(decode_error<TokenInstruction>(*util::hex_decode("0d000000")), bound(13, 13));
  EXPECT_EQ(decode_error<TokenInstruction>(patched(*compact_encode(TokenInstruction{}), 13, 2)),
            "tag for enum is not valid, found 2");
}

TEST(UndoRecords, SizesRoundTripsAndErrors) {
  blockchain::UndoBlock u;
  EXPECT_EQ(encoded_size(u), 56u);
  u.prior_accounts["ab"] = account::AccountData{};
  EXPECT_EQ(encoded_size(u), 56u + 24u + 2u + 1u);
  u.prior_accounts["ab"].storage = Bytes(3);
  EXPECT_EQ(encoded_size(u), 56u + 24u + 2u + 9u + 3u);

  struct StepSize {
    blockchain::UndoOp op;
    std::size_t size;
  };
  namespace undo = blockchain::undo;
  const StepSize steps[] = {
      {undo::Undelegated{"a", "bb", 1}, 28 + 3},  {undo::Delegated{"a", "bb", 1}, 28 + 3},
      {undo::RegistrationRemoved{"abc", 1, 2}, 22 + 3}, {undo::Registered{"abc", 1}, 20 + 3},
      {undo::ValidatorExited{"abc"}, 12 + 3},     {undo::Withdrawn{"a", "bb"}, 20 + 3},
  };
  for (const auto& s : steps) EXPECT_EQ(encoded_size(s.op), s.size) << s.op.index();

  blockchain::UndoBlock full;
  full.block_hash = "hash";
  full.prior_accounts = {{"x", {5, Bytes{1}}}, {"y", {}}};
  for (const auto& s : steps) full.stake_ops.push_back(s.op);
  full.nonce_preimages = {{"0xa", std::nullopt}, {"0xb", std::array<std::uint8_t, 8>{1}}};
  full.account_preimages = {{"0xa", Bytes{1, 2}, std::array<std::uint8_t, 8>{}}};
  full.code_hash_preimages = {{"0xa", Hash32{}}};
  full.storage_preimages = {{}};
  EXPECT_EQ(encoded_size(blockchain::UndoBlock{"", {}, {}, {}, {}, {}, {{}}}), 56u + 84u);
  EXPECT_EQ(encoded_size(blockchain::UndoBlock{"", {}, {}, {{"k", std::array<std::uint8_t, 8>{}}}, {}, {}, {}}),
            56u + 9u + 1u + 8u);
  expect_round_trip(full);

  Bytes bad_step = *compact_encode(blockchain::UndoBlock{"", {}, {undo::ValidatorExited{}}, {}, {}, {}, {}});
  bad_step[24] = 6;
  EXPECT_EQ(decode_error<blockchain::UndoBlock>(bad_step), bound(6, 6));
}

TEST(TowerState, SizesRoundTripsAndErrors) {
  vornic::VornicVornicTowerDiskState t;
  EXPECT_EQ(encoded_size(t), 110u);
  t.fork_tracker.heaviest_fork = Hash32{};
  EXPECT_EQ(encoded_size(t), 142u);
  t.votes = {{1, {}, 2, 3, 0.5, 4}};
  t.fork_tracker.forks = {{1, {}, 2, 3, 4}, {5, {}, 6, 7, 8}};
  EXPECT_EQ(encoded_size(t), 142u + 68u + 120u);
  t.surge_mode = true;
  t.counters.reroots = 9;
  expect_round_trip(t);

  const Bytes base = *compact_encode(vornic::VornicVornicTowerDiskState{});
  EXPECT_EQ(decode_error<vornic::VornicVornicTowerDiskState>(patched(base, 56, 2)), "tag for enum is not valid, found 2");
  EXPECT_EQ(decode_error<vornic::VornicVornicTowerDiskState>(patched(base, 57, 2)),
            "invalid u8 while decoding bool, expected 0 or 1, found 2");
  EXPECT_EQ(decode_error<vornic::VornicVornicTowerDiskState>(Bytes(base.begin(), base.end() - 1)),
            "io error: unexpected end of file");
  // A vote count of 1,000,000 followed by one entry.
  vornic::VornicVornicTowerDiskState one;
  one.votes.resize(1);
  Bytes hostile = *compact_encode(one);
  hostile[0] = 0x40;
  hostile[1] = 0x42;
  hostile[2] = 0x0F;
  EXPECT_EQ(decode_error<vornic::VornicVornicTowerDiskState>(hostile), "io error: unexpected end of file");
}

TEST(SnapshotPayload, SizesAndRoundTrip) {
  sync::AccountStateSnapshot s;
  EXPECT_EQ(encoded_size(s.metadata), 92u);
  EXPECT_EQ(encoded_size(s), 180u);
  s.metadata.format_version = 5;
  s.metadata.total_supply = static_cast<u128>(7) << 70;
  s.accounts = {{"a", 1}, {"b", 2}};
  s.validators = {{"v", {1}}};
  s.recent_blocks = {sync::SerializedBlock{}};
  s.recent_blocks[0].tx_hashes = {std::string(64, 'a')};
  s.recent_blocks[0].temporal_anchor_hash = Hash32{};
  s.permanent_tx_hashes = {"x"};
  s.finalized_hashes = {{10, "h"}};
  s.contract_kv = {{Bytes{0xFF}, Bytes{}}};
  s.evm_state = {{"evm_code", {}}, {"evm_nonces", {{Bytes{1}, Bytes{2}}}}};
  expect_round_trip(s);
  sync::SerializedBlock sb;
  EXPECT_EQ(encoded_size(sb), 8u * 12u + 4u + 2u);
  sb.temporal_anchor_hash = Hash32{};
  EXPECT_EQ(encoded_size(sb), 8u * 12u + 4u + 2u + 32u);
  expect_round_trip(sync::SerializedBlockV4{1, 2, "h", "p", "p", 3, "l", "v", 4, "root"});
  Bytes bad = *compact_encode(sync::SerializedBlockV4{});
  bad.back() = 2;
  EXPECT_EQ(decode_error<sync::SerializedBlockV4>(bad), "tag for enum is not valid, found 2");
}

TEST(StateDeltaBody, SizesAndRoundTrip) {
  blockchain::StateDeltaPayload p;
  EXPECT_EQ(util::hex_encode(*compact_encode(p)), std::string(80, '0') + "00");
  EXPECT_EQ(encoded_size(p), 41u);

  namespace op = blockchain::staking_op;
  namespace evm = blockchain::evm_change;
  EXPECT_EQ(encoded_size(blockchain::StakingOp{op::RegisterValidator{"abc", 1, 2}}), 22u + 3u);
  EXPECT_EQ(encoded_size(blockchain::StakingOp{op::UnregisterValidator{"abc", 1}}), 20u + 3u);
  EXPECT_EQ(encoded_size(blockchain::EvmStateChange{evm::Destroyed{}}), 24u);
  contract::Contract c;
  EXPECT_EQ(encoded_size(c), 46u);
  c.extra_text = "xy";
  c.code = Bytes(5);
  EXPECT_EQ(encoded_size(c), 45u + 5u + 9u + 2u);

  p.accounts = {{"b", {1, std::nullopt}}, {"a", {2, Bytes{}}}};
  p.kv_updates = {{{1}, {2}}, {{1}, {3}}};
  p.contract_deployments = {c};
  p.staking_ops = {op::Delegate{"d", "v", 1}, op::Undelegate{"d", "v", 2}, op::RegisterValidator{"v", 3, 4},
                   op::UnregisterValidator{"v", 5}, op::ValidatorExit{"v"}, op::Withdraw{"d", "v"}};
  p.evm_changes = {evm::Account{{}, {}, 1, {}, Bytes{0x60}}, evm::Storage{}, evm::Destroyed{}};
  p.staking_digest = Hash32{};
  expect_round_trip(p);

  Bytes bad = *compact_encode(blockchain::StateDeltaPayload{{}, {}, {}, {}, {evm::Destroyed{}}, {}});
  bad[40] = 3;
  EXPECT_EQ(decode_error<blockchain::StateDeltaPayload>(bad), bound(3, 3));
  EXPECT_EQ(decode_error<contract::Contract>(patched(*compact_encode(contract::Contract{}), 44, 2)),
            "invalid u8 while decoding bool, expected 0 or 1, found 2");
}

TEST(StateDeltaBody, AccountUpdatesKeepTheirOrderAndRepeats) {
  blockchain::StateDeltaPayload p;
  p.accounts = {{"b", {1, std::nullopt}}, {"a", {2, Bytes{7}}}, {"b", {3, std::nullopt}}};
  auto bytes = compact_encode(p);
  ASSERT_TRUE(bytes);
  // Count 3, then the entries as given: "b", "a", "b".
  EXPECT_EQ(util::hex_encode(ByteView(*bytes).subspan(0, 8)), "0300000000000000");
  EXPECT_EQ(util::hex_encode(ByteView(*bytes).subspan(8, 9)), "010000000000000062");
  auto back = compact_decode<blockchain::StateDeltaPayload>(*bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->accounts.size(), 3u);
  EXPECT_EQ(back->accounts, p.accounts);
  EXPECT_EQ(*compact_encode(*back), *bytes);
}

TEST(StakingAndPending, DelegationRecordAndPendingCommit) {
  ASSERT_GE(sodium_init(), 0);
  staking::DelegationRecord d;
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_keypair(d.delegator.data(), sk.data());
  d.validator = d.delegator;
  d.active_amount = 1000;
  auto bytes = compact_encode(d);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 120u);
  EXPECT_EQ(util::hex_encode(ByteView(*bytes).subspan(0, 8)), "2000000000000000");
  expect_round_trip(d);
  Bytes off_curve = *bytes;
  std::fill(off_curve.begin() + 48, off_curve.begin() + 80, 0);
  off_curve[48] = 2;
  EXPECT_EQ(decode_error<staking::DelegationRecord>(off_curve), "Cannot decompress Edwards point");
  EXPECT_EQ(decode_error<staking::DelegationRecord>(Bytes(bytes->begin(), bytes->begin() + 119)),
            "io error: unexpected end of file");

  storage::PendingBlockCommit pc{"label", 42, Bytes{1, 2}, {{"acct", {(static_cast<u128>(1) << 64) + 3, Bytes{9}}}}};
  expect_round_trip(pc);
  storage::IndexedBlock ib{1, 2, "h", "p", 3, "l", 4, 5};
  expect_round_trip(ib);
  EXPECT_EQ(encoded_size(storage::IndexedBlock{}), 8u * 7u + 4u);
}

TEST(PropagationPieces, SizesRoundTripsAndErrors) {
  spillway::SpillwayChunk chunk;
  auto chunk_bytes = *compact_encode(chunk);
  EXPECT_EQ(chunk_bytes.size(), 143u);
  EXPECT_EQ(util::hex_encode(ByteView(chunk_bytes).subspan(54, 8)), "4000000000000000");
  chunk.data = Bytes{1, 2, 3};
  chunk.signature.fill(7);
  chunk.ttl = 3;
  expect_round_trip(chunk);
  // A signature counted 0.
  Bytes zero_sig(chunk_bytes.begin(), chunk_bytes.begin() + 54);
  zero_sig.insert(zero_sig.end(), 8, 0);
  zero_sig.insert(zero_sig.end(), 17, 0);
  EXPECT_EQ(decode_error<spillway::SpillwayChunk>(zero_sig), "expected 64 bytes for signature");

  shred::Shred s;
  auto shred_bytes = *compact_encode(s);
  EXPECT_EQ(shred_bytes.size(), 32u + 8u + 4u + 1u + 1u + 8u + 1u);
  EXPECT_EQ(shred_bytes.back(), 0);
  EXPECT_FALSE(compact_decode<shred::Shred>(shred_bytes)->original_size);
  s.original_size = 9;
  s.is_last = true;
  expect_round_trip(s);
  EXPECT_EQ(decode_error<shred::Shred>(patched(shred_bytes, 44, 2)),
            "invalid u8 while decoding bool, expected 0 or 1, found 2");

  using sharding::CrossShardStatus;
  EXPECT_EQ(util::hex_encode(*compact_encode(CrossShardStatus{sharding::cross_shard::Failed{"x"}})),
            "03000000" "0100000000000000" "78");
  EXPECT_EQ(encoded_size(CrossShardStatus{sharding::cross_shard::Executed{}}), 4u);
  auto failed = compact_decode<CrossShardStatus>(*util::hex_decode("03000000" "0200000000000000" "6f6b"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(std::get<sharding::cross_shard::Failed>(*failed).reason, "ok");
  EXPECT_EQ(decode_error<CrossShardStatus>(*util::hex_decode("04000000")), bound(4, 4));

  tx_fabric::PreValidatedTx fwd;
  EXPECT_EQ(encoded_size(fwd), 221u);
  fwd.tx_data = Bytes(10);
  fwd.read_set = {Hash32{}, Hash32{}};
  fwd.write_set = {Hash32{}};
  fwd.priority = tx_fabric::ForwardPriority::Critical;
  fwd.received_at_ns = static_cast<u128>(1) << 100;
  fwd.signature_verified = true;
  EXPECT_EQ(encoded_size(fwd), 221u + 10u + 96u);
  expect_round_trip(fwd);
  EXPECT_EQ(decode_error<tx_fabric::PreValidatedTx>(patched(*compact_encode(tx_fabric::PreValidatedTx{}), 128, 4)),
            bound(4, 4));
}

}  // namespace
}  // namespace velta
