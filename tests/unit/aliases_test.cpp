/*
 * Unit tests for the model ID mapping between display IDs, such as kling_ and seedance_ names, and
 * backend IDs, such as kirin_ and spark_dance_ names. Each case table feeds one function and
 * prints the input on failure; the brackets make surrounding whitespace visible. The AliasConfig
 * tests cover reading the alias table from a YAML document, and the last one checks the C++ source
 * generated from a table.
 */
#include "models/aliases.hpp"

#include <gtest/gtest.h>

#include "alias_document.hpp"

namespace lumora::models {
namespace {

class Aliases : public ::testing::Test {};

struct Mapping {
  std::string in;
  std::string want;
};

TEST_F(Aliases, ResolveModelID) {
  // Input is trimmed before lookup. Case matters, so Kling_v2 stays as written. An ID that is
  // already a backend ID passes through unchanged, and blank input yields an empty string.
  const Mapping cases[] = {
      {"kling_image_o1", "kirin_image_omni"},
      {"kling_v2_6_i2v", "kirin_v2_6_i2v"},
      {"seedance_2_0", "spark_dance_v2_0"},
      {" seedream_4_0 ", "spark_dream_4_0"},
      {"kirin_v2_6_i2v", "kirin_v2_6_i2v"},
      {"Kling_v2", "Kling_v2"},
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveModelID(c.in), c.want) << "in: [" << c.in << "]";
}

TEST_F(Aliases, DisplayModelID) {
  // The reverse direction: exact entries are tried before prefix rules, and an ID that neither
  // matches comes back trimmed but otherwise as written.
  const Mapping cases[] = {
      {"kirin_image_omni", "kling_image_o1"},  // the exact entry wins over the kirin_ rule
      {"kirin_v2_6_i2v", "kling_v2_6_i2v"},
      {"spark_dance_v2_0", "seedance_2_0"},
      {"spark_dance_2_0", "spark_dance_2_0"},
      {" spark_dream_4_0\n", "seedream_4_0"},
      {"kling_v2", "kling_v2"},
      {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayModelID(c.in), c.want) << "in: [" << c.in << "]";
}

TEST_F(Aliases, ResolveThenDisplayKeepsEveryDisplayID) {
  // A round trip for display IDs, including seedance_ with nothing after the prefix and an ID that
  // no rule touches; each must come back unchanged.
  for (const std::string id : {"kling_image_o1", "kling_v2_6_i2v", "seedance_2_0", "seedream_4_0",
                               "seedance_", "other_model"}) {
    EXPECT_EQ(DisplayModelID(ResolveModelID(id)), id);
  }
}

TEST_F(Aliases, PreferredModelID) {
  struct Case {
    std::string requested, returned, want;
  } const cases[] = {
      {"kling_v2_6_i2v", "kirin_v2_6_i2v", "kling_v2_6_i2v"},
      {"kirin_v2_6_i2v", "kirin_v2_6_i2v", "kirin_v2_6_i2v"},
      {"other", "kirin_x", "kling_x"},
      {"", "kirin_x", "kling_x"},
      {"other", "", "other"},
      {" seedance_2_0 ", " spark_dance_v2_0", "seedance_2_0"},
      {"", "", ""},
      // The typed form maps to the answer, so it wins over the table's display ID.
      {"kling_image_omni", "kirin_image_omni", "kling_image_omni"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PreferredModelID(c.requested, c.returned), c.want)
        << c.requested << " / " << c.returned;
  }
}

TEST_F(Aliases, RewriteModelIDText) {
  struct Case {
    std::string text, old_id, new_id, want;
  } const cases[] = {
      {"use kirin_x; not kirin_x2 (kirin_x)", "kirin_x", "kling_x",
       "use kling_x; not kling_x2 (kling_x)"},
      {"aaaa", "aa", "b", "bb"},  // left to right, no overlap
      {" keep ", " kirin_x ", " kling_x ", " keep "},
      {"kirin_x", " kirin_x ", "kling_x", "kling_x"},  // IDs are trimmed, the text is not
      {"kirin_x", "kirin_x", "kirin_x", "kirin_x"},
      {"kirin_x", "", "kling_x", "kirin_x"},
      {"kirin_x", "kirin_x", "  ", "kirin_x"},
      {"", "kirin_x", "kling_x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RewriteModelIDText(c.text, c.old_id, c.new_id), c.want) << c.text;
  }
}

TEST(AliasConfig, PrefixesAreTrimmedAndKeepTheirOrder) {
  // Unknown keys at either level are ignored, and both block-style and flow-style list entries
  // parse.
  auto table = ParseAliasConfig(R"(
exact:
  " a ": b
other: ignored
prefixes:
  - display_prefix: "  x_ "
    backend_prefix: y_
    note: ignored
  - {display_prefix: x_long_, backend_prefix: "z_\t"}
)");
  ASSERT_TRUE(table) << table.error().text();
  // Exact keys keep their spaces while prefixes lose theirs. The reverse map is built from the
  // exact entries with each pair swapped.
  EXPECT_EQ(table->exact.at(" a "), "b");  // exact entries are used as written
  EXPECT_EQ(table->reverse.at("b"), " a ");
  ASSERT_EQ(table->prefixes.size(), 2u);
  EXPECT_EQ(table->prefixes[0].display_prefix, "x_");
  EXPECT_EQ(table->prefixes[0].backend_prefix, "y_");
  EXPECT_EQ(table->prefixes[1].display_prefix, "x_long_");
  EXPECT_EQ(table->prefixes[1].backend_prefix, "z_");
}

TEST(AliasConfig, MissingSectionsAreEmpty) {
  // An empty document, an empty prefix list and an exact key with no value each give an empty
  // table.
  for (const char* doc : {"", "prefixes: []", "exact:\n"}) {
    auto table = ParseAliasConfig(doc);
    ASSERT_TRUE(table) << doc << ": " << table.error().text();
    EXPECT_TRUE(table->exact.empty());
    EXPECT_TRUE(table->prefixes.empty());
  }
}

TEST(AliasConfig, Failures) {
  const std::string empty_prefix = "load model alias config: empty display_prefix/backend_prefix";
  // A prefix that is blank after trimming, a missing backend_prefix and an empty list item all
  // fail with the same message.
  const std::pair<const char*, std::string> cases[] = {
      {"prefixes:\n  - display_prefix: ' '\n    backend_prefix: b_\n", empty_prefix},
      {"prefixes:\n  - display_prefix: a_\n", empty_prefix},
      {"prefixes:\n  -\n", empty_prefix},
  };
  for (const auto& [doc, want] : cases) {
    auto table = ParseAliasConfig(doc);
    ASSERT_FALSE(table) << doc;
    EXPECT_EQ(table.error().text(), want) << doc;
  }
  // Unreadable documents carry the reader's reason after the common prefix.
  for (const char* doc : {"exact: [unclosed", "exact: [a, b]", "prefixes: {a: b}",
                          "exact:\n  a: {b: c}\n", "just text", "prefixes: [plain]"}) {
    auto table = ParseAliasConfig(doc);
    ASSERT_FALSE(table) << doc;
    EXPECT_TRUE(table.error().text().starts_with("load model alias config: ")) << doc;
    EXPECT_GT(table.error().text().size(), std::string("load model alias config: ").size());
  }
}

// The generated source must carry every byte of the table: quotes,
// backslashes, control bytes and non-ASCII bytes followed by digits.
TEST(AliasConfig, GeneratedSourceEscapesEveryByte) {
  // "\xff" and "9" are separate literals because a hex escape takes every following hex digit and
  // would swallow the 9.
  AliasTable table;
  table.exact
      ["q\"b\\s?\x01\xff"
       "9"] = "z";
  table.exact["a"] = "y";
  table.reverse = {{"z",
                    "q\"b\\s?\x01\xff"
                    "9"},
                   {"y", "a"}};
  table.prefixes = {{"k_", "m_"}};
  const std::string source = AliasDataSource(table);
  // In the output, '?' is written as an octal escape and the 0xff byte as \377. An octal escape
  // ends after three digits, so the 9 that follows stays a literal character. The "a" pair comes
  // first although it was inserted second, and kReverse is expected to list the same pairs as
  // kExact.
  const std::string want_exact =
      "constexpr std::array<AliasPair, 2> kExact{{\n"
      "    {\"a\", \"y\"},\n"
      "    {\"q\\\"b\\\\s\\077\\001\\3779\", \"z\"},\n"
      "}};\n";
  const std::string want_reverse =
      "constexpr std::array<AliasPair, 2> kReverse{{\n"
      "    {\"a\", \"y\"},\n"
      "    {\"q\\\"b\\\\s\\077\\001\\3779\", \"z\"},\n"
      "}};\n";
  const std::string want_prefixes =
      "constexpr std::array<AliasPair, 1> kPrefixes{{\n"
      "    {\"k_\", \"m_\"},\n"
      "}};\n";
  // Each array is only searched for, so the text around it is not checked.
  EXPECT_NE(source.find(want_exact), std::string::npos) << source;
  EXPECT_NE(source.find(want_reverse), std::string::npos) << source;
  EXPECT_NE(source.find(want_prefixes), std::string::npos) << source;
}

}  // namespace
}  // namespace lumora::models
