#pragma once
// The values a contract call passes to an exported WebAssembly function and the slots its
// results are written into.
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace velta::contract {

// The value types a WebAssembly function signature can list.
enum class WasmValueType : std::uint8_t { I32, I64, F32, F64, V128, FuncRef, ExternRef };

// A numeric WebAssembly value: 32-bit or 64-bit integer, 32-bit or 64-bit float.
using WasmValue = std::variant<std::int32_t, std::int64_t, float, double>;

// One zero per type, in order, of the same kind: I64 0, F32 0.0, F64 0.0, and I32 0 for
// I32 and for every other type (the vector and reference types). A call's arguments and its
// result slots are built this way, so an export runs with all parameters zero.
std::vector<WasmValue> zero_call_values(std::span<const WasmValueType> types);

}  // namespace velta::contract
