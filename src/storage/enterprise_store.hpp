#pragma once
// Key-value access to the enterprise family of the main database. Without the family
// nothing is read or written; failures are logged and otherwise ignored.
#include <optional>
#include <string_view>

#include "util/bytes.hpp"

namespace velta::storage {

class Store;

// The stored value, or nothing (also after a logged read error).
std::optional<Bytes> enterprise_get(const Store& db, std::string_view key);
void enterprise_put(Store& db, std::string_view key, std::string_view value);
void enterprise_delete(Store& db, std::string_view key);

}  // namespace velta::storage
