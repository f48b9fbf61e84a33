#include <fmt/format.h>

#include <shared_mutex>

#include "enterprise/services.hpp"
#include "enterprise/state.hpp"

namespace velta::enterprise {
namespace {

struct RequiredLevelCell {
  std::shared_mutex mutex;
  KycLevel level = KycLevel::None;
};

RequiredLevelCell& required_level_cell() {
  static RequiredLevelCell cell;
  return cell;
}

}  // namespace

ScreeningResult screen_address(const std::string& address) {
  ScreeningResult out;
  enterprise_maps().sanctions.visit(address, [&](const SanctionsEntry& e) {
    out.kind = ScreeningResult::Kind::Blocked;
    out.text = fmt::format("{}: {}", e.list_source, e.reason);
  });
  return out;
}

std::optional<std::string> screen_recipient(const std::string& sender, const std::string& recipient) {
  if (auto s = screen_address(sender); s.kind == ScreeningResult::Kind::Blocked) {
    return fmt::format("Sender blocked by sanctions: {}", s.text);
  }
  if (auto r = screen_address(recipient); r.kind == ScreeningResult::Kind::Blocked) {
    return fmt::format("Recipient blocked by sanctions: {}", r.text);
  }
  return std::nullopt;
}

ComplianceResult compliance_check(const std::string& sender, const std::string& recipient, KycLevel required,
                                  u128 amount, const std::optional<TravelRuleData>& travel_rule) {
  ComplianceResult out;
  if (auto blocked = screen_recipient(sender, recipient)) {
    out.passed = false;
    out.sanctions_clear = false;
    out.errors.push_back(std::move(*blocked));
  }
  const KycLevel level = effective_kyc_level(sender);
  if (level < required) {
    out.passed = false;
    out.kyc_sufficient = false;
    out.errors.push_back(
        fmt::format("Sender KYC level {} below required {}", kyc_level_name(level), kyc_level_name(required)));
  }
  if (amount >= u128{enterprise_maps().travel_rule_threshold.load()}) {
    if (!travel_rule) {
      out.passed = false;
      out.travel_rule_satisfied = false;
      out.errors.emplace_back("Travel Rule: data required for transfers above threshold");
    } else if (!travel_rule->originator.name || !travel_rule->beneficiary.name) {
      out.passed = false;
      out.travel_rule_satisfied = false;
      out.errors.emplace_back("Travel Rule: originator and beneficiary names required for transfers above threshold");
    }
  }
  return out;
}

void upsert_kyc_record(KycRecord record) {
  enterprise_maps().kyc.insert_or_assign(record.account_address, record);
  if (auto db = writable_enterprise_db()) persist_kyc_record(*db, record);
}

std::optional<KycRecord> get_kyc_record(const std::string& address) { return enterprise_maps().kyc.get(address); }

void upsert_sanctions_entry(SanctionsEntry entry) {
  enterprise_maps().sanctions.insert_or_assign(entry.identifier, entry);
  if (auto db = writable_enterprise_db()) persist_sanctions_entry(*db, entry);
}

KycLevel required_kyc_level() {
  auto& cell = required_level_cell();
  std::shared_lock lock(cell.mutex);
  return cell.level;
}

}  // namespace velta::enterprise
