#include <gtest/gtest.h>

#include <vector>

#include "contract/call_values.hpp"

namespace velta::contract {
namespace {

TEST(ZeroCallValues, OneZeroOfTheSameKindPerType) {
  using T = WasmValueType;
  const std::vector<T> types = {T::I32, T::I64, T::F32, T::F64, T::ExternRef, T::V128, T::FuncRef};
  const std::vector<WasmValue> expected = {std::int32_t{0}, std::int64_t{0}, 0.0F,           0.0,
                                           std::int32_t{0}, std::int32_t{0}, std::int32_t{0}};
  const auto values = zero_call_values(types);
  ASSERT_EQ(values.size(), expected.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i].index(), expected[i].index()) << i;
    EXPECT_EQ(values[i], expected[i]) << i;
  }
  EXPECT_TRUE(zero_call_values({}).empty());
}

}  // namespace
}  // namespace velta::contract
