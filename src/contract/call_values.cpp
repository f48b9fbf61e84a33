#include "contract/call_values.hpp"

namespace velta::contract {

std::vector<WasmValue> zero_call_values(std::span<const WasmValueType> types) {
  std::vector<WasmValue> out;
  out.reserve(types.size());
  for (WasmValueType type : types) {
    switch (type) {
      case WasmValueType::I64: out.emplace_back(std::int64_t{0}); break;
      case WasmValueType::F32: out.emplace_back(0.0F); break;
      case WasmValueType::F64: out.emplace_back(0.0); break;
      case WasmValueType::I32:
      case WasmValueType::V128:
      case WasmValueType::FuncRef:
      case WasmValueType::ExternRef: out.emplace_back(std::int32_t{0}); break;
    }
  }
  return out;
}

}  // namespace velta::contract
