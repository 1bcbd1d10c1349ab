/*
 * Checks that flattened request parameters are matched against a model's declared parameter tree.
 * Names absent from the spec are reported with the nearest declared name as a suggestion, and
 * UnknownParamText turns each report into a message.
 */
#include "work/param_check.hpp"

#include <gtest/gtest.h>

namespace lumora::work {
namespace {

models::ModelParam Param(std::string name, std::vector<models::ModelParam> children = {}) {
  models::ModelParam p;
  p.name = std::move(name);
  // Having children is what marks an entry as object-typed here.
  p.type = children.empty() ? "string" : "object";
  p.children = std::move(children);
  return p;
}

TEST(ParamCheck, FindsUndeclaredNamesWithTheClosestSuggestion) {
  const std::vector<models::ModelParam> spec = {
      Param("prompt"), Param("resolution"), Param("duration"),
      Param("camera_control", {Param("type"), Param("config")}), Param("extra")};
  // Dotted names address nested fields. An unknown parent gets the parent name alone as its
  // suggestion, and any field below a parameter declared without children is accepted.
  const generation::FlatParams flat = {
      {"prompt", "x"},                    // declared
      {"resolutoin", "720p"},             // transposed letters
      {"Duration", "5"},                  // letter case only
      {"res", "1"},                       // a prefix of a declared name
      {"camera_control.type", "simple"},  // declared nested field
      {"camera_control.tpye", "simple"},  // nested typo
      {"camera_contrl.type", "simple"},   // typo in the parent
      {"extra.anything", "1"},            // fields below an undeclared-children parameter
      {"zzzzzz", "1"},                    // nothing close
  };
  // Results come sorted by name in byte order, so uppercase "Duration" sorts first. A mismatch in
  // letter case alone still counts as unknown, and a name with nothing close gets an empty
  // suggestion.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Duration", "duration"},
      {"camera_contrl.type", "camera_control"},
      {"camera_control.tpye", "camera_control.type"},
      {"res", "resolution"},
      {"resolutoin", "resolution"},
      {"zzzzzz", ""},
  };
  const auto unknown = FindUnknownParams(flat, spec);
  ASSERT_EQ(unknown.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(unknown[i].name, expected[i].first);
    EXPECT_EQ(unknown[i].suggestion, expected[i].second) << expected[i].first;
  }
  EXPECT_EQ(UnknownParamText(unknown[4], "seedance_2_0"),
            "parameter \"resolutoin\" is not in the spec of seedance_2_0 and is not sent (did "
            "you mean \"resolution\"?)");
  EXPECT_EQ(UnknownParamText(unknown[5], "m"),
            "parameter \"zzzzzz\" is not in the spec of m and is not sent");
  // With refused set, the message drops the "and is not sent" clause.
  EXPECT_EQ(UnknownParamText(unknown[5], "m", /*refused=*/true),
            "parameter \"zzzzzz\" is not in the spec of m");
}

}  // namespace
}  // namespace lumora::work
