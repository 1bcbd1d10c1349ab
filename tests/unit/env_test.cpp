#include "platform/env.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace lumora::env {
namespace {

// The process environment is looked up when a value is asked for, not copied
// when the context is made: a value set later is seen, one removed is gone.
TEST(Environment, FromProcessReadsOnDemand) {
  testing::ScopedEnv scoped;
  scoped.Unset("LUMORA_ENV_TEST");
  const Environment environment = Environment::FromProcess();
  EXPECT_EQ(environment.Get("LUMORA_ENV_TEST"), "");

  scoped.Set("LUMORA_ENV_TEST", "  value \t");
  EXPECT_EQ(environment.Get("LUMORA_ENV_TEST"), "  value \t");
  EXPECT_EQ(environment.GetTrimmed("LUMORA_ENV_TEST"), "value");
  // A name given as a view into a longer text is cut where the view ends.
  const std::string_view longer = "LUMORA_ENV_TEST_AND_MORE";
  EXPECT_EQ(environment.Get(longer.substr(0, 15)), "  value \t");

  scoped.Unset("LUMORA_ENV_TEST");
  EXPECT_EQ(environment.Get("LUMORA_ENV_TEST"), "");
}

// A set handed in is all there is: the process environment is not consulted.
TEST(Environment, GivenVariablesOnly) {
  testing::ScopedEnv scoped;
  scoped.Set("LUMORA_ENV_TEST", "from the process");
  const Environment given({{"HOME", "/home/given"}, {"BLANK", " \n"}});
  EXPECT_EQ(given.Get("HOME"), "/home/given");
  EXPECT_EQ(given.GetTrimmed("BLANK"), "");
  EXPECT_EQ(given.Get("LUMORA_ENV_TEST"), "");
  EXPECT_EQ(Environment().Get("LUMORA_ENV_TEST"), "");
}

}  // namespace
}  // namespace lumora::env
