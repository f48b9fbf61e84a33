#pragma once
// A TokenOp transaction inside a block: runs its instruction on the caller's copy of the
// token state and turns the effect into `contract_kv` writes of the touched records.
#include <string>
#include <vector>

#include "contract/token_instruction.hpp"
#include "contract/token_records.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::contract {

// A write of one token record; an empty value deletes the key (a closed account).
struct TokenKvWrite {
  std::string key;
  Bytes value;
  bool operator==(const TokenKvWrite&) const = default;
};

struct TokenOpOutcome {
  std::string summary;
  std::vector<TokenKvWrite> writes;  // ascending by key
};

// Runs the instruction for `signer` (the transaction's sender) on `state`, changed in
// place, and gives the program's result text with one write per touched record: the
// records the instruction names, plus any it created; a touched account it removed gives a
// deletion. A refusal or an encoding failure gives its text and no writes; `state` may then
// hold partial changes and must be dropped.
Result<TokenOpOutcome> execute_token_op(TokenProgramState& state, TokenInstruction instruction,
                                        const std::string& signer);

}  // namespace velta::contract
