// One-time genesis initialisation and the start-up identity check of the database.
#include <gtest/gtest.h>

#include <cstring>

#include "blockchain/block_compact.hpp"
#include "db_support.hpp"
#include "genesis/genesis_block.hpp"
#include "genesis/genesis_init.hpp"
#include "netparams/network.hpp"
#include "storage/keys.hpp"
#include "util/base58.hpp"

namespace velta::genesis {
namespace {

using storage::as_text;
using test::dump_rows;
using test::GenesisDbFixture;
using test::Rows;

// Little builders of the expected compact bytes.
std::string le(std::uint64_t v, std::size_t width = 8) {
  std::string out;
  for (std::size_t i = 0; i < width; ++i) out += static_cast<char>(i < 8 ? static_cast<std::uint8_t>(v >> (8 * i)) : 0);
  return out;
}
std::string str(std::string_view s) { return le(s.size()) + std::string(s); }
std::string f64(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return le(bits);
}
std::string be(std::uint64_t v) {
  auto a = storage::be8(v);
  return std::string(a.begin(), a.end());
}

// Every row a fresh genesis of TestGenesisDocs must produce, built by hand.
Rows expected_rows(const test::TestGenesisDocs& docs) {
  const std::string v = docs.validator;
  const auto raw = util::base58_decode(v).value();
  const std::string key(raw.begin(), raw.end());
  const blockchain::Block genesis = canonical_genesis_block();
  const auto block = blockchain::encode_block_record(genesis).value();
  const std::string block_bytes(block.begin(), block.end());
  const std::string commitment = embedded_genesis_manifest()->commitment;

  const std::string vote_state = str(v) + str("vote_" + v) + str("vote_" + v) + le(5, 1) + std::string("\x01", 1) +
                                 le(0) + le(0) + le(0) + le(0);
  const std::string stake_state = std::string("\x01", 1) + str("vote_" + v) + le(5000) + le(0) + le(UINT64_MAX) +
                                  f64(0.25) + le(1'000'000) + str(v) + str(v);
  return Rows{
      {{"validators_cf", key}, str(key) + le(5000) + std::string("\x01\x00", 2) + le(0)},
      {{"stakes", "val_total:" + v}, le(5000)},
      {{"stakes", "deleg:" + v + ":" + v}, str(key) + str(key) + le(5000) + le(0) + le(0) + le(0) + le(0)},
      {{"vote_accounts", "vote_" + v}, str("vote_" + v) + le(0, 4) + le(0) + str(vote_state)},
      {{"stake_accounts", "stake_" + v}, str("stake_" + v) + le(1, 4) + le(1'005'000) + str(stake_state)},
      {{"accounts", "treasury"}, le(1000, 16) + std::string("\x00", 1)},
      {{"accounts", v}, le(700, 16) + std::string("\x01", 1) + str("validator")},
      {{"blocks", be(0)}, block_bytes},
      {{"blocks", "latest_block"}, block_bytes},
      {{"meta_cf", "latest_block_index"}, be(0)},
      {{"meta_cf", "latest_block_hash"}, genesis.hash},
      {{"meta_cf", "genesis_hash"}, genesis.hash},
      {{"meta_cf", "genesis_manifest_commitment_v1"}, commitment},
      {{"meta_cf", "genesis_state_initialized_v1"}, commitment},
  };
}

TEST(GenesisInit, FreshDatabaseGetsExactlyTheGenesisRowsOnce) {
  test::TestGenesisDocs docs;
  GenesisDbFixture f(docs);
  ASSERT_TRUE(verify_genesis_commitment(f.db()));
  auto written = initialize_genesis_once(f.db());
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 1u);
  const Rows rows = dump_rows(f.db());
  EXPECT_EQ(rows, expected_rows(docs));

  // A second start finds the genesis in place and writes nothing, also after a reopen.
  f.open();
  ASSERT_TRUE(verify_genesis_commitment(f.db()));
  auto again = initialize_genesis_once(f.db());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(dump_rows(f.db()), rows);
}

TEST(GenesisInit, RefusesAMarkerlessDatabaseThatHoldsAnything) {
  GenesisDbFixture f;
  auto manifest = embedded_genesis_manifest();
  for (std::string_view name : storage::MAIN_COLUMN_FAMILIES) {
    SCOPED_TRACE(std::string(name));
    ASSERT_TRUE(f.store().put(f.cf(name), "unrelated", "x"));
    const Rows before = dump_rows(f.db());
    auto verify = verify_genesis_commitment(f.db());
    ASSERT_FALSE(verify);
    EXPECT_EQ(verify.error(), "Markerless existing database contains data in " + std::string(name) +
                                  "; refusing startup before recovery mutations");
    auto init = genesis_one_time_init(f.db(), *manifest);
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error(), "Existing markerless database contains state in " + std::string(name) +
                                "; refusing genesis migration");
    EXPECT_EQ(dump_rows(f.db()), before);
    ASSERT_TRUE(f.store().del(f.cf(name), "unrelated"));
  }
  // Chain metadata is named before the scan of the families.
  ASSERT_TRUE(f.store().put(f.cf("meta_cf"), "latest_block_hash", "h"));
  auto init = genesis_one_time_init(f.db(), *manifest);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error(), "Existing markerless database contains canonical latest block hash metadata; refusing genesis migration");
}

TEST(GenesisInit, RefusesTheDatabaseOfAnotherGenesis) {
  test::TestGenesisDocs first;
  GenesisDbFixture f(first);
  ASSERT_TRUE(initialize_genesis_once(f.db()));
  const Rows rows = dump_rows(f.db());
  const std::string first_hash = canonical_genesis_block().hash;

  // The same database under a program built with other genesis documents (block 0 present).
  test::TestGenesisDocs second;
  second.validator = test::test_key(8);
  ScopedTestGenesis other(second.config(), second.accounts());
  ASSERT_TRUE(other.ok());
  test::write_file(f.dir() / "genesis.json", second.config());
  test::write_file(f.dir() / "genesis_accounts.json", second.accounts());
  auto verify = verify_genesis_commitment(f.db());
  ASSERT_FALSE(verify);
  EXPECT_EQ(verify.error(),
            "Existing database genesis manifest does not match this binary; refusing startup: the database belongs to "
            "an unknown network (genesis hash " +
                first_hash + "), this program to " + std::string(netparams::built_in_network().name) +
                " (genesis hash " + canonical_genesis_block().hash + ")");
  auto init = initialize_genesis_once(f.db());
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error(),
            "Existing database has a legacy or mismatched genesis identity; refusing automatic migration (required manifest " +
                required_manifest_commitment() + ")");
  EXPECT_EQ(dump_rows(f.db()), rows);

  // Genesis files that differ from the built-in documents are refused before the database.
  test::write_file(f.dir() / "genesis.json", first.config());
  test::write_file(f.dir() / "genesis_accounts.json", first.accounts());
  auto files = verify_genesis_commitment(f.db());
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().rfind("Runtime genesis manifest mismatch: ", 0), 0u) << files.error();
}

TEST(GenesisInit, ChecksBlockZeroAndTheGenesisHash) {
  GenesisDbFixture f;
  ASSERT_TRUE(initialize_genesis_once(f.db()));
  const blockchain::Block canonical = canonical_genesis_block();
  const auto blocks = f.cf("blocks");
  const auto meta = f.cf("meta_cf");
  const std::string missing =
      "Genesis marker exists but canonical block 0 is missing (set VELTA_REPAIR_MISSING_GENESIS=1 to repair)";

  auto block_zero = f.store().get(blocks, storage::be8(0)).value().value();
  ASSERT_TRUE(f.store().del(blocks, storage::be8(0)));
  EXPECT_EQ(verify_genesis_commitment(f.db()).error(), missing);
  f.env().set("VELTA_REPAIR_MISSING_GENESIS", "2");
  EXPECT_EQ(verify_genesis_commitment(f.db()).error(), missing);
  f.env().set("VELTA_REPAIR_MISSING_GENESIS", " Yes ");
  ASSERT_TRUE(verify_genesis_commitment(f.db()));
  EXPECT_EQ(f.store().get(blocks, storage::be8(0)).value(), block_zero);
  f.env().unset("VELTA_REPAIR_MISSING_GENESIS");

  // A block zero that differs in one field not covered by the hash is still refused.
  blockchain::Block altered = canonical;
  altered.timestamp = 1;
  ASSERT_TRUE(f.store().put(blocks, storage::be8(0), blockchain::encode_block_record(altered).value()));
  const std::string identities = "the database belongs to an unknown network (genesis hash " + canonical.hash +
                                 "), this program to " + std::string(netparams::built_in_network().name) +
                                 " (genesis hash " + canonical.hash + ")";
  EXPECT_EQ(verify_genesis_commitment(f.db()).error(), "Stored genesis block " + canonical.hash +
                                                           " does not match this binary's canonical identity " +
                                                           canonical.hash + ": " + identities);
  ASSERT_TRUE(f.store().put(blocks, storage::be8(0), "\x01\x02"));
  EXPECT_EQ(verify_genesis_commitment(f.db()).error().rfind("Stored genesis block is invalid: ", 0), 0u);
  ASSERT_TRUE(f.store().put(blocks, storage::be8(0), block_zero));

  // A shipped network's genesis hash is named with its network.
  for (const netparams::KnownNetwork& network : netparams::known_networks()) {
    ASSERT_TRUE(f.store().put(meta, "genesis_hash", network.genesis_hash));
    EXPECT_EQ(verify_genesis_commitment(f.db()).error(),
              "Stored genesis hash metadata does not match this binary's canonical identity " + canonical.hash +
                  ": the database belongs to " + std::string(network.name) + " (genesis hash " +
                  std::string(network.genesis_hash) + "), this program to " +
                  std::string(netparams::built_in_network().name) + " (genesis hash " + canonical.hash + ")");
  }
  ASSERT_TRUE(f.store().del(meta, "genesis_hash"));
  EXPECT_EQ(verify_genesis_commitment(f.db()).error(), "Genesis marker exists but genesis hash metadata is missing");
}

}  // namespace
}  // namespace velta::genesis
