#include "validator/engine_view.hpp"

#include <gtest/gtest.h>

#include "quellon/quellon_validator_manager.hpp"
#include "runtime/testing.hpp"
#include "validator/support.hpp"

namespace velta::validator {
namespace {

TEST(EngineDirectoryView, AnswersFromTheDirectory) {
  auto lock = std::make_shared<SetLock>(ValidatorSet{{test::info(1, 5), test::info(2, 5)}, 0, 3});
  auto directory = std::make_shared<ValidatorSetManager>(nullptr, lock, nullptr);
  auto view = std::make_shared<EngineDirectoryView>(directory);
  std::shared_ptr<vornic::ValidatorSetManager> engine = view;
  EXPECT_EQ(runtime::run_to_completion(engine->cached_validator_count()), 2U);
  EXPECT_FALSE(engine->has_quellon_manager());
  with_quellon(directory, std::make_shared<quellon::QuellonValidatorManager>(nullptr));
  EXPECT_TRUE(engine->has_quellon_manager());
}

}  // namespace
}  // namespace velta::validator
