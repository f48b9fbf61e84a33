#pragma once
// STAND-IN for the account store's per-slot account file (`get_slot_appendvec`). The
// account store replaces it by passing its own opener to Database::initialize; until then
// the handle only names the slot and its directory, and opening never fails.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace velta::storage {

struct SlotAccountFile {
  std::uint64_t slot = 0;
  std::string directory;  // "<parent of the database>/accounts/slot_{slot}"
};

using SlotAccountFileOpener =
    std::function<Result<std::shared_ptr<SlotAccountFile>>(std::uint64_t slot, const std::string& directory)>;

// The stand-in opener: a handle for the slot's (already created) directory.
inline Result<std::shared_ptr<SlotAccountFile>> get_slot_appendvec_stand_in(std::uint64_t slot,
                                                                            const std::string& directory) {
  return std::make_shared<SlotAccountFile>(SlotAccountFile{slot, directory});
}

}  // namespace velta::storage
