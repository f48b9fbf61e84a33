#pragma once
// What the query routes share: the snapshot-unavailable reply, the query decoding, the
// reply of a refusal no handler answers, and block lists in their typed JSON form.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "blockchain/block.hpp"
#include "http/message.hpp"
#include "runtime/task.hpp"
#include "transaction/transaction.hpp"
#include "util/u128.hpp"

namespace velta::api {

// A reply already made, as a handler's task.
runtime::Task<http::Response> ready_response(http::Response response);

// 503 {"error":"blockchain state temporarily unavailable","retry_after_ms":1000}.
http::Response snapshot_unavailable_reply();

// The reply the server gives a custom refusal that no recovery claims (500).
http::Response unhandled_rejection_reply();

// A query string as text keys and percent-decoded values; a key given twice keeps its last
// value; an empty query gives an empty map.
std::map<std::string, std::string> decode_query_map(std::string_view query);

// A query string as its key and value pairs in order, form-decoded (percent escapes and '+'
// undone); empty pairs are skipped.
std::vector<std::pair<std::string, std::string>> decode_form_pairs(std::string_view query);

// An unsigned 64-bit decimal with an optional leading '+'; nothing for an empty text, a sign
// alone, any other character or an overflow.
std::optional<std::uint64_t> parse_query_u64(std::string_view text);

// The value of `key` read with parse_query_u64 when the key is present, else of `alias` when
// that is present; nothing when the value present does not read.
std::optional<std::uint64_t> query_u64(const std::map<std::string, std::string>& query, const std::string& key,
                                       const std::string& alias = {});

// Value trees of the replies: nlohmann values whose objects write their keys in ascending
// byte order. An unsigned 128-bit amount above 2^64-1 is carried as a marked binary node and
// written with all its digits by dump_reply_value (a plain dump cannot write it).
nlohmann::json u128_reply_value(u128 value);
std::string dump_reply_value(const nlohmann::json& value);
http::Response json_reply(const nlohmann::json& value, std::uint16_t status = 200);

// A transaction as a value tree: its 22 keys, `amount` with all its digits.
nlohmann::json transaction_reply_value(const transaction::Transaction& tx);

// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

// "[" + the typed form of each block, separated by "," + "]".
std::string write_blocks_json(std::span<const blockchain::Block> blocks);

}  // namespace velta::api
