#include "platform/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace lumora::env {
namespace {

// The process environment is looked up by name when a value is asked for:
// what getenv sees, for names given as views into longer texts too.
TEST(Environment, FromProcessLooksNamesUp) {
  const Environment environment = Environment::FromProcess();
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(environment.Get("PATH"), path);
  const std::string_view longer = "PATH_AND_MORE";
  EXPECT_EQ(environment.Get(longer.substr(0, 4)), path);
  EXPECT_EQ(environment.Get("LUMORA_SURELY_UNSET_VARIABLE"), "");
  EXPECT_EQ(environment.GetTrimmed("LUMORA_SURELY_UNSET_VARIABLE"), "");
}

// A set handed in is all there is: the process environment is not consulted.
TEST(Environment, GivenVariablesOnly) {
  const Environment given({{"HOME", "/home/given"}, {"BLANK", " \n"}, {"PADDED", " v\t"}});
  EXPECT_EQ(given.Get("HOME"), "/home/given");
  EXPECT_EQ(given.GetTrimmed("BLANK"), "");
  EXPECT_EQ(given.GetTrimmed("PADDED"), "v");
  EXPECT_EQ(given.Get("PATH"), "");
  EXPECT_EQ(Environment().Get("PATH"), "");
}

}  // namespace
}  // namespace lumora::env
