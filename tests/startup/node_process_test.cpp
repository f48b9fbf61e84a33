// Runs the velta-node executable as a user would: a devnet validator in a fresh folder,
// stopped with Ctrl+C, started again on the same data.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account_data.hpp"
#include "blockchain/block_compact.hpp"
#include "blockchain/genesis_block.hpp"
#include "blockchain/state_root.hpp"
#include "blockchain/stored_peer.hpp"
#include "codec/compact.hpp"
#include "../evm/tx_signing.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hash.hpp"
#include "evm/evm.hpp"
#include "enterprise/state.hpp"
#include "evm/raw_tx.hpp"
#include "netparams/network.hpp"
#include "network/fake_http_peer.hpp"
#include "network/http_client.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_compact.hpp"
#include "transaction/transaction_json.hpp"
#include "node/node_identity.hpp"
#include "storage/database.hpp"
#include "storage/evm_state.hpp"
#include "storage/enterprise_store.hpp"
#include "storage/keys.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "testing/node_process.hpp"
#include "util/base58.hpp"
#include "testing/node_process.hpp"
#include "util/hex.hpp"

extern char** environ;

namespace velta::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::balance_of;
using test_support::find_program;
using test_support::count;
using test_support::Exit;
using test_support::free_port;
using test_support::json_u64;
using test_support::kNoProductionWaits;
using test_support::read_file;
using test_support::run_program;
using NodeProcess = test_support::NodeProcessFixture;

// Block zero and the latest-block pointer of the ledger database under `dir`.
std::pair<std::optional<Bytes>, std::optional<Bytes>> ledger_genesis_entries(const fs::path& dir) {
  auto ledger = storage::Store::open(dir.string(), storage::LEDGER_COLUMN_FAMILIES).value();
  auto blocks = ledger->cf(storage::BLOCKS_CF);
  return {*ledger->get(blocks, storage::be8(0)), *ledger->get(blocks, storage::LATEST_BLOCK_KEY)};
}

TEST_F(NodeProcess, DevnetValidatorStartsStopsAndRestartsOnItsData) {
  Exit first = run({"--config", config_path()}, "Node is up");
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_NE(first.output.find("VELTA Runtime: "), std::string::npos);
  EXPECT_NE(first.output.find("[GENESIS] Fresh database initialized (1 validators seeded)"), std::string::npos)
      << first.output;
  EXPECT_NE(first.output.find("publicly known development key"), std::string::npos);
  EXPECT_NE(first.output.find("Ultra-High Performance Ledger initialized"), std::string::npos);
  // The chain state is built from genesis, hydrating the balance caches of a fresh database.
  EXPECT_NE(first.output.find("[GENESIS] Hydrated "), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("Genesis state created successfully. Genesis block hash indexed."), std::string::npos);
  EXPECT_NE(first.output.find("Shutdown complete. All state persisted."), std::string::npos);
  EXPECT_NE(first.output.find("[CERT-ROTATION] Automatic TLS certificate rotation disabled"), std::string::npos);
  // The stored ledger is replayed into the chain; a genesis-only ledger needs no account replay.
  EXPECT_NE(first.output.find("[STARTUP] Ledger replayed: 1 blocks restored to chain"), std::string::npos)
      << first.output;
  // A clean start reads well: nothing at error level but the start-up hello finding no
  // bootstrap peer (a lone validator has none), no colour codes when the output is not a
  // terminal, no marks of lost symbols, the key file read once, and column families reported
  // as created only when they are.
  EXPECT_EQ(count(first.output, " ERROR "), count(first.output, " ERROR No bootstrap nodes available."))
      << first.output;
  EXPECT_EQ(first.output.find('\x1b'), std::string::npos);
  EXPECT_FALSE(std::regex_search(first.output, std::regex("(INFO|WARN|ERROR) \\?"))) << first.output;
  EXPECT_EQ(count(first.output, "[KEY LOAD] Loaded PLAINTEXT"), 1u);
  EXPECT_EQ(count(first.output, "Creating column family: "), storage::MAIN_COLUMN_FAMILIES.size());

  const fs::path ledger_dir = dir_ / "data" / "ledger_db";
  {
    auto [zero, latest] = ledger_genesis_entries(ledger_dir);
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero, latest);
  }

  Exit second = run({"--config", config_path()}, "Node is up");
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_NE(second.output.find("Initialization already completed"), std::string::npos) << second.output;
  EXPECT_NE(second.output.find("[GENESIS] Existing chain detected; startup preserved all runtime state"),
            std::string::npos);
  EXPECT_NE(second.output.find("Persisted account validation passed"), std::string::npos);
  EXPECT_NE(second.output.find("[GENESIS] Account cache hydration skipped for existing state (allow_genesis_writes=false"),
            std::string::npos)
      << second.output;
  EXPECT_EQ(count(second.output, " ERROR "), count(second.output, " ERROR No bootstrap nodes available."))
      << second.output;
  EXPECT_EQ(count(second.output, "Creating column family: "), 0u);
  // The restart resumes the same tip, with the account commit marker written on the first start.
  EXPECT_NE(second.output.find("[STARTUP] Ledger replayed: 1 blocks restored to chain"), std::string::npos);
  EXPECT_NE(second.output.find("[STARTUP SYNC] Recorded loaded chain tip slot: 0"), std::string::npos);
  EXPECT_EQ(second.output.find("UNTRUSTED"), std::string::npos) << second.output;

  // The restart checks block zero of the ledger: a damaged one stops start-up.
  {
    auto ledger = storage::Store::open(ledger_dir.string(), storage::LEDGER_COLUMN_FAMILIES).value();
    ASSERT_TRUE(ledger->put(ledger->cf(storage::BLOCKS_CF), storage::be8(0), std::string_view("not a block"),
                            storage::WriteMode::Sync));
  }
  Exit damaged = run({"--config", config_path()}, "Node is up");
  EXPECT_EQ(damaged.status, 1) << damaged.output;
  EXPECT_NE(damaged.output.find("Error: Darid-Arozer genesis preflight failed: Darid-Arozer genesis block is invalid: "),
            std::string::npos)
      << damaged.output;
  EXPECT_EQ(damaged.output.find("Node is up"), std::string::npos);
}

// Appends to the main database a block 1 at slot 10 that moves 100 from the richest stored
// account, with the state root its execution gives; returns the sender.
std::string store_transfer_block(const fs::path& database_dir) {
  auto db = storage::Store::open(database_dir.string(), storage::MAIN_COLUMN_FAMILIES).value();
  auto accounts = db->cf(storage::ACCOUNTS_CF);
  std::string sender;
  account::AccountData funds;
  storage::Cursor cursor = db->cursor(accounts);
  for (cursor.seek_to_first(); cursor.valid(); cursor.next()) {
    auto data = codec::compact_decode<account::AccountData>(cursor.value());
    if (data && data->balance > funds.balance) {
      sender = std::string(cursor.key_text());
      funds = *data;
    }
  }
  EXPECT_GT(funds.balance, 5'100u);
  const blockchain::Block genesis = blockchain::compute_genesis_hash();
  transaction::Transaction tx;
  tx.transaction_type = transaction::TransactionType::Transfer;
  tx.from = sender;
  tx.to = "replay-recipient";
  tx.amount = 100;
  tx.fee = 5'000;
  tx.last_valid_slot = 1'000;
  auto anchor = util::hex_decode(genesis.hash).value();
  std::copy(anchor.begin(), anchor.end(), tx.recent_blockhash.begin());

  blockchain::Block block;
  block.index = 1;
  block.slot = 10;
  block.hash = fmt::format("{:064x}", 0xb10c1);
  block.previous_hash = genesis.hash;
  block.leader_pubkey = "replay-leader";
  block.transactions = {tx};
  blockchain::AccountDeltaMap after = {{sender, {funds.balance - 5'100, funds.storage}},
                                       {"replay-recipient", {100, std::nullopt}},
                                       {"replay-leader", {2'500, std::nullopt}}};
  const Hash32 delta = blockchain::encode_state_delta_records(after, {}, {}, {}, {}, std::nullopt).value();
  Hash32 parent{};
  auto parent_bytes = util::hex_decode(*genesis.state_root).value();
  std::copy(parent_bytes.begin(), parent_bytes.end(), parent.begin());
  block.state_root = util::hex_encode(blockchain::chain_state_root(parent, delta));
  EXPECT_TRUE(db->put(db->cf(storage::BLOCKS_CF), storage::be8(1), *blockchain::encode_block_record(block),
                      storage::WriteMode::Sync));
  return sender;
}

TEST_F(NodeProcess, AccountEffectsBeyondTheMarkerAreReplayedOnlyWhenAskedFor) {
  Exit first = run({"--config", config_path()}, "Node is up");
  ASSERT_EQ(first.status, 0) << first.output;
  const fs::path database_dir = dir_ / "data" / "database";
  store_transfer_block(database_dir);

  Exit repair = run({"--config", config_path()}, "Node is up");
  EXPECT_EQ(repair.status, 0) << repair.output;
  EXPECT_NE(repair.output.find("[ACCOUNT-REPLAY] Account-state marker at slot 0 is behind tip slot 10 with 1 tx "
                               "block(s) requiring account replay."),
            std::string::npos)
      << repair.output;

  Exit replayed = run({"--config", config_path()}, "Node is up", {"VELTA_STARTUP_ACCOUNT_INCREMENTAL_REPLAY=1"});
  EXPECT_EQ(replayed.status, 0) << replayed.output;
  EXPECT_NE(replayed.output.find("[ACCOUNT-REPLAY] Complete: marker Some(0) -> slot 10, replayed_tx_blocks=1, "
                                 "replayed_txs=0, updated_accounts=3"),
            std::string::npos)
      << replayed.output;
  EXPECT_NE(replayed.output.find("[STARTUP] Ledger replayed: 2 blocks restored to chain"), std::string::npos);
  auto db = storage::Store::open(database_dir.string(), storage::MAIN_COLUMN_FAMILIES).value();
  auto stored = db->get(db->cf(storage::ACCOUNTS_CF), "replay-recipient").value();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(codec::compact_decode<account::AccountData>(*stored)->balance, 100u);
}

TEST_F(NodeProcess, LedgerHeldByAnotherProcessEndsWithCode81) {
  fs::create_directories(dir_ / "data");
  auto holder = storage::Store::open((dir_ / "data" / "ledger_db").string(), storage::LEDGER_COLUMN_FAMILIES).value();
  Exit exit = run({"--config", config_path()}, "Node is up");
  EXPECT_EQ(exit.status, 81) << exit.output;
  EXPECT_NE(exit.output.find("context=ledger_db_open_fail_closed code=81"), std::string::npos) << exit.output;
}

TEST_F(NodeProcess, GenesisNodeTakesTheGenesisKeyPair) {
  const fs::path key_file = dir_ / "data" / "keys" / "genesis_keypair.json";
  fs::create_directories(key_file.parent_path());
  fs::copy_file(fs::path(VELTA_SOURCE_DIR) / "config" / "networks" / "devnet" / "genesis_keypair.json", key_file);
  const auto genesis_key = node::read_genesis_keypair_file(key_file.string()).value().value();
  const std::string genesis_id = util::base58_encode(genesis_key.public_key);
  write_config([](nlohmann::json& c) { c["node_id"] = "genesis"; });

  Exit exit = run({"--config", config_path()}, "Node is up");
  EXPECT_EQ(exit.status, 0) << exit.output;
  EXPECT_NE(exit.output.find("NODE_ID(pubkey): " + genesis_id.substr(0, 16)), std::string::npos) << exit.output;
}

TEST_F(NodeProcess, ConfiguredRoleReachesEveryReaderOfTheNodeType) {
  // An RPC node runs its databases in the low-resource profile (one background job).
  write_config([](nlohmann::json& c) {
    c["node_role"] = "rpc";
    c["is_validator"] = false;
  });
  Exit exit = run({"--config", config_path()}, "Node is up");
  ASSERT_EQ(exit.status, 0) << exit.output;
  int options_files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "data")) {
    if (!entry.path().filename().string().starts_with("OPTIONS-")) continue;
    ++options_files;
    EXPECT_NE(read_file(entry.path()).find("max_background_jobs=1\n"), std::string::npos) << entry.path();
  }
  EXPECT_GE(options_files, 2);  // main and ledger databases
}

TEST_F(NodeProcess, BadSettingsAreRefusedByNameBeforeAnythingIsWritten) {
  using Edit = std::function<void(nlohmann::json&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::vector<std::string> env;
    int status;
    std::string text;
    std::vector<std::string> args = {};  // empty: --config with the edited file
  };
  const std::string empty_path = "is an empty path: name a folder or file, or leave the key out for its default";
  const std::string too_many = ": more threads than the system lets this process start";
  const Case cases[] = {
      {"empty data_dir", [](auto& c) { c["data_dir"] = ""; }, {}, 1, "`data_dir` " + empty_path},
      {"empty ledger_path", [](auto& c) { c["ledger_path"] = ""; }, {}, 1, "`ledger_path` " + empty_path},
      {"empty key path", [](auto& c) { c["identity"]["keypair_path"] = ""; }, {}, 1,
       "`identity.keypair_path` " + empty_path},
      {"empty --config", {}, {}, 2, "the path is empty", {"--config", ""}},
      {"zero stack", {}, {"VELTA_STACK_SIZE=0"}, 1, "Error: VELTA_STACK_SIZE=0: a thread stack needs at least 1 MiB"},
      {"stack beyond a machine word", {}, {"VELTA_STACK_SIZE=18446744073709551615"}, 1,
       "Error: VELTA_STACK_SIZE=18446744073709551615: the stack size in bytes does not fit"},
      {"workers beyond the system", {}, {"VELTA_WORKER_THREADS=99999999"}, 1,
       "Error: VELTA_WORKER_THREADS=99999999" + too_many},
      {"blocking threads beyond the system", {}, {"VELTA_BLOCKING_THREADS=99999999999"}, 1,
       "Error: VELTA_BLOCKING_THREADS=99999999999" + too_many},
      {"plaintext key with a passphrase", {}, {"VELTA_KEY_PASSPHRASE=a passphrase", "VELTA_ALLOW_PLAINTEXT_KEYS"}, 1,
       "validator_keypair.json is not encrypted: VELTA_KEY_PASSPHRASE opens only encrypted key files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "data");
    const std::string config = write_config(c.edit);
    // A node that starts after all is stopped at once.
    Exit refused = run(c.args.empty() ? std::vector<std::string>{"--config", config} : c.args, "Node is up", c.env);
    EXPECT_EQ(refused.status, c.status) << refused.output;
    EXPECT_NE(refused.output.find(c.text), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("Node is up"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "data"));
  }
  // Text that is no number keeps the documented default.
  Exit fallback = run({"--config", write_config()}, "Node is up", {"VELTA_STACK_SIZE=8MB"});
  EXPECT_EQ(fallback.status, 0) << fallback.output;
  EXPECT_NE(fallback.output.find("blocking threads, 8MB stack"), std::string::npos) << fallback.output;
}

TEST_F(NodeProcess, OutputIntoAClosedPipeDoesNotEndTheNode) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const fs::path err_log = dir_ / "stderr.log";
  const pid_t pid = spawn({"--config", write_config()}, {}, [&](posix_spawn_file_actions_t& actions) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    posix_spawn_file_actions_addopen(&actions, 2, err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  });
  ::close(out[1]);
  ASSERT_GT(pid, 0);
  // Read as `| head` would until the node is up, then stop reading.
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (seen.find("Node is up") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  EXPECT_NE(seen.find("Node is up"), std::string::npos) << seen;
  // Shutdown logs into the closed pipe: each write fails with EPIPE and the node goes on.
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << read_file(err_log);
}

TEST_F(NodeProcess, DatabaseFolderThatLostItsCurrentFileIsRefusedAndKept) {
  ASSERT_EQ(run({"--config", config_path()}, "Node is up").status, 0);
  const fs::path database = dir_ / "data" / "database";
  fs::remove(database / "CURRENT");
  const auto before = tree(database);
  Exit refused = run({"--config", config_path()});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("Database folder " + database.string() + " holds database files"), std::string::npos)
      << refused.output;
  EXPECT_NE(refused.output.find("but no CURRENT file"), std::string::npos);
  EXPECT_EQ(tree(database), before);
  EXPECT_EQ(refused.output.find("Fresh database initialised"), std::string::npos);
}

TEST_F(NodeProcess, DataFolderOfAnotherNetworkIsRefusedAsItWasFound) {
  ASSERT_EQ(run({"--config", config_path()}, "Node is up").status, 0);
  const netparams::NetworkConstants& ours = netparams::built_in_network();
  const auto known = netparams::known_networks();
  const auto foreign = std::find_if(known.begin(), known.end(), [&](const auto& n) { return n.name != ours.name; });
  ASSERT_NE(foreign, known.end());
  // Make the folder look like one written by the other network's program.
  {
    auto store = storage::Store::open((dir_ / "data" / "database").string(), storage::MAIN_COLUMN_FAMILIES);
    ASSERT_TRUE(store) << store.error();
    const auto meta = (*store)->cf(storage::META_CF);
    ASSERT_TRUE((*store)->put(meta, storage::META_GENESIS_STATE_INITIALIZED, "other-commitment"));
    ASSERT_TRUE((*store)->put(meta, storage::META_GENESIS_MANIFEST_COMMITMENT, "other-commitment"));
    ASSERT_TRUE((*store)->put(meta, storage::META_GENESIS_HASH, foreign->genesis_hash));
    ASSERT_TRUE((*store)->flush_all());
  }
  const fs::path hash_file = dir_ / "data" / "consensus" / "genesis_hash.txt";
  std::ofstream(hash_file) << foreign->genesis_hash;
  auto outside_database = [&] {
    auto files = tree(dir_ / "data");
    // The database opening prepares the account directory of its start slot (slot 1 once the
    // genesis marker exists) before the genesis checks can refuse the folder.
    std::erase_if(files, [](const auto& f) {
      return f.first.starts_with("database") || f.first.starts_with("accounts/slot_1");
    });
    return files;
  };
  const auto before = outside_database();

  Exit refused = run({"--config", config_path()});
  EXPECT_EQ(refused.status, 1) << refused.output;
  for (std::string_view text : {foreign->name, foreign->genesis_hash, ours.name, ours.canonical_genesis_hash}) {
    EXPECT_NE(refused.output.find(text), std::string::npos) << text << "\n" << refused.output;
  }
  EXPECT_EQ(read_file(hash_file), foreign->genesis_hash);
  EXPECT_EQ(outside_database(), before);
}

TEST_F(NodeProcess, FullDiskStopsTheNodeWithCodeOneAndKeepsItsData) {
  std::string why;
  if (!mount_small_data_disk(why)) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root or CAP_SYS_ADMIN): " << why;
  const fs::path filler = dir_ / "data" / "filler";
  // The disk fills while the node runs; its shutdown flush then fails.
  Exit full = run({"--config", config_path()}, "Node is up", {}, [&] {
    std::ofstream out(filler, std::ios::binary);
    const std::string chunk(1 << 16, 'f');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && out.flush()) {
    }
  });
  EXPECT_EQ(full.status, 1) << full.output;
  EXPECT_NE(full.output.find("context=database_write_failed code=1"), std::string::npos) << full.output;
  EXPECT_NE(full.output.find("No space left on device"), std::string::npos);
  EXPECT_EQ(full.output.find("Shutdown complete"), std::string::npos);

  fs::remove(filler);
  Exit again = run({"--config", config_path()}, "Node is up");
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_NE(again.output.find("Initialization already completed"), std::string::npos) << again.output;
}

TEST_F(NodeProcess, CommandLineErrorsAndHelp) {
  Exit help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("--config"), std::string::npos);
  Exit unknown = run({"--no-such-option"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.output.find("--no-such-option"), std::string::npos);
  // The command line is read only after the unsafe-override gate has passed.
  Exit gated = run({"--no-such-option"}, "", {"NODE_TYPE=validator", "FORCE_LEADER=1"});
  EXPECT_EQ(gated.status, 1) << gated.output;
  EXPECT_NE(gated.output.find("REFUSING TO START"), std::string::npos) << gated.output;
}

TEST_F(NodeProcess, ValidatorWithUnsafeOverrideRefusesToStart) {
  // The role comes from the option alone; the environment does not name a validator.
  Exit refused = run({"--config", config_path(), "--node-type", "validator"}, "",
                     {"FORCE_LEADER=1"});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("FORCE_LEADER"), std::string::npos) << refused.output;
  EXPECT_EQ(refused.output.find("Node is up"), std::string::npos);
}


// The stage markers a fresh start writes, in their order.
const std::vector<std::string> kStageMarkers = {
    "[STARTUP STAGE] BEFORE_DETERMINE_PUBLIC_IP",
    "[STARTUP STAGE] BEFORE_PORT_ALLOCATION",
    "[STARTUP STAGE] AFTER_PORT_ALLOCATION http=",
    "[STARTUP STAGE] BEFORE_DATABASE_INIT",
    "[STARTUP STAGE] AFTER_DATABASE_INIT",
    "[STARTUP STAGE] Validator activity state restored from DB",
    "[STARTUP STAGE] Enterprise state restored from DB",
    "[STARTUP STAGE] BEFORE_STARTUP_RECOVERY",
    "[STARTUP STAGE] AFTER_STARTUP_RECOVERY",
    "[STARTUP STAGE] BEFORE_BLOCKCHAIN_STATE_INIT",
    "[STARTUP STAGE] AFTER_BLOCKCHAIN_STATE_INIT",
    "[STARTUP STAGE] BEFORE_EARLY_CONFIG_ARC_SET_INFO",
    "[STARTUP STAGE] EARLY_CONFIG_ARC_SET http_port_env=Some(",
    "[STARTUP STAGE] Validator bootstrap via gossip/handshake only",
    "[STARTUP STAGE] SLOT_MANAGER_READY",
    "[STARTUP STAGE] NODE_BUILT (build_node returned successfully)",
};

TEST_F(NodeProcess, FreshWorkspaceReachesTheBuiltNodeAndARestartResumesItsTip) {
  Exit first = run({"--config", config_path()}, "Node is up");
  ASSERT_EQ(first.status, 0) << first.output;
  std::size_t at = 0;
  for (const std::string& marker : kStageMarkers) {
    const std::size_t found = first.output.find(marker, at);
    ASSERT_NE(found, std::string::npos) << marker << "\n" << first.output;
    at = found;
  }
  EXPECT_NE(first.output.find("EARLY_CONFIG_ARC_SET http_port_env=Some(\"" + std::to_string(config_["http_port"].get<int>()) +
                              "\")"),
            std::string::npos);
  EXPECT_NE(first.output.find("[STARTUP FINALITY] No persisted finalized checkpoint found in DB"), std::string::npos);
  // The first run writes the consensus fingerprint without a word about it.
  EXPECT_TRUE(fs::exists(dir_ / "data" / "config_fingerprint.txt"));
  EXPECT_EQ(first.output.find("CONFIG FINGERPRINT CHANGED"), std::string::npos);
  EXPECT_EQ(read_file(dir_ / "data" / "genesis_marker"), "done");

  // A block at slot 10 on top of genesis, finalized in the database.
  const fs::path database_dir = dir_ / "data" / "database";
  store_transfer_block(database_dir);
  const std::string tip_hash = fmt::format("{:064x}", 0xb10c1);
  {
    auto db = storage::Database::initialize(database_dir.string(), storage::DatabaseIdentity{"test", "test"}).value();
    ASSERT_TRUE(storage::write_finalization_batch(*db, 10, tip_hash));
  }
  Exit second = run({"--config", config_path()}, "Node is up", {"VELTA_STARTUP_ACCOUNT_INCREMENTAL_REPLAY=1"});
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_NE(second.output.find("[GENESIS] Existing chain detected; startup preserved all runtime state"),
            std::string::npos);
  EXPECT_NE(second.output.find("[STARTUP] Ledger replayed: 2 blocks restored to chain"), std::string::npos);
  EXPECT_NE(second.output.find("[STARTUP FINALITY] Restored materialized DB checkpoint slot=10 hash=000000000000 "
                               "source=startup-db-cursor chain_tip_slot=10"),
            std::string::npos)
      << second.output;
  EXPECT_EQ(second.output.find("CONFIG FINGERPRINT CHANGED"), std::string::npos);

  // Another slot length changes the consensus fingerprint: reported with both texts, file rewritten.
  Exit slower = run({"--config", config_path()}, "Node is up", {"SLOT_MS=800"});
  EXPECT_EQ(slower.status, 0) << slower.output;
  EXPECT_NE(slower.output.find("--- PREVIOUS RUN ---\nchain_id=devnet"), std::string::npos) << slower.output;
  EXPECT_NE(slower.output.find("target_slot_ms=400\ntick_ms=25"), std::string::npos);
  EXPECT_NE(slower.output.find("--- THIS RUN ---\nchain_id=devnet"), std::string::npos);
  EXPECT_NE(read_file(dir_ / "data" / "config_fingerprint.txt").find("target_slot_ms=800\ntick_ms=50\n"),
            std::string::npos);
}

TEST_F(NodeProcess, MissingConfigurationFileIsWrittenOnTheFirstRun) {
  const fs::path fresh = dir_ / "cfg" / "fresh.json";
  Exit exit = run({"--config", fresh.string()}, "Node is up",
                  {"HTTP_PORT=" + std::to_string(free_port()), "QUIC_PORT=" + std::to_string(free_port()),
                   "UDP_PORT=" + std::to_string(free_port())});
  EXPECT_EQ(exit.status, 0) << exit.output;
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_NE(exit.output.find("NODE_BUILT"), std::string::npos) << exit.output;
}

TEST_F(NodeProcess, FatalStartUpConditionsEndWithTheirMessage) {
  struct Case {
    const char* name;
    std::function<void()> prepare;  // runs after a clean first start
    std::vector<std::string> env;
    std::string text;
  };
  int quic_holder = -1;
  std::shared_ptr<storage::Store> holder;
  const fs::path database_dir = dir_ / "data" / "database";
  auto put_meta = [&](std::string_view key, std::string_view value) {
    auto store = storage::Store::open(database_dir.string(), storage::MAIN_COLUMN_FAMILIES).value();
    ASSERT_TRUE(store->put(store->cf(storage::META_CF), key, value));
    ASSERT_TRUE(store->flush_all());
  };
  const Case cases[] = {
      {"configuration that is not JSON", [&] { std::ofstream(config_path()) << "this is not json"; }, {},
       "Error: Network configuration loading failed: "},
      {"QUIC port taken under strict ports",
       [&] {
         quic_holder = ::socket(AF_INET, SOCK_DGRAM, 0);
         sockaddr_in addr{};
         addr.sin_family = AF_INET;
         addr.sin_addr.s_addr = htonl(INADDR_ANY);
         addr.sin_port = htons(config_["port"].get<std::uint16_t>());
         ASSERT_EQ(::bind(quic_holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
       },
       {}, "Error: Network configuration loading failed: Failed to allocate ports: "},
      {"database held by another process",
       [&] { holder = storage::Store::open(database_dir.string(), storage::MAIN_COLUMN_FAMILIES).value(); }, {},
       "Error: Failed to open database: "},
      {"changed genesis commitment",
       [&] { put_meta(storage::META_GENESIS_MANIFEST_COMMITMENT, std::string(64, '0')); }, {},
       "Error: Existing database genesis manifest does not match this binary; refusing startup"},
      {"persisted account changed",
       [&] {
         auto store = storage::Store::open(database_dir.string(), storage::MAIN_COLUMN_FAMILIES).value();
         auto accounts = store->cf(storage::ACCOUNTS_CF);
         storage::Cursor cursor = store->cursor(accounts);
         cursor.seek_to_first();
         ASSERT_TRUE(cursor.valid());
         auto data = codec::compact_decode<account::AccountData>(cursor.value()).value();
         data.balance += 1;
         const std::string key(cursor.key_text());
         ASSERT_TRUE(store->put(accounts, key, codec::compact_encode(data).value()));
         ASSERT_TRUE(store->flush_all());
       },
       {}, "Error: persisted genesis account validation failed; manual recovery is required"},
      {"genesis marker cannot be written",
       [&] {
         fs::remove(dir_ / "data" / "genesis_marker");
         fs::create_directories(dir_ / "data" / "genesis_marker");
       },
       {}, "Error: write genesis marker "},
      {"EVM wipe over an interrupted snapshot restore",
       [&] { put_meta("snapshot_restore_in_progress:v1", "1"); }, {"VELTA_EVM_WIPE=1"},
       "Error: refusing VELTA_EVM_WIPE while an incomplete snapshot restore marker is present"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "data");
    write_config();
    ASSERT_EQ(run({"--config", config_path()}, "Node is up").status, 0);
    c.prepare();
    Exit refused = run({"--config", config_path()}, "Node is up", c.env);
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find(c.text), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("Node is up"), std::string::npos);
    if (quic_holder >= 0) ::close(quic_holder);
    quic_holder = -1;
    holder.reset();
  }
}


TEST_F(NodeProcess, LockedProofOfHistoryStoreFallsBackToMemory) {
  ASSERT_EQ(run({"--config", config_path()}, "Node is up").status, 0);
  const fs::path poh_dir = dir_ / "data" / "poh_storage";
  ASSERT_TRUE(fs::exists(poh_dir));
  const std::string_view families[] = {"default"};
  auto holder = storage::Store::open(poh_dir.string(), families).value();
  Exit exit = run({"--config", config_path()}, "Node is up");
  EXPECT_EQ(exit.status, 0) << exit.output;
  EXPECT_NE(exit.output.find("LOCK: Resource temporarily unavailable. Falling back to in-memory PoH."),
            std::string::npos)
      << exit.output;
  EXPECT_NE(exit.output.find("NODE_BUILT"), std::string::npos);
}


// The shutdown lines, in the order they must appear.
const std::vector<std::string> kShutdownSteps = {
    "SIGTERM received. Initiating graceful shutdown...",
    "[SHUTDOWN 1/5] Stopping new block production and mempool intake...",
    "[SHUTDOWN 2/5] Notifying peers of graceful shutdown...",
    "[SHUTDOWN 3/5] Waiting for in-flight blocks to finalize (2s grace)...",
    "[SHUTDOWN 4/5] Flushing RocksDB WAL, tower state, and draining write queue...",
    "[SHUTDOWN 5/5] Shutdown complete. All state persisted.",
};

TEST_F(NodeProcess, SigtermShutsDownInFiveStepsAndARestartResumesTipAndFinality) {
  config_["disable_consensus"] = false;
  write_config();
  const pid_t first = start({"--config", config_path()}, {"DISABLE_AUTO_SYNC=TRUE", kNoProductionWaits[0], kNoProductionWaits[1]});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(wait_until(first, [&] {
    auto info = get_json("/api/chain_info");
    return info && json_u64(*info, "finalized_slot") > 0;
  })) << log_text();
  // A second signal while the shutdown runs changes nothing.
  const auto sent = std::chrono::steady_clock::now();
  ::kill(first, SIGTERM);
  ASSERT_TRUE(wait_until(first, [&] { return log_text().find("[SHUTDOWN 1/5]") != std::string::npos; }));
  ::kill(first, SIGTERM);
  int status = 0;
  ::waitpid(first, &status, 0);
  const auto took = std::chrono::steady_clock::now() - sent;
  const Exit stopped{WIFEXITED(status) ? WEXITSTATUS(status) : -1, log_text()};
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_GE(took, 2500ms);
  EXPECT_EQ(count(stopped.output, "SIGTERM received"), 1u);
  std::size_t at = 0;
  for (const std::string& step : kShutdownSteps) {
    const std::size_t found = stopped.output.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << "\n" << stopped.output;
    at = found;
  }
  EXPECT_NE(stopped.output.find("[AUTO-SYNC] DISABLED via DISABLE_AUTO_SYNC"), std::string::npos);
  EXPECT_NE(stopped.output.find("[STARTUP STAGE] POH_LOOP_STARTED (start_poh_loop invoked)"), std::string::npos);
  const fs::path tower = dir_ / "data" / "tower.bin";
  ASSERT_TRUE(fs::exists(tower));
  EXPECT_GT(fs::file_size(tower), 0u);

  // What the stopped node left: its tip and its finalized slot.
  std::uint64_t tip_slot = 0;
  std::uint64_t finalized_slot = 0;
  {
    auto db = storage::Database::initialize((dir_ / "data" / "database").string(),
                                            storage::DatabaseIdentity{"test", "test"})
                  .value();
    auto tip = storage::read_latest_block_key(*db);
    ASSERT_TRUE(tip);
    tip_slot = tip->slot;
    auto finalized = storage::get_last_finalized_slot(*db);
    ASSERT_TRUE(finalized && finalized->has_value());
    finalized_slot = **finalized;
  }
  EXPECT_GT(tip_slot, 0u);
  EXPECT_GT(finalized_slot, 0u);

  // The restart (with block production off, so the tip stays put) loads the tower and resumes.
  write_config([](nlohmann::json& c) { c["disable_consensus"] = true; });
  Exit again = run({"--config", config_path()}, "Node is up");
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_NE(again.output.find("Tower state loaded from " + tower.string()), std::string::npos) << again.output;
  EXPECT_NE(again.output.find("[STARTUP SYNC] Recorded loaded chain tip slot: " + std::to_string(tip_slot)),
            std::string::npos)
      << again.output;
  EXPECT_NE(again.output.find("[STARTUP FINALITY] Restored materialized DB checkpoint slot=" +
                              std::to_string(finalized_slot) + " "),
            std::string::npos)
      << again.output;
  EXPECT_NE(again.output.find("[STARTUP STAGE] POH_LOOP_STARTED (consensus forwarding disabled)"), std::string::npos);
}

// The devnet's published treasury key pair.
auto devnet_treasury_keypair() {
  return node::read_genesis_keypair_file(
             (fs::path(VELTA_SOURCE_DIR) / "config" / "networks" / "devnet" / "genesis_keypair.json").string())
      .value()
      .value();
}

// A key pair from the seed first, first + 1, ...
auto seeded_keypair(std::uint8_t first) {
  crypto::Ed25519Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed.data()[i] = static_cast<std::uint8_t>(first + i);
  return crypto::ed25519_keypair_from_seed(seed);
}

// A transfer of `amount` from the devnet genesis key to the key seeded from `recipient_seed`
// (or to the account `recipient` when given), anchored at the /blockchain/recent_blockhash
// reply `anchor`.
transaction::Transaction devnet_transfer(const nlohmann::json& anchor, std::uint64_t amount,
                                         std::uint8_t recipient_seed = 0x40, std::string recipient = {}) {
  const auto sender_key = devnet_treasury_keypair();
  transaction::Transaction tx;
  tx.transaction_type = transaction::TransactionType::Transfer;
  tx.from = util::base58_encode(sender_key.public_key);
  tx.public_key = tx.from;
  tx.to = recipient.empty() ? util::base58_encode(seeded_keypair(recipient_seed).public_key) : std::move(recipient);
  tx.amount = amount;
  tx.fee = 5'000;
  tx.last_valid_slot = json_u64(anchor, "last_valid_slot");
  auto anchor_bytes = util::hex_decode(anchor["recent_blockhash"].get<std::string>());
  EXPECT_TRUE(anchor_bytes && anchor_bytes->size() == 32) << anchor.dump();
  if (anchor_bytes && anchor_bytes->size() == 32) {
    std::copy(anchor_bytes->begin(), anchor_bytes->end(), tx.recent_blockhash.begin());
  }
  tx.signature = util::base58_encode(crypto::ed25519_sign(sender_key, transaction::canonical_signing_message(tx, false)));
  return tx;
}

auto submit_transaction(std::uint16_t port, const transaction::Transaction& tx) {
  network::testing::HttpClient client(port);
  return client.request("POST", "/transactions/submit", "x-api-key: milestone-key\r\nContent-Type: application/json\r\n",
                        transaction::transaction_to_value(tx).value().dump());
}

TEST_F(NodeProcess, DevnetValidatorFinalizesATransferSubmittedOverRest) {
  config_["disable_consensus"] = false;
  write_config();
  const pid_t pid = start({"--config", config_path()},
                          {"API_KEYS=milestone-key", "DISABLE_AUTO_HEAL=1", "DISABLE_AUTO_SYNC=yes", kNoProductionWaits[0],
                           kNoProductionWaits[1]});
  ASSERT_GT(pid, 0);

  // Blocks advance each slot: three blocks on top of genesis, and something finalized.
  ASSERT_TRUE(wait_until(pid, [&] {
    auto info = get_json("/api/chain_info");
    return info && json_u64(*info, "block_height") >= 3 && json_u64(*info, "finalized_slot") > 0;
  })) << log_text();

  // An anchor lies some slots behind the finalized point: it comes once enough is final.
  std::optional<nlohmann::json> anchor;
  ASSERT_TRUE(wait_until(pid, [&] { return (anchor = get_json("/blockchain/recent_blockhash")).has_value(); }))
      << log_text();
  const transaction::Transaction tx = devnet_transfer(*anchor, 1'234);
  const std::string& sender = tx.from;
  const std::string& recipient = tx.to;
  const auto sender_before = balance_of(get_json("/balance/" + sender));
  const auto recipient_before = balance_of(get_json("/balance/" + recipient));
  ASSERT_TRUE(sender_before && recipient_before);
  {
    auto reply = submit_transaction(http_port(), tx);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 202) << reply->body << "\n" << log_text();
  }

  // The transfer lands in a block that becomes final.
  std::uint64_t tx_slot = 0;
  ASSERT_TRUE(wait_until(pid, [&] {
    auto found = get_json("/transaction/" + tx.signature);
    if (!found || !(*found)["slot"].is_number_unsigned()) return false;
    tx_slot = (*found)["slot"].get<std::uint64_t>();
    return true;
  })) << log_text();
  ASSERT_TRUE(wait_until(pid, [&] {
    auto info = get_json("/api/chain_info");
    return info && json_u64(*info, "finalized_slot") >= tx_slot;
  })) << log_text();
  std::optional<std::uint64_t> sender_after;
  std::optional<std::uint64_t> recipient_after;
  EXPECT_TRUE(wait_until(pid, [&] {
    sender_after = balance_of(get_json("/balance/" + sender));
    recipient_after = balance_of(get_json("/balance/" + recipient));
    return sender_after && recipient_after && *recipient_after == *recipient_before + tx.amount;
  }, 30s));
  ASSERT_TRUE(sender_after && recipient_after);
  EXPECT_EQ(*sender_before - *sender_after, tx.amount + tx.fee);
  EXPECT_EQ(*recipient_after - *recipient_before, tx.amount);

  // The transaction routes and the indexer know the final transfer.
  const std::string tx_hash = transaction::canonical_tx_hash(tx);
  auto by_hash = get_json("/transactions?hash=" + tx_hash);
  ASSERT_TRUE(by_hash && by_hash->size() == 1) << (by_hash ? by_hash->dump() : "no reply");
  EXPECT_EQ((*by_hash)[0]["signature"], tx.signature);
  EXPECT_TRUE(wait_until(pid, [&] {
    auto history = get_json("/transaction/history/" + sender);
    if (!history) return false;
    for (const auto& entry : (*history)["transactions"]) {
      if (entry["signature"] == tx.signature) return true;
    }
    return false;
  })) << log_text();
  {
    network::testing::HttpClient client(http_port());
    auto reply = client.request("POST", "/rpc/getSignatureStatuses", "Content-Type: application/json\r\n",
                                nlohmann::json{{"signatures", {tx.signature, "unknown-signature"}}}.dump());
    ASSERT_TRUE(reply);
    auto statuses = nlohmann::json::parse(reply->body, nullptr, false);
    ASSERT_FALSE(statuses.is_discarded()) << reply->body;
    EXPECT_EQ(statuses["result"]["value"][0]["confirmationStatus"], "finalized") << reply->body;
    EXPECT_TRUE(statuses["result"]["value"][1].is_null()) << reply->body;
  }
  std::optional<nlohmann::json> indexed;
  EXPECT_TRUE(wait_until(pid, [&] { return (indexed = get_json("/indexer/tx/" + tx_hash)).has_value(); })) << log_text();
  if (indexed) {
    EXPECT_EQ(json_u64(*indexed, "amount"), static_cast<std::uint64_t>(tx.amount));
  }
  auto activity = get_json("/indexer/account/" + recipient);
  ASSERT_TRUE(activity);
  EXPECT_GE(json_u64(*activity, "tx_count"), 1u);
  auto index_stats = get_json("/indexer/stats");
  ASSERT_TRUE(index_stats);
  EXPECT_GT(json_u64(*index_stats, "total_blocks_indexed"), 0u);
  EXPECT_GE(json_u64(*index_stats, "total_transactions_indexed"), 1u);
  {
    network::testing::HttpClient client(http_port());
    auto supply = client.request("GET", "/total_supply");
    ASSERT_TRUE(supply && supply->status == 200);
    EXPECT_FALSE(supply->body.empty());
    EXPECT_EQ(supply->body.find_first_not_of("0123456789"), std::string::npos) << supply->body;
    auto circulating = get_json("/blockchain/supply");
    ASSERT_TRUE(circulating);
    EXPECT_EQ(supply->body, (*circulating)["circulating"].dump());
  }
  // The account store routes list the recipient with its new balance; the history read is
  // exact to its slot.
  EXPECT_TRUE(wait_until(pid, [&] {
    auto accounts = get_json("/accounts");
    auto balances = get_json("/balances?limit=1000");
    if (!accounts || !balances || !(*balances)["balances"].contains(recipient)) return false;
    bool listed = false;
    for (const auto& entry : (*accounts)["accounts"]) {
      if (entry[0] == recipient) {
        listed = entry[1]["balance"] == *recipient_after;
      }
    }
    return listed && (*balances)["balances"][recipient] == *recipient_after;
  })) << log_text();
  auto sender_balances = get_json("/balances?limit=1000");
  ASSERT_TRUE(sender_balances);
  EXPECT_TRUE((*sender_balances)["balances"].contains(sender));
  auto history = get_json("/account/" + recipient + "/history?slot=0", 404);
  ASSERT_TRUE(history);
  EXPECT_EQ((*history)["error"], "Account '" + recipient + "' not found at slot 0");
  // The cluster, stake and vote-account views list the one devnet validator.
  const std::string validator_key(netparams::built_in_network().stake_table.front().pubkey);
  auto cluster = get_json("/api/cluster/validators");
  ASSERT_TRUE(cluster);
  ASSERT_EQ((*cluster)["validators"].size(), 1u) << cluster->dump();
  EXPECT_EQ((*cluster)["validators"][0]["pubkey"], validator_key);
  EXPECT_TRUE((*cluster)["validators"][0]["is_self"].get<bool>()) << cluster->dump();
  EXPECT_EQ((*cluster)["validators"][0]["peer_count"], 0);
  auto epoch = get_json("/api/stake/epoch");
  ASSERT_TRUE(epoch);
  EXPECT_EQ(json_u64(*epoch, "current_epoch"), json_u64(*epoch, "current_slot") / 172'800);
  EXPECT_EQ(json_u64(*epoch, "slot_in_epoch") + json_u64(*epoch, "slots_remaining_in_epoch"), 172'800u);
  auto stake_validators = get_json("/api/stake/validators");
  ASSERT_TRUE(stake_validators);
  EXPECT_NE(stake_validators->dump().find(validator_key), std::string::npos) << stake_validators->dump();
  auto info = get_json("/validators/info");
  ASSERT_TRUE(info);
  ASSERT_EQ((*info)["current"].size(), 1u) << info->dump();
  EXPECT_EQ((*info)["current"][0]["identity"], validator_key);
  auto ledger_validators = get_json("/ledger/validators");
  ASSERT_TRUE(ledger_validators);
  EXPECT_EQ((*ledger_validators)["validators"][0]["pubkey"], validator_key) << ledger_validators->dump();
  EXPECT_TRUE(get_json("/vote_accounts").has_value());
  {
    // User creation needs the key, then a registered funding key pair.
    network::testing::HttpClient client(http_port());
    auto refused = client.request("POST", "/create-user/fresh-user/5000");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401) << refused->body;
    auto unfunded = client.request("POST", "/create-user/fresh-user/5000", "x-api-key: milestone-key\r\n");
    ASSERT_TRUE(unfunded);
    EXPECT_EQ(unfunded->status, 503) << unfunded->body;
  }
  // A simulated transfer answers without being submitted.
  {
    const transaction::Transaction fresh = devnet_transfer(*anchor, 777, 0x41);
    network::testing::HttpClient client(http_port());
    const std::string encoded = util::base58_encode(*transaction::encode_transaction_record(fresh));
    auto reply = client.request("POST", "/rpc/simulateTransaction", "Content-Type: application/json\r\n",
                                nlohmann::json{{"encodedTransaction", encoded}}.dump());
    ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
    auto simulated = nlohmann::json::parse(reply->body, nullptr, false);
    EXPECT_TRUE(simulated["result"]["value"]["err"].is_null()) << reply->body;
    EXPECT_EQ(balance_of(get_json("/balance/" + sender)), sender_after);
    EXPECT_FALSE(get_json("/transaction/" + fresh.signature).has_value());
  }

  // The block of the transfer, and the chain by height, link parent to child.
  auto block = get_json("/block/" + std::to_string(tx_slot));
  ASSERT_TRUE(block) << log_text();
  EXPECT_EQ(json_u64(*block, "slot"), tx_slot);
  EXPECT_FALSE((*block)["parent_hash"].get<std::string>().empty());
  auto blocks = get_json("/api/blocks_by_height?start=0&end=" + std::to_string(json_u64(*block, "block_height") + 1));
  ASSERT_TRUE(blocks && blocks->is_array() && blocks->size() >= 2) << (blocks ? blocks->dump() : "no reply");
  for (std::size_t i = 1; i < blocks->size(); ++i) {
    EXPECT_EQ((*blocks)[i]["previous_hash"], (*blocks)[i - 1]["hash"]) << i;
    EXPECT_EQ(json_u64((*blocks)[i], "index"), json_u64((*blocks)[i - 1], "index") + 1) << i;
    EXPECT_GT(json_u64((*blocks)[i], "slot"), json_u64((*blocks)[i - 1], "slot")) << i;
  }
  EXPECT_EQ(blocks->back()["hash"], (*block)["blockhash"]);

  // The turbo-finality engine runs with its metrics in the health report.
  auto health = get_json("/api/health");
  ASSERT_TRUE(health) << log_text();
  const nlohmann::json& turbo = (*health)["turbo_finality"];
  EXPECT_TRUE(turbo["initialized"].get<bool>()) << turbo.dump();
  EXPECT_EQ(turbo["bls_qc_path"], "registry_initialized_metrics_only") << turbo.dump();
  EXPECT_EQ(turbo["metrics"].size(), 12u) << turbo.dump();

  auto [stopped, took] = stop(pid);
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  // The validator is registered with the turbo-finality engine under its derived BLS key.
  EXPECT_NE(stopped.output.find("TurboFinality engine initialized (target: 100ms, deadline: 150ms)"), std::string::npos);
  EXPECT_NE(stopped.output.find("Registered TurboFinality validator "), std::string::npos);
  EXPECT_NE(stopped.output.find("[TURBO FINALITY] Aggregator registry initialized (validators=1, "), std::string::npos);
  // The devnet's validator set is its one genesis validator with the genesis stake.
  EXPECT_NE(stopped.output.find("[QUELLON SYNC] Validator cache refreshed (validators: 1, total_stake: " +
                                std::to_string(netparams::built_in_network().stake_table.front().stake)),
            std::string::npos)
      << stopped.output;
  // The auto-heal switch leaves the finalization receiver running; "yes" keeps auto-sync on.
  EXPECT_NE(stopped.output.find("[AUTO-HEAL] DISABLED via DISABLE_AUTO_HEAL"), std::string::npos);
  EXPECT_NE(stopped.output.find("[FINALIZED] slot "), std::string::npos);
  EXPECT_EQ(stopped.output.find("[AUTO-SYNC] DISABLED"), std::string::npos);
  EXPECT_NE(stopped.output.find("Ctrl+C received. Initiating graceful shutdown..."), std::string::npos);

  // The restart scans the blocks the first run stored; the devnet genesis block is signed.
  Exit again = run({"--config", config_path()}, "Node is up");
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_NE(again.output.find("[SIGNING-ERA] Signing era auto-detected: first signed block index = 0. Unsigned "
                              "blocks below this index are legacy (hash-chain verified only)."),
            std::string::npos)
      << again.output;

  // The indexer comes back from the database.
  const pid_t restarted = start({"--config", config_path()}, {"DISABLE_AUTO_HEAL=1", "DISABLE_AUTO_SYNC=yes"});
  ASSERT_GT(restarted, 0);
  EXPECT_TRUE(wait_until(restarted, [&] { return get_json("/indexer/tx/" + tx_hash).has_value(); })) << log_text();
  EXPECT_TRUE(get_json("/indexer/account/" + recipient).has_value());  // held in memory only
  EXPECT_NE(log_text().find("Indexer loaded from DB: "), std::string::npos);
  EXPECT_EQ(stop(restarted).first.status, 0);
}


// With the wavefront path in consensus and the shadow comparison on, a transfer is finalized,
// every compared block matches, the pool counts the work, and a restart replays the ledger on
// the wavefront path to the same roots.
TEST_F(NodeProcess, WavefrontExecutionFinalizesTransfersAndShadowMatches) {
  config_["disable_consensus"] = false;
  write_config();
  const std::vector<std::string> env{"API_KEYS=milestone-key", "DISABLE_AUTO_HEAL=1", "VELTA_LUMET_SHADOW=1",
                                     "VELTA_LUMET_CONSENSUS=1", kNoProductionWaits[0], kNoProductionWaits[1]};
  const pid_t pid = start({"--config", config_path()}, env);
  ASSERT_GT(pid, 0);
  std::optional<nlohmann::json> anchor;
  ASSERT_TRUE(wait_until(pid, [&] { return (anchor = get_json("/blockchain/recent_blockhash")).has_value(); }))
      << log_text();
  std::vector<transaction::Transaction> sent;
  for (std::uint8_t i = 0; i < 3; ++i) sent.push_back(devnet_transfer(*anchor, 1'000 + i, 0x50 + i));
  for (const auto& tx : sent) {
    auto reply = submit_transaction(http_port(), tx);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 202) << reply->body << "\n" << log_text();
  }
  std::uint64_t last_slot = 0;
  for (const auto& tx : sent) {
    ASSERT_TRUE(wait_until(pid, [&] {
      auto found = get_json("/transaction/" + tx.signature);
      if (!found || !(*found)["slot"].is_number_unsigned()) return false;
      last_slot = std::max(last_slot, (*found)["slot"].get<std::uint64_t>());
      return true;
    })) << log_text();
  }
  ASSERT_TRUE(wait_until(pid, [&] {
    auto info = get_json("/api/chain_info");
    return info && json_u64(*info, "finalized_slot") >= last_slot;
  })) << log_text();
  auto stats = get_json("/lumet/stats");
  ASSERT_TRUE(stats) << log_text();
  EXPECT_GE(json_u64(*stats, "transactions_processed"), sent.size()) << stats->dump();
  EXPECT_EQ(json_u64(*stats, "lock_shards"), 64u) << stats->dump();

  auto [stopped, took] = stop(pid);
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_NE(stopped.output.find("[LUMET SHADOW] block "), std::string::npos) << stopped.output;
  EXPECT_NE(stopped.output.find(": MATCH (root "), std::string::npos) << stopped.output;
  EXPECT_EQ(stopped.output.find("DIVERGENCE"), std::string::npos) << stopped.output;
  EXPECT_NE(stopped.output.find("  [LUMET] Non-consensus planner initialized; block execution remains sequential"),
            std::string::npos);

  // The restart replays the stored blocks in wavefronts; a different root would refuse them.
  Exit again = run({"--config", config_path()}, "Node is up", env);
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(again.output.find("state root mismatch"), std::string::npos) << again.output;
  EXPECT_EQ(again.output.find("DIVERGENCE"), std::string::npos) << again.output;
}

// Third-party clients (jayson over /rpc, ws over /ws) against a devnet validator: batches and
// errors, slot notifications, and a transfer followed by its account notification and its
// finalized status.
// The devnet validator's public key as the key file records it.
std::string devnet_validator_key() {
  std::ifstream in(fs::path(VELTA_SOURCE_DIR) / "config" / "networks" / "devnet" / "validator_keypair.json");
  return nlohmann::json::parse(in).at("public_key").get<std::string>();
}

TEST_F(NodeProcess, NativeRpcAndWebSocketServeRealClients) {
  const fs::path clients = fs::path(VELTA_SOURCE_DIR) / "tests" / "clients";
  const std::string node = find_program("node");
  if (node.empty() || !fs::exists(clients / "node_modules" / "jayson") || !fs::exists(clients / "node_modules" / "ws")) {
    GTEST_SKIP() << "Node.js or the client packages are missing (npm ci --prefix tests/clients)";
  }
  config_["disable_consensus"] = false;
  write_config();
  const pid_t pid = start({"--config", config_path()},
                          {"DISABLE_AUTO_HEAL=1", kNoProductionWaits[0], kNoProductionWaits[1]});
  ASSERT_GT(pid, 0);
  std::optional<nlohmann::json> anchor;
  ASSERT_TRUE(wait_until(pid, [&] { return (anchor = get_json("/blockchain/recent_blockhash")).has_value(); }))
      << log_text();
  const transaction::Transaction tx = devnet_transfer(*anchor, 4'321, 0x60);

  const std::string base = "127.0.0.1:" + std::to_string(http_port());
  const Exit ran = run_program(node, clients,
                               {"native_rpc.mjs", "--rpc", "http://" + base + "/rpc", "--ws", "ws://" + base + "/ws",
                                "--treasury", tx.from, "--account", tx.to, "--amount", "4321",
                                "--signature", tx.signature, "--tx", util::base58_encode(*codec::compact_encode(tx)),
                                "--validator", devnet_validator_key(), "--genesis", blockchain::builtin_canonical_genesis_hash()},
                               dir_ / "clients.log", 300s);
  EXPECT_EQ(ran.status, 0) << ran.output << "\n" << log_text();
  EXPECT_TRUE(std::regex_search(ran.output, std::regex("\\b[1-9][0-9]* passed, 0 failed\\n?$"))) << ran.output;
  auto [stopped, took] = stop(pid);
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_NE(stopped.output.find("🔌 WebSocket subscription hub initialized"), std::string::npos);
}

// The Ethereum endpoint of a devnet validator with the EVM on: request shapes, a path below
// /eth, and a raw EVM transfer from an account funded by a native transfer, through its
// receipt, the recipient's balance and the sender's nonce.
TEST_F(NodeProcess, EthereumEndpointTakesARawTransferThroughToItsReceipt) {
  config_["disable_consensus"] = false;
  write_config();
  const pid_t pid = start({"--config", config_path()},
                          {"API_KEYS=milestone-key", "DISABLE_AUTO_HEAL=1", "VELTA_EVM_FULL=1", "VELTA_EVM_TX_ENABLED=1",
                           kNoProductionWaits[0], kNoProductionWaits[1]});
  ASSERT_GT(pid, 0);
  const auto eth = [this](const std::string& path, const std::string& body) -> std::optional<nlohmann::json> {
    network::testing::HttpClient client(http_port());
    auto reply = client.request("POST", path, "Content-Type: application/json\r\n", body);
    if (!reply || reply->status != 200) return std::nullopt;
    return nlohmann::json::parse(reply->body, nullptr, false);
  };
  // Polls ask every fifth round only: /eth allows 250 requests a minute per client.
  int round = 0;
  const auto every_fifth = [&round] { return ++round % 5 == 0; };
  const auto call = [&eth](const std::string& method, nlohmann::json params) -> nlohmann::json {
    auto reply = eth("/eth", nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump());
    return reply && reply->contains("result") ? (*reply)["result"] : nlohmann::json("no reply");
  };
  std::optional<nlohmann::json> anchor;
  ASSERT_TRUE(wait_until(pid, [&] { return (anchor = get_json("/blockchain/recent_blockhash")).has_value(); }))
      << log_text();

  const auto parse_error = eth("/eth", "{");
  ASSERT_TRUE(parse_error);
  EXPECT_EQ((*parse_error)["error"]["code"], -32700);
  const auto batch = eth("/eth/x", R"([{"id":1,"method":"eth_chainId"},{"id":2,"method":"net_version"}])");
  ASSERT_TRUE(batch) << log_text();
  EXPECT_EQ(*batch, nlohmann::json::parse(R"([{"jsonrpc":"2.0","id":1,"result":"0x1e6d"},{"jsonrpc":"2.0","id":2,"result":"7789"}])"));

  std::array<std::uint8_t, 32> key{};
  key.fill(0x11);
  evm::test::UnsignedTx unsigned_tx;
  unsigned_tx.to = Bytes(20, 0x77);
  unsigned_tx.value = 5'000'000'000ULL;  // 5 tessel
  const Bytes raw = evm::test::sign_legacy(unsigned_tx, 7789, key);
  const auto decoded = evm::decode_raw_evm_transaction(raw);
  ASSERT_TRUE(decoded);
  const std::string recipient = "0x" + std::string(40, '7');
  {
    auto reply = submit_transaction(http_port(), devnet_transfer(*anchor, 100'000, 0x40, decoded->from));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 202) << reply->body << "\n" << log_text();
  }
  // 100,000 tessel in wei.
  ASSERT_TRUE(wait_until(pid, [&] {
    return every_fifth() && call("eth_getBalance", {decoded->from, "latest"}) == "0x5af3107a4000";
  }, 60s))
      << log_text();
  EXPECT_EQ(call("eth_sendRawTransaction", {"0x" + util::hex_encode(raw)}), decoded->hash) << log_text();
  nlohmann::json receipt;
  ASSERT_TRUE(wait_until(pid, [&] {
    if (!every_fifth()) return false;
    receipt = call("eth_getTransactionReceipt", {decoded->hash});
    return receipt.is_object();
  }, 60s)) << log_text();
  EXPECT_EQ(receipt["status"], "0x1");
  EXPECT_EQ(receipt["from"], decoded->from);
  EXPECT_EQ(receipt["to"], recipient);
  EXPECT_EQ(call("eth_getBalance", {recipient, "latest"}), "0x12a05f200");
  EXPECT_EQ(call("eth_getTransactionCount", {decoded->from, "latest"}), "0x1");
  EXPECT_EQ(call("eth_getTransactionByHash", {decoded->hash})["hash"], decoded->hash);
  auto [stopped, took] = stop(pid);
  EXPECT_EQ(stopped.status, 0) << stopped.output;
}

// EVM contract wrappers of raw transactions signed here, over the REST submission: the Counter
// deployment and two increments. After a clean stop the database holds the contract's code,
// its counter in slot 0, the sender's nonce and the block logs; a restart replays the blocks
// and reads the same counter.
TEST_F(NodeProcess, EvmContractWrappersOverRestLeaveTheirStateInTheDatabase) {
  config_["disable_consensus"] = false;
  write_config();
  const std::vector<std::string> env = {"API_KEYS=milestone-key", "DISABLE_AUTO_HEAL=1", "VELTA_EVM_FULL=1",
                                        kNoProductionWaits[0], kNoProductionWaits[1]};
  const pid_t pid = start({"--config", config_path()}, env);
  ASSERT_GT(pid, 0);
  std::optional<nlohmann::json> anchor;
  ASSERT_TRUE(wait_until(pid, [&] { return (anchor = get_json("/blockchain/recent_blockhash")).has_value(); }))
      << log_text();

  std::array<std::uint8_t, 32> key{};
  key.fill(0x43);
  const auto sender_text = evm::decode_raw_evm_transaction(evm::test::sign_legacy({}, 7789, key))->from;
  {
    auto reply = submit_transaction(http_port(), devnet_transfer(*anchor, 1'000'000, 0x42, sender_text));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 202) << reply->body << "\n" << log_text();
  }
  evm::Address sender{};
  const Bytes sender_bytes = *util::hex_decode(sender_text.substr(2));
  std::copy(sender_bytes.begin(), sender_bytes.end(), sender.begin());
  const evm::Address counter = evm::create_address(sender, 0);
  const Bytes counter_bytes(counter.begin(), counter.end());
  const auto counter_json = nlohmann::json::parse(read_file(fs::path(VELTA_SOURCE_DIR) / "tests" / "clients" / "contracts" / "Counter.json"));
  const Bytes creation = *util::hex_decode(counter_json["bytecode"].get<std::string>().substr(2));
  const std::string selector_text = "increment()";
  const Hash32 selector_hash = crypto::keccak256(ByteView(reinterpret_cast<const std::uint8_t*>(selector_text.data()), selector_text.size()));
  const Bytes increment(selector_hash.begin(), selector_hash.begin() + 4);

  // The wrapper the node admits for a raw transaction: its fields mirror the signed one.
  const auto wrapper = [&](std::uint64_t nonce, Bytes to, Bytes data) {
    evm::test::UnsignedTx t;
    t.nonce = nonce;
    t.gas_limit = 1'000'000;
    t.to = std::move(to);
    t.data = std::move(data);
    const Bytes raw = evm::test::sign_legacy(t, 7789, key);
    const auto d = evm::decode_raw_evm_transaction(raw).value();
    transaction::Transaction tx;
    tx.transaction_type = transaction::TransactionType::EvmContract;
    tx.from = d.from;
    tx.public_key = d.from;
    tx.to = d.to.value_or(std::string());
    tx.fee = 21'000;
    tx.signature = d.hash;
    tx.wasm = util::hex_encode(t.data);
    tx.token_op = raw;
    tx.last_valid_slot = json_u64(*anchor, "last_valid_slot");
    const Bytes anchor_bytes = *util::hex_decode((*anchor)["recent_blockhash"].get<std::string>());
    std::copy(anchor_bytes.begin(), anchor_bytes.end(), tx.recent_blockhash.begin());
    tx.timestamp = static_cast<std::uint64_t>(std::time(nullptr));
    tx.tx_hash = transaction::canonical_tx_hash(tx);
    return tx;
  };
  const auto found_slot = [&](const std::string& signature) -> std::optional<std::uint64_t> {
    auto found = get_json("/transaction/" + signature);
    if (!found || !(*found)["slot"].is_number_unsigned()) return std::nullopt;
    return (*found)["slot"].get<std::uint64_t>();
  };
  // The funds first, then each wrapper once the one before it is in a block (nonces in order).
  const auto eth_result = [&](const std::string& method, nlohmann::json params) -> std::string {
    network::testing::HttpClient client(http_port());
    auto reply = client.request("POST", "/eth", "Content-Type: application/json\r\n",
                                nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump());
    if (!reply || reply->status != 200) return {};
    auto body = nlohmann::json::parse(reply->body, nullptr, false);
    return body.is_object() && body["result"].is_string() ? body["result"].get<std::string>() : std::string();
  };
  int round = 0;  // /eth admits 250 requests a minute per client: ask every fifth round
  ASSERT_TRUE(wait_until(pid, [&] {
    return ++round % 5 == 0 && eth_result("eth_getBalance", {sender_text, "latest"}) == "0x38d7ea4c68000";
  }, 60s)) << log_text();
  const transaction::Transaction txs[] = {wrapper(0, {}, creation), wrapper(1, counter_bytes, increment),
                                          wrapper(2, counter_bytes, increment)};
  std::uint64_t last_slot = 0;
  for (const auto& tx : txs) {
    auto reply = submit_transaction(http_port(), tx);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 202) << reply->body << "\n" << log_text();
    ASSERT_TRUE(wait_until(pid, [&] {
      auto slot = found_slot(tx.signature);
      if (slot) last_slot = *slot;
      return slot.has_value();
    }, 60s)) << tx.signature << "\n" << log_text();
  }
  ASSERT_TRUE(wait_until(pid, [&] {
    auto info = get_json("/api/chain_info");
    return info && json_u64(*info, "finalized_slot") >= last_slot;
  })) << log_text();
  auto [stopped, took] = stop(pid);
  ASSERT_EQ(stopped.status, 0) << stopped.output;

  {
    auto store = storage::Store::open((dir_ / "data" / "database").string(), storage::MAIN_COLUMN_FAMILIES).value();
    storage::EvmStateBackend state(store);
    EXPECT_EQ(state.nonce(sender), 3u);
    EXPECT_TRUE(state.storage(counter, evm::Word()) == evm::Word(2));
    const auto account = state.account(counter);
    ASSERT_TRUE(account);
    EXPECT_FALSE(state.code_by_hash(account->code_hash).empty());
    storage::Cursor cursor = store->cursor(store->cf(storage::EVM_LOGS_CF));
    int block_log_keys = 0;
    for (cursor.seek_to_first(); cursor.valid(); cursor.next()) {
      if (cursor.key_text().starts_with("b:")) ++block_log_keys;
    }
    EXPECT_GE(block_log_keys, 1);
  }

  // The restart replays the stored blocks (a different root would refuse them) and reads the
  // same contract state.
  std::string counter_slot0;
  Exit again = run({"--config", config_path()}, "Node is up", env, [&] {
    counter_slot0 = eth_result("eth_getStorageAt", {"0x" + util::hex_encode(counter_bytes), "0x0", "latest"});
  });
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(again.output.find("state root mismatch"), std::string::npos) << again.output;
  EXPECT_EQ(again.output.find("State root mismatch"), std::string::npos) << again.output;
  EXPECT_EQ(counter_slot0, "0x" + std::string(63, '0') + "2");
}

// ethers 6, unchanged, against the Ethereum endpoint of a devnet validator with the EVM on: a
// value transfer, the Counter contract (deploy, calls, logs, a polled filter, a revert) and a
// Token transfer estimate, from a wallet funded by a native transfer.
TEST_F(NodeProcess, EthersClientDeploysAndCallsContracts) {
  const fs::path clients = fs::path(VELTA_SOURCE_DIR) / "tests" / "clients";
  const std::string node = find_program("node");
  if (node.empty() || !fs::exists(clients / "node_modules" / "ethers")) {
    GTEST_SKIP() << "Node.js or the client packages are missing (npm ci --prefix tests/clients)";
  }
  config_["disable_consensus"] = false;
  write_config();
  const pid_t pid = start({"--config", config_path()},
                          {"API_KEYS=milestone-key", "DISABLE_AUTO_HEAL=1", "VELTA_EVM_FULL=1", "VELTA_EVM_TX_ENABLED=1", kNoProductionWaits[0],
                           kNoProductionWaits[1]});
  ASSERT_GT(pid, 0);
  std::optional<nlohmann::json> anchor;
  ASSERT_TRUE(wait_until(pid, [&] { return (anchor = get_json("/blockchain/recent_blockhash")).has_value(); }))
      << log_text();

  // The wallet's address is the sender of any transaction its key signs.
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  const auto probe = evm::decode_raw_evm_transaction(evm::test::sign_legacy(evm::test::UnsignedTx{}, 7789, key));
  ASSERT_TRUE(probe);
  {
    auto reply = submit_transaction(http_port(), devnet_transfer(*anchor, 1'000'000, 0x41, probe->from));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 202) << reply->body << "\n" << log_text();
  }
  // The client waits for the funds to arrive before it starts.
  const std::string url = "http://127.0.0.1:" + std::to_string(http_port()) + "/eth";
  const Exit ran = run_program(node, clients,
                               {"eth_client.mjs", "--url", url, "--key", "0x" + util::hex_encode(key)},
                               dir_ / "clients.log", 300s);
  EXPECT_EQ(ran.status, 0) << ran.output << "\n" << log_text();
  EXPECT_TRUE(std::regex_search(ran.output, std::regex("\\b[1-9][0-9]* passed, 0 failed\\n?$"))) << ran.output;
  auto [stopped, took] = stop(pid);
  EXPECT_EQ(stopped.status, 0) << stopped.output;
}

// The disk watchdog samples every 30 s: past 95 % used (and below the free-space floor) ingress
// turns read-only; once space is freed the next sample lifts it.
TEST_F(NodeProcess, DiskPressureTurnsIngressReadOnlyUntilSpaceIsFreed) {
  std::string why;
  // Large enough that the node's own writes do not fill the last 4 % before the next sample.
  if (!mount_small_data_disk(why, "512m")) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root or CAP_SYS_ADMIN): " << why;
  }
  config_["disable_consensus"] = false;
  write_config();
  const pid_t pid = start({"--config", config_path()},
                          {"API_KEYS=milestone-key", "DISABLE_AUTO_HEAL=1", "DISABLE_AUTO_SYNC=yes", kNoProductionWaits[0],
                           kNoProductionWaits[1]});
  ASSERT_GT(pid, 0);
  std::optional<nlohmann::json> anchor;
  ASSERT_TRUE(wait_until(pid, [&] { return (anchor = get_json("/blockchain/recent_blockhash")).has_value(); }))
      << log_text();
  ASSERT_TRUE(wait_until(pid, [&] { return log_text().find("💾 [DISK_MON] Watchdog started for path=") != std::string::npos; }));

  // Leave 4 % of the disk free.
  const fs::path filler = dir_ / "data" / "filler";
  {
    const fs::space_info space = fs::space(dir_ / "data");
    const std::uintmax_t keep_free = space.capacity * 4 / 100;
    ASSERT_GT(space.available, keep_free);
    std::ofstream out(filler, std::ios::binary);
    const std::string chunk(1 << 16, 'f');
    for (std::uintmax_t left = space.available - keep_free; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, chunk.size()));
      ASSERT_TRUE(out.write(chunk.data(), static_cast<std::streamsize>(n)));
      left -= n;
    }
  }
  ASSERT_TRUE(wait_until(pid, [&] { return log_text().find("— entering READ-ONLY MODE") != std::string::npos; }))
      << log_text();
  {
    auto reply = submit_transaction(http_port(), devnet_transfer(*anchor, 11));
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->status, 202);
    EXPECT_NE(reply->body.find("Node is in read-only mode (disk pressure ≥ Emergency). Free disk space, then retry."),
              std::string::npos)
        << reply->body;
  }

  fs::remove(filler);
  ASSERT_TRUE(wait_until(pid, [&] { return log_text().find("💾 [DISK_MON] emergency → normal") != std::string::npos; }))
      << log_text();
  ASSERT_TRUE(wait_until(pid, [&] { return (anchor = get_json("/blockchain/recent_blockhash")).has_value(); }));
  {
    auto reply = submit_transaction(http_port(), devnet_transfer(*anchor, 12));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 202) << reply->body << "\n" << log_text();
  }
  auto [stopped, took] = stop(pid);
  EXPECT_EQ(stopped.status, 0) << stopped.output;
}

// Peers stored by an earlier run come back at start-up and are reported from the peer
// snapshot cache (its sample carries no derived HTTP address, unlike the live table's).
TEST_F(NodeProcess, StoredPeersAreReportedByHealthFromTheSnapshotCache) {
  Exit first = run({"--config", config_path()}, "Node is up");
  ASSERT_EQ(first.status, 0) << first.output;
  {
    const fs::path database_dir = dir_ / "data" / "database";
    auto db = storage::Store::open(database_dir.string(), storage::MAIN_COLUMN_FAMILIES).value();
    const std::vector<blockchain::StoredPeer> peers = {
        {"PeerOne", codec::SocketAddress{std::array<std::uint8_t, 4>{10, 0, 0, 5}, 9001}, std::nullopt, 30},
        {"PeerTwo", std::nullopt, codec::SocketAddress{std::array<std::uint8_t, 4>{10, 0, 0, 6}, 8001}, 60}};
    ASSERT_TRUE(db->put(db->cf(storage::DEFAULT_CF), "peers", blockchain::encode_stored_peers(peers),
                        storage::WriteMode::Sync));
  }
  const pid_t pid = start({"--config", config_path()});
  ASSERT_GT(pid, 0);
  std::optional<nlohmann::json> health;
  ASSERT_TRUE(wait_until(pid, [&] {
    health = get_json("/api/health");
    return health && health->contains("peers") && json_u64((*health)["peers"], "total") == 2;
  })) << (health ? health->dump() : log_text());
  const nlohmann::json& reported = (*health)["peers"];
  EXPECT_EQ(json_u64(reported, "connected"), 0u);
  std::set<std::string> ids;
  for (const auto& peer : reported["sample"]) {
    ids.insert(peer["id"].get<std::string>());
    EXPECT_FALSE(peer.contains("http")) << peer.dump();
    EXPECT_FALSE(peer["connected"].get<bool>());
  }
  EXPECT_EQ(ids, (std::set<std::string>{"PeerOne", "PeerTwo"}));
  auto [stopped, took] = stop(pid);
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_NE(stopped.output.find("Loaded 2 persisted peers from RocksDB."), std::string::npos) << stopped.output;
}

// Enterprise records put into the store while the node is down are restored at start-up: the
// sanctions entry refuses a transfer at the HTTP pre-flight and the pending webhook is posted
// once, then reads Delivered and is not posted again after a restart.
TEST_F(NodeProcess, EnterpriseStateRestoredFromTheStoreScreensTransfersAndDeliversWebhooks) {
  config_["disable_consensus"] = false;
  write_config();
  const std::vector<std::string> env = {"API_KEYS=milestone-key", "DISABLE_AUTO_HEAL=1", "DISABLE_AUTO_SYNC=yes",
                                        kNoProductionWaits[0], kNoProductionWaits[1]};
  const std::string restored_line = "[ENTERPRISE] Restored durable state:";
  {
    const pid_t first = start({"--config", config_path()}, env);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(wait_until(first, [&] { return get_json("/api/chain_info").has_value(); })) << log_text();
    ASSERT_EQ(stop(first).first.status, 0);
  }
  network::testing::FakeHttpPeer receiver({"/hook"});
  receiver.script("/hook", {204});
  const std::string payload = R"({"event":"payment.settled","tx":"abc"})";
  const std::string sanctioned = util::base58_encode(seeded_keypair(0x60).public_key);
  const fs::path database_dir = dir_ / "data" / "database";
  auto stored_delivery = [&] {
    auto db = storage::Store::open(database_dir.string(), storage::MAIN_COLUMN_FAMILIES).value();
    auto value = storage::enterprise_get(*db, enterprise::webhook_key(1)).value();
    return enterprise::read_webhook_delivery(std::string(value.begin(), value.end())).value();
  };
  {
    auto db = storage::Store::open(database_dir.string(), storage::MAIN_COLUMN_FAMILIES).value();
    storage::enterprise_put(*db, enterprise::sanctions_key(sanctioned),
                            enterprise::to_stored(enterprise::SanctionsEntry{sanctioned, "OFAC", "test", "2026"}));
    enterprise::WebhookDelivery delivery{1, receiver.url("/hook"), "payment.settled", payload, 1, 0, {}, {},
                                         enterprise::WebhookStatus::Pending};
    storage::enterprise_put(*db, enterprise::webhook_key(1), enterprise::to_stored(delivery));
  }

  const pid_t pid = start({"--config", config_path()}, env);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_until(pid, [&] { return log_text().find(restored_line) != std::string::npos; })) << log_text();
  const std::string log = log_text();
  const std::string line = log.substr(log.find(restored_line), 260);
  EXPECT_NE(line.find("sanctions=1 "), std::string::npos) << line;
  EXPECT_NE(line.find("webhooks=1 "), std::string::npos) << line;
  ASSERT_TRUE(wait_until(pid, [&] { return receiver.received().size() == 1; })) << log_text();
  EXPECT_EQ(receiver.received()[0].body, payload);
  EXPECT_EQ(receiver.received()[0].content_type, "application/json");

  std::optional<nlohmann::json> anchor;
  ASSERT_TRUE(wait_until(pid, [&] { return (anchor = get_json("/blockchain/recent_blockhash")).has_value(); }))
      << log_text();
  {
    auto reply = submit_transaction(http_port(), devnet_transfer(*anchor, 1'000, 0, sanctioned));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 422) << reply->body;
    auto body = nlohmann::json::parse(reply->body);
    EXPECT_EQ(body["code"], "COMPLIANCE_REJECTED");
    EXPECT_EQ(body["details"]["errors"][0], "Recipient blocked by sanctions: OFAC: test");
  }
  {
    auto reply = submit_transaction(http_port(), devnet_transfer(*anchor, 1'000, 0x61));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 202) << reply->body;
  }
  ASSERT_EQ(stop(pid).first.status, 0);
  const auto delivered = stored_delivery();
  EXPECT_EQ(delivered.status, enterprise::WebhookStatus::Delivered);
  EXPECT_EQ(delivered.last_status_code, 204);

  const pid_t again = start({"--config", config_path()}, env);
  ASSERT_GT(again, 0);
  ASSERT_TRUE(wait_until(again, [&] { return get_json("/api/chain_info").has_value(); })) << log_text();
  EXPECT_EQ(receiver.received().size(), 1u);
  ASSERT_EQ(stop(again).first.status, 0);
}
}  // namespace
}  // namespace velta::startup
