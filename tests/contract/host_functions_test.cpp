// The import table of module "env", its registration and the guest-slice reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "contract/runtime/host_functions.hpp"

namespace velta::contract {
namespace {

wasm::Module host_test_module(const std::string& name) {
  std::ifstream in(std::filesystem::path(VELTA_WASM_MODULE_DIR) / (name + ".wasm"), std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto m = wasm::compile(bytes);
  EXPECT_TRUE(m) << (m ? "" : m.error());
  return *m;
}

TEST(HostFunctions, AllThirtyTwoImportsRegisterOnceInGroupOrder) {
  std::set<std::string_view> names;
  HostGroup last = HostGroup::Accounts;
  for (const auto& imp : kHostImports) {
    names.insert(imp.name);
    EXPECT_GE(imp.group, last) << imp.name;
    last = imp.group;
  }
  EXPECT_EQ(names.size(), 32u);

  wasm::Linker linker;
  ASSERT_TRUE(register_host_functions(linker));
  wasm::Store store(wasm::kContractLimits);
  auto inst = linker.instantiate(store, host_test_module("imports_all"));
  ASSERT_TRUE(inst) << inst.error();

  auto again = register_host_functions(linker);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "duplicate definition of env::acc_read");
}

TEST(HostFunctions, AnImportOfAnotherTypeFailsInstantiation) {
  wasm::Linker linker;
  ASSERT_TRUE(register_host_functions(linker));
  wasm::Store store(wasm::kContractLimits);
  auto inst = linker.instantiate(store, host_test_module("slot_as_i32"));
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error(), "incompatible import type env::velta_get_slot");
}

TEST(HostFunctions, GuestSlices) {
  wasm::Store store;
  wasm::Memory memory(store.new_memory(17, std::nullopt).memory);
  const std::int64_t size = 17 * 65536;
  struct Case {
    std::int32_t pointer;
    std::int32_t length;
    std::string error;  // empty: a copy of that length
  };
  const Case cases[] = {
      {0, 1'048'576, ""},
      {0, 1'048'577, "guest slice: length 1048577 exceeds max 1048576"},
      {static_cast<std::int32_t>(size), 0, ""},
      {static_cast<std::int32_t>(size), 1,
       "guest slice: end " + std::to_string(size + 1) + " past memory size " + std::to_string(size)},
      {-1, 4, "guest slice: negative pointer -1"},
      {-1, -5, "guest slice: negative length -5"},
      {0x7FFFFFFF, 1'048'576, "guest slice: end 2148532223 past memory size " + std::to_string(size)},
  };
  for (const auto& c : cases) {
    auto r = read_guest_slice(memory, c.pointer, c.length);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->size(), static_cast<std::size_t>(c.length));
    } else {
      ASSERT_FALSE(r) << c.pointer << " " << c.length;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(HostFunctions, ChargesTakeExactlyWhatIsLeft) {
  ComputeUnits units(5);
  EXPECT_TRUE(charge_compute_units(units, 5));
  EXPECT_EQ(units.load(), 0u);
  EXPECT_FALSE(charge_compute_units(units, 1));
  EXPECT_EQ(units.load(), 0u);
}

}  // namespace
}  // namespace velta::contract
