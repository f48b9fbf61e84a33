#pragma once
// The security-hardening record: fixed tunables, two maps and two rings, registered at
// start-up. Nothing consults it yet.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/sync.hpp"

namespace velta::security {

inline constexpr std::string_view kSecurityHardeningTarget = "velta_blockchain::security_hardening";

struct SecurityHardeningTunables {
  std::uint32_t max_connections_per_ip = 10;
  std::uint32_t ban_threshold = 100;
  std::uint64_t ban_duration_secs = 3600;
  std::size_t audit_ring_capacity = 1'000;
  std::size_t event_ring_capacity = 10'000;
};

class SecurityHardening {
 public:
  explicit SecurityHardening(SecurityHardeningTunables tunables) : tunables(tunables) {}

  const SecurityHardeningTunables tunables;
  runtime::RwLock<std::unordered_map<std::string, std::int64_t>> peer_scores;
  runtime::RwLock<std::unordered_map<std::string, std::uint64_t>> banned_until;
  runtime::RwLock<std::deque<std::string>> audit_ring;
  runtime::RwLock<std::deque<std::string>> event_ring;
};

// Builds the record, publishes it when SECURITY_HARDENING is empty, logs its line.
std::shared_ptr<SecurityHardening> init_security_hardening(SecurityHardeningTunables tunables = {});
std::shared_ptr<SecurityHardening> security_hardening();

}  // namespace velta::security
