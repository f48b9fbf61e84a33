// Environment, copy, account-data, return-data, hashing, signature and message functions:
// each row gives the arguments, the result or trap, and the units taken.
#include <gtest/gtest.h>

#include "contract/runtime/host_support.hpp"
#include "crypto/blake3.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hash.hpp"
#include "host_fixture.hpp"
#include "testing/captured_log.hpp"

namespace velta::contract {
namespace {

using test::HostRun;

using Row = test::HostRow;

class HostEnvTest : public test::HostFixture {
 protected:
  HostEnvTest() {
    state_.input_data = test::text_bytes("abc");
    state_.tx_signature = test::text_bytes("sig");
    Bytes own = *encode_account_record(account::AccountRaw{7, "Contract1", std::nullopt});
    state_.accounts.push_back(CallAccount{"Contract1", own, own, true});
    state_.accounts.push_back(CallAccount{"Caller1", own, own, false});
    env_.hashes[5] = "zz";
  }
};

TEST_F(HostEnvTest, Table) {
  const std::string oob(kOutOfBoundsTrap);
  const std::vector<Row> rows = {
      {"xci depth", "get_xci_depth", {}, 0, "", 0},
      {"cpi depth", "get_cpi_depth", {}, 0, "", 0},
      {"input, nothing asked", "copy_input_data", {0, 0}, 0, "", 30},
      {"input, negative pointer", "copy_input_data", {-1, 5}, -1, "", 0},
      {"input, negative length", "copy_input_data", {0, -1}, -1, "", 0},
      {"input, two of three", "copy_input_data", {100, 2}, 2, "", 30},
      {"self, no limit", "velta_get_self", {400, -1}, 9, "", 20},
      {"self, three", "velta_get_self", {200, 3}, 3, "", 20},
      {"caller", "velta_get_caller", {300, 64}, 7, "", 20},
      {"signature, negative cap", "copy_tx_signature", {0, -1}, -100, "", 0},
      {"signature, out of bounds", "copy_tx_signature", {65535, 3}, -3, "", 50},
      {"caller program, 3 before the end", "get_caller_program", {65533}, 3, "", 0},
      {"caller program, past the end", "get_caller_program", {65537}, 0, "", 0},
      {"acc len -1", "get_acc_len", {-1}, 0, "", 10},
      {"acc len 2", "get_acc_len", {2}, 0, "", 10},
      {"acc read -1", "acc_read", {-1, 0, 10}, -1, "", 101},
      {"acc read 2", "acc_read", {2, 0, 10}, -1, "", 101},
      {"acc write negative", "acc_write", {0, 0, -1}, -4, "", 0},
      {"acc write not writable", "acc_write", {1, 0, 5}, -2, "", 100},
      {"acc write past the end", "acc_write", {0, 65535, 5}, -4, "", 100},
      {"acc write empty", "acc_write", {0, 0, 0}, 0, "", 100},
      {"acc len after empty write", "get_acc_len", {0}, 0, "", 10},
      {"return data 65536", "velta_set_return_data", {0, 65536}, 0, "", 200 + 6553},
      {"return data 65537", "velta_set_return_data", {0, 65537}, -1, "", 0},
      {"return data negative", "velta_set_return_data", {0, -1}, -1, "", 0},
      {"sha256 empty", "velta_sha256", {0, 0, 1000}, 32, "", 100},
      {"blake3 empty", "velta_blake3", {0, 0, 1100}, 32, "", 50},
      {"sha256 31 before the end", "velta_sha256", {0, 0, 65536 - 31}, std::nullopt, oob, 100},
      {"blake3 31 before the end", "velta_blake3", {0, 0, 65536 - 31}, std::nullopt, oob, 50},
      {"block hash -1", "velta_get_block_hash", {-1, 2000}, 0, "", 500},
      {"block hash unknown", "velta_get_block_hash", {9, 2000}, 32, "", 500},
      {"block hash not hex", "velta_get_block_hash", {5, 2100}, 32, "", 500},
      {"require 1, bad pointer", "velta_require", {1, -5, 3}, std::nullopt, "", 10},
      {"require 0", "velta_require", {0, 300, 7}, std::nullopt, "[CONTRACT REQUIRE FAILED] Caller1", 10},
      {"event data -1", "emit_event", {0, 0, 0, -1}, std::nullopt, std::string(kOutOfUnitsTrap), 0},
  };
  for (const Row& row : rows) check(row);

  EXPECT_EQ(peek(100, 2), test::text_bytes("ab"));
  EXPECT_EQ(peek(200, 4), (Bytes{'C', 'o', 'n', 0}));
  EXPECT_EQ(peek(400, 9), test::text_bytes("Contract1"));
  EXPECT_EQ(peek(65533, 3), test::text_bytes("Cal"));
  EXPECT_TRUE(state_.accounts[0].data.empty());
  auto empty_sha = crypto::sha256({});
  auto empty_blake = crypto::blake3({});
  EXPECT_EQ(peek(1000, 32), Bytes(empty_sha.begin(), empty_sha.end()));
  EXPECT_EQ(peek(1100, 32), Bytes(empty_blake.begin(), empty_blake.end()));
  const Bytes slot9{9, 0, 0, 0, 0, 0, 0, 0};
  auto unknown = crypto::blake3(slot9);
  EXPECT_EQ(peek(2000, 32), Bytes(unknown.begin(), unknown.end()));
  EXPECT_EQ(peek(2100, 32), Bytes(32, 0));
}

TEST_F(HostEnvTest, UnitsAtTheEdge) {
  set_units(1);
  check({"1 unit left", "velta_get_eu_remaining", {}, 0, "", 1});
  check({"none left", "velta_get_eu_remaining", {}, std::nullopt, std::string(kOutOfUnitsTrap), 0});
  check({"acc len without units", "get_acc_len", {0}, -100, "", 0});
  set_units(500);
  check({"budget after spending", "velta_get_eu_budget", {}, kUnits, "", 1});
  state_.xci_depth = 3;
  check({"xci", "get_xci_depth", {}, 3, "", 0});
  check({"cpi", "get_cpi_depth", {}, 3, "", 0});
}

TEST_F(HostEnvTest, ReturnDataIsReplaced) {
  poke(0, std::string_view("first"));
  check({"first", "velta_set_return_data", {0, 5}, 0, "", 200});
  check({"second", "velta_set_return_data", {1, 2}, 0, "", 200});
  EXPECT_EQ(state_.return_data, test::text_bytes("ir"));
}

TEST_F(HostEnvTest, Ed25519) {
  auto pair = crypto::ed25519_keypair_from_seed(crypto::Ed25519Seed{});
  const Bytes message = test::text_bytes("hello");
  auto sig = crypto::ed25519_sign(pair, message);
  poke(0, ByteView(pair.public_key.data(), 32));
  poke(100, ByteView(message));
  poke(200, ByteView(sig.data(), 64));
  check({"valid", "velta_verify_ed25519", {0, 100, 5, 200}, 1, "", 1000});
  check({"other message", "velta_verify_ed25519", {0, 100, 4, 200}, 0, "", 1000});
  Bytes top = Bytes(sig.begin(), sig.end());
  top[63] |= 0x20;
  poke(200, ByteView(top));
  check({"top bit", "velta_verify_ed25519", {0, 100, 5, 200}, -1, "", 1000});
  // y = 2 is not the y of any curve point.
  Bytes off(32, 0);
  off[0] = 2;
  poke(0, ByteView(off));
  poke(200, ByteView(sig.data(), 64));
  check({"off the curve", "velta_verify_ed25519", {0, 100, 5, 200}, -1, "", 1000});
}

TEST_F(HostEnvTest, Messages) {
  test_support::CapturedLog log;
  const Bytes bad{'a', 0xFF, 'b'};
  poke(0, ByteView(bad));
  HostRun got = run("emit_log", {0, 3});
  EXPECT_EQ(got.trap, "invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_EQ(got.units, 50u);
  check({"event with a bad topic", "emit_event", {0, 3, 0, 2}, 0, "", 200});
  EXPECT_TRUE(log.contains("[VELTA EVENT][Contract1][topic=a\xEF\xBF\xBD" "b] 61ff"));

  poke(1000, std::string(300, 'x'));
  got = run("velta_abort", {1000, 300});
  EXPECT_EQ(got.trap, "[CONTRACT ABORT][Contract1] " + std::string(256, 'x'));
  got = run("velta_abort", {-4, 3});
  EXPECT_EQ(got.trap, "guest slice: negative pointer -4");
}

TEST_F(HostEnvTest, LongLogLinesAreCapped) {
  test_support::CapturedLog log;
  std::string text(1 << 16, 'y');
  text[0] = '\n';
  poke(0, std::string_view(text));
  check({"64 KiB line", "emit_log", {0, static_cast<std::int64_t>(text.size())}, std::nullopt, "", 50});
  ASSERT_EQ(log.count("[CONTRACT LOG][Contract1]"), 1u);
  const std::string expected =
      "[CONTRACT LOG][Contract1] \\n" + std::string(1023, 'y') + " \u2026 (65536 bytes)";
  EXPECT_TRUE(log.contains(expected));
}

class HostNoMemoryTest : public test::HostFixture {
 protected:
  HostNoMemoryTest() : HostFixture("host_calls_nomem") {
    Bytes own = *encode_account_record(account::AccountRaw{7, "Contract1", std::nullopt});
    state_.accounts.push_back(CallAccount{"Contract1", own, own, true});
  }
};

TEST_F(HostNoMemoryTest, FunctionsWithoutMemory) {
  const std::string none(kNoMemoryTrap);
  const std::vector<Row> rows = {
      {"slot", "velta_get_slot", {}, 0, "", 5},
      {"remaining", "velta_get_eu_remaining", {}, kUnits - 6, "", 1},
      {"acc len", "get_acc_len", {0}, 34, "", 10},
      {"self", "velta_get_self", {0, 4}, std::nullopt, none, 20},
      {"acc read", "acc_read", {0, 0, 1}, -2, "", 100},
      {"acc write", "acc_write", {0, 0, 1}, -3, "", 100},
      {"input, nothing to copy", "copy_input_data", {0, 10}, 0, "", 30},
  };
  for (const Row& row : rows) check(row);
}

}  // namespace
}  // namespace velta::contract
