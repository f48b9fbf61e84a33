#pragma once
// Account names from the key files of the node's key directory (node::key_directory()):
// every regular "*.json" file whose stem does not contain "node-" names one account with its
// members "name" and "public_key" (other members are not read). The map is cached and read
// again only when the directory's listing (names, sizes, modification times) changes. A
// missing directory gives an empty map and is not created.
//
// Errors never carry file content: a JSON error names the file and the byte offset only.
#include <string>
#include <unordered_map>

#include "account/append_vec.hpp"

namespace velta::account {

using AccountNameMap = std::unordered_map<std::string, std::string>;

// Blocking. Errors: "Failed to read keypair directory", "Failed to read keypair file",
// "Failed to parse JSON" (each with its cause), "No public_key in {}", "No name in {}".
FileResult<AccountNameMap> load_account_keypairs();
// The same over a given directory, without the cache.
FileResult<AccountNameMap> read_account_keypairs(const std::string& directory);

// True when `key` is taken as an account name: at most 19 bytes and every character
// alphabetic (Unicode letters of any script; the empty text included).
bool is_account_name(std::string_view key);

}  // namespace velta::account
