#pragma once
// The account file of the start slot, opened when the database opens and kept open by the
// Database. The account store provides the opener (and the handle's type); storage only
// holds the handle. Without an opener no file is opened.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace velta::storage {

using SlotAccountFileHandle = std::shared_ptr<void>;

// Called with the start slot and the account directory that Database::initialize created.
using SlotAccountFileOpener =
    std::function<Result<SlotAccountFileHandle>(std::uint64_t slot, const std::string& directory)>;

inline Result<SlotAccountFileHandle> no_slot_account_file(std::uint64_t, const std::string&) {
  return SlotAccountFileHandle{};
}

}  // namespace velta::storage
