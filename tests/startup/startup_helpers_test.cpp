#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fstream>

#include "crypto/hash.hpp"
#include "startup/singleton_installers.hpp"
#include "startup/startup_helpers.hpp"
#include "testing/temp_dir.hpp"
#include "util/env.hpp"

namespace velta::startup {
namespace {

TEST(StartupHelpers, MappedPortLabelIgnoresCase) {
  const std::vector<RouterMapping> mappings{{"gossip_udp", 40001}, {"quic_udp", 40002}, {"QUIC_UDP", 40003}};
  EXPECT_EQ(mapped_external_port(mappings, kQuicMappingLabel), 40002);
  EXPECT_EQ(mapped_external_port(mappings, kGossipMappingLabel), 40001);
  EXPECT_EQ(mapped_external_port(mappings, kHttpMappingLabel), std::nullopt);
  EXPECT_EQ(batch_admission_thread_name(3), "velta-batch-admit-3");
}

TEST(StartupHelpers, MempoolLimitsFromTheEnvironmentAndTheConfiguration) {
  using Text = std::optional<std::string>;
  struct SizeCase {
    Text text;
    std::optional<std::uint64_t> configured;
    std::uint64_t expected;
  };
  const SizeCase sizes[] = {{"0", std::nullopt, 1},         {"+100", std::nullopt, 100}, {"-5", 7, 7},
                            {std::nullopt, std::nullopt, 1'000'000}, {"12 ", 9, 9},   {"abc", std::nullopt, 1'000'000},
                            {"250", 9, 250}};
  for (const auto& c : sizes) {
    EXPECT_EQ(mempool_max_size_from(c.text, c.configured), c.expected) << c.text.value_or("unset");
  }
  EXPECT_EQ(mempool_per_account_limit_from(std::string("+100"), std::nullopt), 100u);
  EXPECT_EQ(mempool_per_account_limit_from(std::string("-5"), std::nullopt), 50'000u);
  EXPECT_EQ(mempool_per_account_limit_from(std::string("-5"), 40), 40u);
  EXPECT_EQ(mempool_per_account_limit_from(std::string("0"), 40), 1u);

  struct TtlCase {
    Text text;
    std::optional<std::int64_t> configured;
    std::int64_t expected;
  };
  const TtlCase ttls[] = {{"5", std::nullopt, 30},   {"-5", std::nullopt, 30}, {"10", 600, 30},
                          {"600", std::nullopt, 600}, {"+45", std::nullopt, 45}, {std::nullopt, std::nullopt, 300},
                          {std::nullopt, 12, 12},     {"1e3", 90, 90},           {"-", std::nullopt, 300}};
  for (const auto& c : ttls) {
    EXPECT_EQ(mempool_ttl_secs_from(c.text, c.configured), c.expected) << c.text.value_or("unset");
  }
}

// The switch of the diagnostic transaction processor takes exactly these spellings.
TEST(StartupHelpers, TransactionProcessorSwitchSpellings) {
  for (const char* on : {"1", "true", "TRUE", "yes", "YES"}) EXPECT_TRUE(util::is_truthy_env_text(on)) << on;
  for (const char* off : {"True", "Yes", "on", "0", " 1", ""}) EXPECT_FALSE(util::is_truthy_env_text(off)) << off;
}

TEST(StartupHelpers, PemFingerprintHashesTheFirstBlock) {
  test_support::TempDir dir;
  const std::string two_blocks = dir.sub("two.pem");
  // "hello" and "world" base64-encoded, each in its own block.
  std::ofstream(two_blocks) << "junk\n-----BEGIN CERTIFICATE-----\naGVs\nbG8=\n-----END CERTIFICATE-----\n"
                            << "-----BEGIN PRIVATE KEY-----\nd29ybGQ=\n-----END PRIVATE KEY-----\n";
  const std::string text = "hello";
  EXPECT_EQ(pem_fingerprint(two_blocks), crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                                 text.size())));
  std::ofstream(dir.sub("none.pem")) << "no block here";
  EXPECT_EQ(pem_fingerprint(dir.sub("none.pem")), std::nullopt);
  EXPECT_EQ(pem_fingerprint(dir.sub("missing.pem")), std::nullopt);
}

struct Service {
  int id;
};

TEST(SingletonInstallers, ASecondInstallationKeepsTheFirst) {
  {
    ServiceSlot<Service> slot{"test install-or-reuse"};
    auto first = install_or_reuse(slot, std::make_shared<Service>(Service{1}));
    auto second = install_or_reuse(slot, std::make_shared<Service>(Service{2}));
    EXPECT_EQ(first->id, 1);
    EXPECT_EQ(second, first);
  }
  {
    ServiceSlot<Service> slot{"test install-once"};
    auto first = install_once_or_refuse(slot, std::make_shared<Service>(Service{1}), "Affinity router already initialized");
    ASSERT_TRUE(first);
    auto second = install_once_or_refuse(slot, std::make_shared<Service>(Service{2}), "Affinity router already initialized");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Affinity router already initialized");
    EXPECT_EQ((*slot.get())->id, 1);
  }
  {
    ServiceSlot<Service> slot{"test set-if-empty"};
    EXPECT_TRUE(set_if_empty(slot, std::make_shared<Service>(Service{1})));
    EXPECT_FALSE(set_if_empty(slot, std::make_shared<Service>(Service{2})));
    EXPECT_EQ((*slot.get())->id, 1);
  }
  {
    ServiceSlot<Service> slot{"test lazy"};
    int made = 0;
    auto make = [&] { return std::make_shared<Service>(Service{++made}); };
    EXPECT_EQ(lazy_access(slot, make)->id, 1);
    EXPECT_EQ(lazy_access(slot, make)->id, 1);
    EXPECT_EQ(made, 1);
  }
}

}  // namespace
}  // namespace velta::startup
