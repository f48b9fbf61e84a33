#pragma once
// The listing of the accounts family: every account whose record decodes, in key order.
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "account/account_data.hpp"
#include "util/result.hpp"

namespace velta::storage {

class Database;

// The decodable accounts of the accounts family in key order, stopping once `limit` are read;
// "ACCOUNTS_CF not found" without the family. Records that do not read (an iterator error, a
// key that is not UTF-8, a value that does not decode) are skipped and counted in one warning.
// Synchronous: callers on a coroutine worker run it on the blocking pool.
Result<std::vector<std::pair<std::string, account::AccountData>>> get_all_accounts(
    const Database& db, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

}  // namespace velta::storage
