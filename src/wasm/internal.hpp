#pragma once
// The engine's own records: decoded modules, pre-decoded code and runtime objects.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "wasm/wasm.hpp"

namespace velta::wasm::detail {

// Internal opcodes: single-byte instructions keep their binary value, 0xFC-prefixed ones
// are 0x100 + the sub-opcode, and the engine's own start at 0x200.
enum Op : std::uint16_t {
  kOpFuel = 0x200,      // a: fuel of the basic block that starts here
  kOpBr,                // a: target, b: arity << 32 | height
  kOpBrIf,              // same
  kOpBrUnless,          // if without else branch: jump when zero; a: target
  kOpJump,              // a: target
  kOpBrTable,           // a: count; followed by count + 1 kOpBrTarget entries
  kOpBrTarget,
  kOpReturn,            // a: arity
  kOpSelect,
  kOpCallHost,
  kOpCount,
};

struct Instr {
  std::uint16_t op;
  std::uint16_t pad = 0;
  std::uint32_t a = 0;
  std::uint64_t b = 0;
};
static_assert(sizeof(Instr) == 16);

struct Code {
  std::vector<Instr> instrs;
  std::uint32_t type_index = 0;
  std::uint32_t param_slots = 0;
  std::uint32_t local_slots = 0;  // parameters included
  std::uint32_t max_height = 0;   // operand slots above the locals
  std::uint32_t result_slots = 0;
};

struct TableType {
  ValType elem = ValType::FuncRef;
  std::uint32_t min = 0;
  std::optional<std::uint32_t> max;
};

struct MemType {
  std::uint32_t min = 0;
  std::optional<std::uint32_t> max;
};

struct GlobalType {
  ValType type = ValType::I32;
  bool mutable_ = false;
};

// A constant expression: one instruction.
struct ConstExpr {
  enum Kind : std::uint8_t { Value, GlobalGet, RefFunc, RefNull } kind = Value;
  std::uint64_t bits = 0;  // the value, or the global or function index
};

struct ImportDesc {
  std::string module;
  std::string name;
  std::uint8_t kind = 0;
  std::uint32_t type_index = 0;  // functions
  TableType table;
  MemType memory;
  GlobalType global;
};

struct ExportDesc {
  std::string name;
  std::uint8_t kind = 0;
  std::uint32_t index = 0;
};

struct ElemSegment {
  enum Mode : std::uint8_t { Active, Passive, Declarative } mode = Active;
  ValType type = ValType::FuncRef;
  std::uint32_t table = 0;
  ConstExpr offset;
  std::vector<ConstExpr> items;
};

struct DataSegment {
  bool active = true;
  std::uint32_t memory = 0;
  ConstExpr offset;
  std::vector<std::uint8_t> bytes;
};

struct ModuleData {
  std::vector<FuncType> types;
  std::vector<ImportDesc> imports;
  std::vector<Module::ImportInfo> import_infos;
  std::vector<std::uint32_t> func_types;  // imported functions first
  std::uint32_t imported_funcs = 0;
  std::vector<TableType> tables;          // imported first
  std::uint32_t imported_tables = 0;
  std::vector<MemType> memories;
  std::uint32_t imported_memories = 0;
  std::vector<GlobalType> globals;
  std::uint32_t imported_globals = 0;
  std::vector<ConstExpr> global_inits;    // defined globals only
  std::vector<ExportDesc> exports;
  std::optional<std::uint32_t> start;
  std::vector<ElemSegment> elems;
  std::vector<DataSegment> datas;
  std::vector<Code> codes;                // defined functions only
};

// ---- runtime objects, owned by a store ----

struct HostFuncDef {
  FuncType type;
  HostFunction fn;
};

struct InstanceData;

struct FuncInst {
  std::uint32_t type_id = 0;    // store-wide id of the function type
  const FuncType* type = nullptr;
  InstanceData* instance = nullptr;
  const Code* code = nullptr;   // null for a host function
  std::shared_ptr<HostFuncDef> host;
};

struct TableInst {
  ValType elem = ValType::FuncRef;
  std::vector<std::uint64_t> elems;
  std::optional<std::uint32_t> max;
};

struct MemInst {
  std::uint8_t* data = nullptr;
  std::uint64_t size = 0;  // bytes
  std::uint32_t pages = 0;
  std::optional<std::uint32_t> max;
  ~MemInst();
  // Pages before the growth, or -1.
  std::int32_t grow(std::uint32_t delta, std::uint32_t limit);
};

struct GlobalInst {
  std::uint64_t value = 0;
  GlobalType type;
};

struct InstanceData {
  std::shared_ptr<const ModuleData> module;
  std::vector<std::uint32_t> type_ids;  // per module type index
  std::vector<FuncInst*> funcs;
  std::vector<TableInst*> tables;
  std::vector<MemInst*> memories;
  std::vector<GlobalInst*> globals;
  std::vector<std::vector<std::uint64_t>> elems;  // emptied when dropped
  std::vector<bool> data_dropped;
  std::map<std::string, Extern, std::less<>> exports;
};

struct Frame {
  const Instr* ret_pc;
  std::uint64_t* fp;
  FuncInst* func;
  std::uint32_t budget;  // stack slots the frame holds
};

struct StoreData {
  Store* owner = nullptr;
  Limits limits;
  void* host_data = nullptr;
  bool metered = false;
  std::uint64_t fuel = 0;
  std::uint64_t fuel_added = 0;
  std::uint32_t instance_count = 0;
  std::vector<std::unique_ptr<FuncInst>> funcs;
  std::vector<std::unique_ptr<TableInst>> tables;
  std::vector<std::unique_ptr<MemInst>> memories;
  std::vector<std::unique_ptr<GlobalInst>> globals;
  std::vector<std::unique_ptr<InstanceData>> instances;
  std::map<const HostFuncDef*, FuncInst*> host_funcs;
  std::map<std::pair<std::vector<ValType>, std::vector<ValType>>, std::uint32_t> type_ids;
  std::vector<std::unique_ptr<FuncType>> interned_types;
  // Value stack and frames, allocated on first use; `stack_top` is where a new activation
  // starts (above a running one that called out to the host).
  std::unique_ptr<std::uint64_t[]> stack;
  std::unique_ptr<Frame[]> frames;
  std::uint64_t* stack_top = nullptr;
  std::size_t frame_top = 0;
  std::uint64_t budget_used = 0;

  std::uint32_t intern(const FuncType& t);
  FuncInst* host_func(const std::shared_ptr<HostFuncDef>& def);
};

inline constexpr std::size_t kStackSlots = kStackBytes / sizeof(std::uint64_t);
inline constexpr std::uint32_t kFrameSlots = 4;  // budget a frame costs beyond its values
inline constexpr std::size_t kMaxFrames = kStackSlots / kFrameSlots;
inline constexpr std::uint32_t kPageSize = 65536;

// Runs a function with its arguments in `args` (raw bits); results replace them.
Status invoke(StoreData& store, FuncInst* func, std::vector<std::uint64_t>& values);

}  // namespace velta::wasm::detail
