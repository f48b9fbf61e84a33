#include "api/route_frame.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "blockchain/block_json.hpp"
#include "transaction/transaction_json.hpp"
#include "util/env.hpp"

namespace velta::api {
namespace {

int frame_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string frame_percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = frame_hex_digit(text[i + 1]);
      const int lo = frame_hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Calls take(key, value) for each non-empty '&'-separated pair of `query`, both decoded.
template <class Decode, class Take>
void frame_query_pairs(std::string_view query, Decode&& decode, Take&& take) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    take(decode(pair.substr(0, eq)), eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
  }
}

// Subtype of the binary node that carries a 128-bit amount (16 bytes, big-endian).
constexpr std::uint8_t kU128Subtype = 0x7f;

void frame_dump(const nlohmann::json& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        out += nlohmann::json(it.key()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out.push_back(':');
        frame_dump(it.value(), out);
      }
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        frame_dump(v[i], out);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::binary: {
      const auto& bin = v.get_binary();
      if (bin.has_subtype() && bin.subtype() == kU128Subtype && bin.size() == 16) {
        u128 value = 0;
        for (std::uint8_t b : bin) value = (value << 8) | b;
        out += u128_to_string(value);
        return;
      }
      break;
    }
    default:
      break;
  }
  out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool frame_is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point starting at `i` and its length in bytes (1 and the byte for a stray byte).
std::pair<char32_t, std::size_t> frame_code_point(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
  if (len == 1 || i + len > s.size()) return {b, 1};
  char32_t c = b & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return {c, len};
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    auto [c, len] = frame_code_point(text, 0);
    if (!frame_is_space(c)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 && text.size() - start < 4) --start;
    auto [c, len] = frame_code_point(text, start);
    if (start + len != text.size() || !frame_is_space(c)) break;
    text.remove_suffix(len);
  }
  return text;
}

nlohmann::json u128_reply_value(u128 value) {
  if (value <= std::numeric_limits<std::uint64_t>::max()) return static_cast<std::uint64_t>(value);
  std::vector<std::uint8_t> bytes(16);
  for (int i = 15; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
  return nlohmann::json::binary(std::move(bytes), kU128Subtype);
}

std::string dump_reply_value(const nlohmann::json& value) {
  std::string out;
  frame_dump(value, out);
  return out;
}

http::Response json_reply(const nlohmann::json& value, std::uint16_t status) {
  return http::Response::json(dump_reply_value(value), status);
}

nlohmann::json transaction_reply_value(const transaction::Transaction& tx) {
  transaction::Transaction small = tx;
  small.amount = 0;
  nlohmann::json value = *transaction::transaction_to_value(small);
  value["amount"] = u128_reply_value(tx.amount);
  return value;
}

runtime::Task<http::Response> ready_response(http::Response response) { co_return response; }

http::Response snapshot_unavailable_reply() {
  return http::Response::json(R"({"error":"blockchain state temporarily unavailable","retry_after_ms":1000})", 503);
}

http::Response unhandled_rejection_reply() {
  return http::standard_rejection_reply(http::Rejection{http::RejectionKind::custom, {}, {}});
}

std::map<std::string, std::string> decode_query_map(std::string_view query) {
  std::map<std::string, std::string> out;
  frame_query_pairs(query, frame_percent_decode,
                    [&](std::string key, std::string value) { out[std::move(key)] = std::move(value); });
  return out;
}

std::vector<std::pair<std::string, std::string>> decode_form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  auto form_decode = [](std::string_view text) {
    std::string plain(text);
    std::replace(plain.begin(), plain.end(), '+', ' ');
    return frame_percent_decode(plain);
  };
  frame_query_pairs(query, form_decode,
                    [&](std::string key, std::string value) { out.emplace_back(std::move(key), std::move(value)); });
  return out;
}

std::optional<std::uint64_t> parse_query_u64(std::string_view text) { return util::parse_unsigned_u64(text); }

std::optional<std::uint64_t> query_u64(const std::map<std::string, std::string>& query, const std::string& key,
                                       const std::string& alias) {
  auto it = query.find(key);
  if (it == query.end() && !alias.empty()) it = query.find(alias);
  if (it == query.end()) return std::nullopt;
  return parse_query_u64(it->second);
}

std::string write_blocks_json(std::span<const blockchain::Block> blocks) {
  std::string out = "[";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i) out.push_back(',');
    out += blockchain::serialize_block_json(blocks[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace velta::api
