// Runs the Ethereum general state tests (Cancun post-states) through the interpreter: the
// transaction rules around it (gas bought at the effective price, base fee, tip to the
// coinbase, validity checks) live here, the state root and logs hash are compared.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/hash.hpp"
#include "evm/evm.hpp"
#include "evm/state.hpp"
#include "evm/state_trie.hpp"
#include "util/hex.hpp"

namespace velta::evm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Cases the runner does not run, one reason each.
struct Skip {
  const char* name_part;  // matched against "<folder>/<file>"
  const char* reason;
  // When set, only the cases whose call data's first argument (after a 4-byte selector) is
  // this address are skipped.
  int precompile_arg = 0;
};
constexpr Skip kSkips[] = {
    {"stEIP4844-blobtransactions/", "blob transactions (type 3) are not supported"},
    {"stPreCompiledContracts/precompsEIP2929Cancun.json", "the point-evaluation precompile 0x0a is absent", 0x0a},
    {"stPreCompiledContracts/idPrecomps.json", "the point-evaluation precompile 0x0a is absent", 0x0a},
};

bool calls_precompile(const Bytes& data, int address) {
  if (data.size() < 36) return false;
  for (int i = 4; i < 35; ++i) {
    if (data[i] != 0) return false;
  }
  return data[35] == address;
}

Bytes unhex(std::string_view s) {
  if (s.starts_with("0x:bigint ")) s.remove_prefix(10);
  if (s.starts_with("0x") || s.starts_with("0X")) s.remove_prefix(2);
  std::string t(s);
  if (t.size() % 2) t.insert(t.begin(), '0');
  auto r = util::hex_decode(t);
  if (!r) throw std::runtime_error("bad hex: " + std::string(s));
  return *r;
}

// A hex quantity; none when it needs more than 256 bits.
std::optional<Word> quantity(const json& j) {
  Bytes b = unhex(j.get<std::string>());
  std::size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  if (b.size() - i > 32) return std::nullopt;
  return Word::from_be(b.data() + i, b.size() - i);
}

Word word(const json& j) {
  auto w = quantity(j);
  if (!w) throw std::runtime_error("quantity too large");
  return *w;
}

Address address(const json& j) {
  Bytes b = unhex(j.get<std::string>());
  Address a{};
  if (b.size() != 20) throw std::runtime_error("bad address");
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

Hash32 hash32(const json& j) {
  Bytes b = unhex(j.get<std::string>());
  Hash32 h{};
  std::copy(b.begin(), b.end(), h.begin() + (32 - b.size()));
  return h;
}

struct Tally {
  int passed = 0;
  int failed = 0;
  int skipped = 0;
  std::vector<std::string> failures;
};

// Validity checks a block builder applies before the interpreter sees the transaction.
std::optional<std::string> precheck(const json& tx, const json& env, const test::TestWorld& pre, const Address& sender,
                                    std::uint64_t gas_limit_ok, const Word& gas_limit, const Word& value,
                                    Word& effective_price, Word& max_price) {
  if (!gas_limit.fits_u64() || gas_limit.w[0] != gas_limit_ok) return "gas limit too large";
  Word block_gas = word(env["currentGasLimit"]);
  if (lt(block_gas, gas_limit)) return "gas limit above the block's";
  auto nonce = quantity(tx["nonce"]);
  if (!nonce || !nonce->fits_u64() || nonce->w[0] == std::numeric_limits<std::uint64_t>::max()) return "nonce too high";
  Word base_fee = env.contains("currentBaseFee") ? word(env["currentBaseFee"]) : Word{};
  if (tx.contains("maxFeePerGas")) {
    auto max_fee = quantity(tx["maxFeePerGas"]);
    auto tip = quantity(tx["maxPriorityFeePerGas"]);
    if (!max_fee || !tip) return "fee too large";
    if (lt(*max_fee, *tip)) return "tip above max fee";
    if (lt(*max_fee, base_fee)) return "max fee below base fee";
    Word cap = add(base_fee, *tip);
    effective_price = lt(*max_fee, cap) || lt(cap, base_fee) ? *max_fee : cap;
    max_price = *max_fee;
  } else {
    auto price = quantity(tx["gasPrice"]);
    if (!price) return "gas price too large";
    if (lt(*price, base_fee)) return "gas price below base fee";
    effective_price = *price;
    max_price = *price;
  }
  // Up-front balance at the highest price, checked without wrap-around.
  Word gas_cost = mul(gas_limit, max_price);
  if (!gas_limit.is_zero() && div(gas_cost, gas_limit) != max_price) return "up-front cost overflows";
  Word total = add(gas_cost, value);
  if (lt(total, gas_cost)) return "up-front cost overflows";
  auto it = pre.find(sender);
  Word balance = it == pre.end() ? Word{} : it->second.balance;
  if (lt(balance, total)) return "insufficient funds";
  if (it != pre.end() && it->second.code_hash != kEmptyCodeHash) return "sender has code";
  return std::nullopt;
}

void run_file(const fs::path& path, const std::string& label, Tally& tally) {
  const Skip* partial = nullptr;
  for (const Skip& s : kSkips) {
    if (label.find(s.name_part) == std::string::npos) continue;
    if (s.precompile_arg == 0) {
      ++tally.skipped;
      return;
    }
    partial = &s;
  }
  std::ifstream in(path);
  json doc = json::parse(in);
  for (auto& [name, t] : doc.items()) {
    if (!t.contains("post") || !t["post"].contains("Cancun")) continue;
    const json& env = t["env"];
    const json& tx = t["transaction"];
    if (tx.contains("blobVersionedHashes") || tx.contains("maxFeePerBlobGas")) {
      ++tally.skipped;
      continue;
    }
    test::TestWorld pre;
    for (auto& [addr, acc] : t["pre"].items()) {
      test::TestAccount a;
      a.balance = word(acc["balance"]);
      a.nonce = word(acc["nonce"]).w[0];
      a.code = unhex(acc["code"].get<std::string>());
      a.code_hash = crypto::keccak256(a.code);
      for (auto& [k, v] : acc["storage"].items()) {
        Word val = word(v);
        if (!val.is_zero()) a.storage[word(json(k))] = val;
      }
      pre[address(json(addr))] = std::move(a);
    }
    BlockEnv benv;
    benv.chain_id = 1;
    benv.number = word(env["currentNumber"]).w[0];
    benv.timestamp = word(env["currentTimestamp"]).w[0];
    benv.coinbase = address(env["currentCoinbase"]);
    benv.gas_limit = word(env["currentGasLimit"]).w[0];
    if (env.contains("currentBaseFee")) benv.base_fee = word(env["currentBaseFee"]);
    if (env.contains("currentRandom")) benv.prevrandao = word(env["currentRandom"]);
    benv.blob_base_fee = Word(1);
    benv.block_hash = [](std::uint64_t n) {
      std::string text = std::to_string(n);
      return crypto::keccak256(Bytes(text.begin(), text.end()));
    };
    Address sender = address(tx["sender"]);
    for (const auto& post : t["post"]["Cancun"]) {
      std::size_t di = post["indexes"]["data"], gi = post["indexes"]["gas"], vi = post["indexes"]["value"];
      std::string case_name = label + ":" + name + "[d" + std::to_string(di) + ",g" + std::to_string(gi) + ",v" +
                              std::to_string(vi) + "]";
      bool expect_invalid = post.contains("expectException") && !post["expectException"].is_null();
      Transaction etx;
      etx.sender = sender;
      std::string to = tx["to"].get<std::string>();
      if (!to.empty()) etx.to = address(tx["to"]);
      etx.data = unhex(tx["data"][di].get<std::string>());
      if (partial && calls_precompile(etx.data, partial->precompile_arg)) {
        ++tally.skipped;
        continue;
      }
      auto gas_w = quantity(tx["gasLimit"][gi]);
      auto value_w = quantity(tx["value"][vi]);
      etx.nonce = quantity(tx["nonce"]).value_or(Word{}).w[0];
      if (tx.contains("accessLists") && tx["accessLists"].size() > di && !tx["accessLists"][di].is_null()) {
        for (const auto& e : tx["accessLists"][di]) {
          AccessListEntry entry;
          entry.address = address(e["address"]);
          for (const auto& k : e["storageKeys"]) entry.slots.push_back(word(k));
          etx.access_list.push_back(std::move(entry));
        }
      }
      std::optional<std::string> invalid;
      Word effective, max_price;
      if (!gas_w || !value_w) {
        invalid = "value too large";
      } else {
        etx.gas_limit = gas_w->w[0];
        etx.value = *value_w;
        invalid = precheck(tx, env, pre, sender, etx.gas_limit, *gas_w, *value_w, effective, max_price);
      }
      test::TestWorld world = pre;
      std::vector<Log> logs;
      if (!invalid) {
        etx.gas_price = effective;
        test::WorldReader reader(pre);
        State state(reader);
        auto r = run_transaction(state, benv, etx);
        if (!r) {
          invalid = r.error();
        } else {
          test::apply_changes(world, r->changes);
          logs = r->logs;
        }
      }
      std::string problem;
      if (expect_invalid != invalid.has_value()) {
        problem = expect_invalid ? "expected exception " + post["expectException"].get<std::string>() + " not raised"
                                 : "refused: " + *invalid;
      } else if (test::state_root(world) != hash32(post["hash"])) {
        problem = "state root differs";
      } else if (test::logs_hash(logs) != hash32(post["logs"])) {
        problem = "logs hash differs";
      }
      if (problem.empty()) {
        ++tally.passed;
      } else {
        ++tally.failed;
        tally.failures.push_back(case_name + ": " + problem);
      }
    }
  }
}

class StateTests : public ::testing::TestWithParam<std::string> {};

TEST_P(StateTests, CancunPostStatesMatch) {
  fs::path root = fs::path(VELTA_VECTORS_DIR) / "ethereum-tests" / "GeneralStateTests";
  fs::path dir = root / GetParam();
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  Tally tally;
  for (const auto& f : files) {
    std::string label = fs::relative(f, root).string();
    try {
      run_file(f, label, tally);
    } catch (const std::exception& e) {
      ++tally.failed;
      tally.failures.push_back(label + ": " + e.what());
    }
  }
  for (const auto& f : tally.failures) ADD_FAILURE() << f;
  std::cout << GetParam() << ": " << tally.passed << " passed, " << tally.failed << " failed, " << tally.skipped
            << " skipped\n";
}

std::vector<std::string> folders() {
  fs::path root = fs::path(VELTA_VECTORS_DIR) / "ethereum-tests" / "GeneralStateTests";
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root)) {
    if (!e.is_directory()) continue;
    std::string name = e.path().filename().string();
    if (name == "Cancun" || name == "Shanghai" || name == "VMTests") {
      for (const auto& sub : fs::directory_iterator(e.path())) {
        if (sub.is_directory()) out.push_back(name + "/" + sub.path().filename().string());
      }
    } else {
      out.push_back(name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string param_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string s;
  for (char c : info.param) s += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(Folders, StateTests, ::testing::ValuesIn(folders()), param_name);

}  // namespace
}  // namespace velta::evm
