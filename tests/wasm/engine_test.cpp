// Fuel, limits, stack depth and NaN results on small modules assembled at build time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "wasm/wasm.hpp"

namespace velta::wasm {
namespace {

Module load_module(const std::string& name) {
  std::ifstream in(std::filesystem::path(VELTA_WASM_MODULE_DIR) / (name + ".wasm"), std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto m = compile(bytes);
  EXPECT_TRUE(m) << name << ": " << (m ? "" : m.error());
  return *m;
}

struct Fixture {
  explicit Fixture(const std::string& name, Limits limits = kContractLimits) : store(limits) {
    auto inst = Linker().instantiate(store, load_module(name));
    EXPECT_TRUE(inst) << (inst ? "" : inst.error());
    instance = *inst;
  }
  Result<std::vector<Value>> call(std::string_view fn, std::vector<Value> args = {}) {
    return store.call(*instance, fn, args);
  }
  Store store;
  std::optional<Instance> instance;
};

struct FuelCase {
  const char* fn;
  std::int32_t arg;
  bool has_arg;
  std::uint64_t fuel;  // the exact cost
};

// Each case runs with exactly its cost and with one unit less.
TEST(WasmFuel, ExactCostRunsAndOneLessRunsOut) {
  const FuelCase cases[] = {
      {"add", 0, false, 4},
      {"count", 10, true, 5 * 10 + 3},
      {"count", 1, true, 5 + 3},
      {"fill", 100, true, 5 + 100},
      {"grow", 3, true, 3 + 3},
  };
  for (const auto& c : cases) {
    std::vector<Value> args;
    if (c.has_arg) args.push_back(Value::i32(c.arg));
    Fixture ok("fuel_loop");
    ok.store.set_fuel(c.fuel);
    auto r = ok.store.call(*ok.instance, c.fn, args);
    ASSERT_TRUE(r) << c.fn << ": " << r.error();
    EXPECT_EQ(ok.store.fuel_consumed(), c.fuel) << c.fn;
    EXPECT_EQ(ok.store.fuel_remaining(), 0u) << c.fn;

    Fixture short_of("fuel_loop");
    short_of.store.set_fuel(c.fuel - 1);
    auto out = short_of.store.call(*short_of.instance, c.fn, args);
    ASSERT_FALSE(out) << c.fn;
    EXPECT_EQ(out.error(), kFuelTrap) << c.fn;
    EXPECT_NE(out.error().find("fuel"), std::string::npos);
  }
}

TEST(WasmFuel, UnmeteredStoreConsumesNothing) {
  Fixture f("fuel_loop");
  ASSERT_TRUE(f.call("count", {Value::i32(1000)}));
  EXPECT_FALSE(f.store.metered());
  EXPECT_EQ(f.store.fuel_consumed(), 0u);
}

TEST(WasmFuel, StartFunctionIsMetered) {
  const std::uint64_t cost = 3 + 5 * 100 + 5 + 1;
  {
    Store store(kContractLimits);
    store.set_fuel(cost);
    auto inst = Linker().instantiate(store, load_module("start"));
    ASSERT_TRUE(inst) << inst.error();
    EXPECT_EQ(store.fuel_consumed(), cost);
    EXPECT_EQ(inst->global_value("runs")->bits, 1u);
  }
  Store store(kContractLimits);
  store.set_fuel(cost - 1);
  auto inst = Linker().instantiate(store, load_module("start"));
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error(), kFuelTrap);
}

TEST(WasmLimits, MinimumsAboveTheContractCapsFailInstantiation) {
  const std::pair<const char*, bool> cases[] = {
      {"memory_4096", true}, {"memory_4097", false}, {"table_10000", true}, {"table_10001", false}};
  for (const auto& [name, fits] : cases) {
    Store store(kContractLimits);
    EXPECT_EQ(static_cast<bool>(Linker().instantiate(store, load_module(name))), fits) << name;
    Store spec(kSpecLimits);
    EXPECT_TRUE(Linker().instantiate(spec, load_module(name))) << name;
  }
}

TEST(WasmLimits, GrowthPastTheCapsGivesMinusOne) {
  Fixture f("limits");
  EXPECT_EQ(f.call("grow", {Value::i32(1)})->at(0).as_i32(), 4095);
  EXPECT_EQ(f.call("grow", {Value::i32(1)})->at(0).as_i32(), -1);
  EXPECT_EQ(f.call("grow", {Value::i32(0)})->at(0).as_i32(), 4096);
  EXPECT_EQ(f.call("table_grow", {Value::i32(1)})->at(0).as_i32(), 9999);
  EXPECT_EQ(f.call("table_grow", {Value::i32(1)})->at(0).as_i32(), -1);
  EXPECT_EQ(f.call("grow", {Value::i32(-1)})->at(0).as_i32(), -1);
}

TEST(WasmLimits, NinthInstanceIsRefused) {
  Store store(kContractLimits);
  Module m = load_module("memory_4096");
  Linker linker;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(linker.instantiate(store, m)) << i;
  auto ninth = linker.instantiate(store, m);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), "instance limit reached");
}

// The stack budget is counted in slots, so recursion stops at the same depth everywhere.
TEST(WasmStack, OverflowAtAFixedDepth) {
  std::vector<std::uint64_t> depths;
  for (int run = 0; run < 2; ++run) {
    Fixture f("recursion", kSpecLimits);
    auto r = f.call("recurse");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kStackTrap);
    depths.push_back(f.instance->global_value("depth")->bits);
  }
  // Each frame holds no locals, two operand slots and the frame's own four.
  EXPECT_EQ(depths[0], 65536u / 6u);
  EXPECT_EQ(depths[0], depths[1]);
}

TEST(WasmFloat, ArithmeticNaNsAreCanonical) {
  Fixture f("nan");
  EXPECT_EQ(f.call("div32")->at(0).bits, 0x7FC00000u);
  EXPECT_EQ(f.call("sqrt64")->at(0).bits, 0x7FF8000000000000ull);
  // Sign operations keep the payload.
  EXPECT_EQ(f.call("neg32")->at(0).bits, 0x7F800001u);
}

TEST(WasmLinker, ImportsResolveByNameAndType) {
  // (module (import "env" "f" (func (result i64))) (export "f" (func 0)))
  const std::vector<std::uint8_t> bytes = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00, 0x01, 0x05, 0x01, 0x60,
                                           0x00, 0x01, 0x7E, 0x02, 0x09, 0x01, 0x03, 'e',  'n',  'v',  0x01, 'f',
                                           0x00, 0x00, 0x07, 0x05, 0x01, 0x01, 'f',  0x00, 0x00};
  auto m = compile(bytes);
  ASSERT_TRUE(m) << m.error();
  auto answer = [](Caller&, std::span<const std::uint64_t>, std::span<std::uint64_t> out) {
    out[0] = 42;
    return Status{};
  };
  {
    Linker linker;
    ASSERT_TRUE(linker.define_function("env", "f", FuncType{{}, {ValType::I64}}, answer));
    auto dup = linker.define_function("env", "f", FuncType{{}, {ValType::I64}}, answer);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "duplicate definition of env::f");
    Store store;
    auto inst = linker.instantiate(store, *m);
    ASSERT_TRUE(inst) << inst.error();
    EXPECT_EQ(store.call(*inst, "f", {})->at(0).bits, 42u);
  }
  Linker wrong_type;
  ASSERT_TRUE(wrong_type.define_function("env", "f", FuncType{{}, {ValType::I32}}, answer));
  Store store;
  auto inst = wrong_type.instantiate(store, *m);
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().rfind("incompatible import type", 0), 0u);
  auto unknown = Linker().instantiate(store, *m);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().rfind("unknown import", 0), 0u);
}

}  // namespace
}  // namespace velta::wasm
