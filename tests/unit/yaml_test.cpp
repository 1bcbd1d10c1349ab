#include "platform/yaml.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace lumora::yaml {
namespace {

using Kind = TopMapping::Kind;

const std::vector<std::string_view> kKeys = {"auth_token", "refresh_token", "api_key"};

// The texts of the three credential keys, "-" for one without text.
std::map<std::string, std::string> credentials(const TopMapping& top) {
  std::map<std::string, std::string> found;
  for (const char* key : {"auth_token", "refresh_token", "api_key"}) {
    if (auto value = top.Find(key)) {
      found[key] = *value;
    } else if (std::any_of(top.values.begin(), top.values.end(),
                           [&](const auto& pair) { return pair.first == key; })) {
      found[key] = "-";
    }
  }
  return found;
}

// Credential files as people and other programs write them.
TEST(Yaml, ReadsTheTopMappingOfTheFirstDocument) {
  struct Case {
    std::string text;
    Kind kind;
    std::map<std::string, std::string> values;
  };
  const Case cases[] = {
      {"auth_token: a\nrefresh_token: r\napi_key: k\n",
       Kind::kMapping,
       {{"auth_token", "a"}, {"refresh_token", "r"}, {"api_key", "k"}}},
      {"# mine\n---\napi_key: 'it''s' # the key\n...\n", Kind::kMapping, {{"api_key", "it's"}}},
      {"api_key: \"a\\tb\\u00fc\\x41\\\"\"\n",
       Kind::kMapping,
       {{"api_key",
         "a\tb\xc3\xbc"
         "A\""}}},
      {"{api_key: k, auth_token: a}", Kind::kMapping, {{"api_key", "k"}, {"auth_token", "a"}}},
      {"api_key: |\n  two\n  lines\nauth_token: >-\n  folded\n  text\n",
       Kind::kMapping,
       {{"api_key", "two\nlines\n"}, {"auth_token", "folded text"}}},
      // Null values have no text; quoted or tagged ones are text.
      {"api_key:\nauth_token: ~\nrefresh_token: null\n",
       Kind::kMapping,
       {{"api_key", "-"}, {"auth_token", "-"}, {"refresh_token", "-"}}},
      {"api_key: Null\nauth_token: NULL\nrefresh_token: nULL\n",
       Kind::kMapping,
       {{"api_key", "-"}, {"auth_token", "-"}, {"refresh_token", "nULL"}}},
      {"api_key: 'null'\nauth_token: !!str ~\nrefresh_token: \"\"\n",
       Kind::kMapping,
       {{"api_key", "null"}, {"auth_token", "~"}, {"refresh_token", ""}}},
      // Other keys, nested or not, are passed over.
      {"editor:\n  name: vim\n  tabs: [2, {x: 4}]\napi_key: k\n",
       Kind::kMapping,
       {{"api_key", "k"}}},
      {"auth_token: [a, b]\napi_key: {k: v}\n",
       Kind::kMapping,
       {{"auth_token", "-"}, {"api_key", "-"}}},
      // Aliases of scalars, also anchored inside a nested node.
      {"base: &k key1\nnested: [&r ref1]\napi_key: *k\nrefresh_token: *r\n",
       Kind::kMapping,
       {{"api_key", "key1"}, {"refresh_token", "ref1"}}},
      {"? api_key\n: explicit\n\"auth_token\": quoted-key\n",
       Kind::kMapping,
       {{"api_key", "explicit"}, {"auth_token", "quoted-key"}}},
      {"api_key: first\napi_key: second\n", Kind::kMapping, {{"api_key", "first"}}},
      {"{}\n", Kind::kMapping, {}},
      {"", Kind::kNone, {}},
      {"# nothing yet\n", Kind::kNone, {}},
      {"~\n", Kind::kNone, {}},
      {"---\n...\n", Kind::kNone, {}},
      {"- auth_token\n- api_key\n", Kind::kOther, {}},
      {"just a line\n", Kind::kOther, {}},
  };
  for (const auto& c : cases) {
    auto top = ReadTopMapping(c.text, kKeys);
    ASSERT_TRUE(top) << c.text << top.error().text();
    EXPECT_EQ(top->kind, c.kind) << c.text;
    EXPECT_EQ(credentials(*top), c.values) << c.text;
  }
}

TEST(Yaml, TextThatIsNoYamlFailsWithWhere) {
  const std::pair<std::string, std::string> cases[] = {
      {"auth_token: [unclosed\n", "line 2, column 1: "},
      {"api_key: \"open\n", "line 2, column 1: "},
      {"api_key: k\n  bad: indent\n", "line 2, column 6: "},
      {"api_key: *nowhere\n", "line 1, column 10: unknown anchor"},
      {"api_key: \"\\q\"\n", "line 1, column 11: "},
      // A later document is read to its end: a rewrite would lose it.
      {"api_key: k\n---\nbroken: [\n", "line 4, column 1: "},
  };
  for (const auto& [text, where] : cases) {
    auto top = ReadTopMapping(text, kKeys);
    ASSERT_FALSE(top) << text;
    EXPECT_TRUE(top.error().text().starts_with(where)) << text << top.error().text();
    EXPECT_FALSE(top.error().text().ends_with(": ")) << text;  // says what is wrong
  }
}

std::string nested(const std::string& open, const std::string& close, std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Collections nest at most 64 levels, the top one counted, in the first
// document and in later ones: deeper files are refused before the parser's
// time grows with the square of the depth.
TEST(Yaml, NestingIsBoundedAt64Levels) {
  const std::string too_deep = "collections nested deeper than 64 levels";
  const struct {
    std::string text;
    std::string error;  // empty: read
  } cases[] = {
      {nested("[", "]", 64), ""},
      {nested("[", "]", 65), "line 1, column 65: " + too_deep},
      {"x: " + nested("[", "]", 63) + "\napi_key: k\n", ""},
      {"x: " + nested("[", "]", 64) + "\napi_key: k\n", "line 1, column 67: " + too_deep},
      {"x: " + nested("{a: ", "}", 64) + "\n", "line 1, column 256: " + too_deep},
      {"api_key: k\n---\n" + nested("[", "]", 65), "line 3, column 65: " + too_deep},
      {"api_key: k\n---\n" + nested("[", "]", 64), ""},
  };
  for (const auto& c : cases) {
    auto top = ReadTopMapping(c.text, kKeys);
    if (c.error.empty()) {
      EXPECT_TRUE(top) << c.text << ": " << top.error().text();
    } else {
      ASSERT_FALSE(top) << c.text;
      EXPECT_EQ(top.error().text(), c.error) << c.text;
    }
  }
  // Half a megabyte of nesting is refused at once.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(ReadTopMapping("x: " + nested("[", "]", 250000), kKeys));
  EXPECT_FALSE(ReadTopMapping("x: " + nested("{a: ", "}", 125000), kKeys));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

// Documents after the first are noted, whether or not they hold anything.
TEST(Yaml, LaterDocumentsAreNoted) {
  const std::pair<std::string, bool> cases[] = {
      {"api_key: k\n", false},
      {"api_key: k\n...\n", false},
      {"---\napi_key: k\n", false},
      {"api_key: k\n---\nnotes: mine\n", true},
      {"api_key: k\n---\n", true},
      {"- a\n---\n- b\n", true},
  };
  for (const auto& [text, more] : cases) {
    auto top = ReadTopMapping(text, kKeys);
    ASSERT_TRUE(top) << text << top.error().text();
    EXPECT_EQ(top->more_documents, more) << text;
    if (top->kind == Kind::kMapping) EXPECT_EQ(top->Find("api_key"), std::optional<std::string>("k"));
  }
}

// An alias shares the anchored text: a file that names a long text in every
// pair is read in the time of its bytes, not of as many copies of the text.
TEST(Yaml, AnAliasSharesTheAnchoredText) {
  const std::string anchored(600000, 'x');
  std::string text = "long: &a " + anchored + "\n";
  while (text.size() < (std::size_t{1} << 20) - 16) text += "k: *a\n";
  text += "api_key: *a\n";
  const auto started = std::chrono::steady_clock::now();
  auto top = ReadTopMapping(text, kKeys);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  ASSERT_TRUE(top) << top.error().text();
  EXPECT_EQ(top->Find("api_key"), std::optional(anchored));
}

// Only the values asked for are kept: a file of under 1 MiB that repeats an
// alias of a long anchored text in every pair would otherwise be read as
// gigabytes of copies.
TEST(Yaml, OnlyTheValuesAskedForAreKept) {
  const std::string anchored(1024, 'x');
  std::string text = "long: &a " + anchored + "\n";
  for (int i = 0; i < 2000; ++i) {
    text += "k" + std::to_string(i) + ": *a\n*a : v\n";
  }
  text += "api_key: *a\napi_key: second\n";
  auto top = ReadTopMapping(text, kKeys);
  ASSERT_TRUE(top) << top.error().text();
  ASSERT_EQ(top->values.size(), 1u);
  EXPECT_EQ(top->Find("api_key"), std::optional(anchored));
}

TEST(Yaml, ScalarsReadBackAsTheSameText) {
  struct Case {
    std::string value;
    std::string written;  // empty: only the round trip is checked
  };
  const Case cases[] = {
      // Tokens and keys stay plain, as the file has always had them.
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc-_def",
       "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc-_def"},
      {"sk-live_0123/+abc==", "sk-live_0123/+abc=="},
      {"-leading-dash", "-leading-dash"},
      {"123", "123"},
      {"yes", "yes"},
      {"a:b", "a:b"},
      {"\xc3\xbc", "\xc3\xbc"},
      // What a plain scalar cannot hold is double-quoted.
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"#hash", "\"#hash\""},
      {" padded ", "\" padded \""},
      {"ends:", "\"ends:\""},
      {"- item", "\"- item\""},
      {"-", "\"-\""},
      {"'quote\"", "\"'quote\\\"\""},
      {"back\\slash", "back\\slash"},
      {"&anchor", "\"&anchor\""},
      {"*alias", "\"*alias\""},
      {"!tag", "\"!tag\""},
      {"a,b", "\"a,b\""},
      {"line\nbreak\ttab\rcr", "\"line\\nbreak\\ttab\\rcr\""},
      {std::string("nul\0bell\a", 9), "\"nul\\x00bell\\x07\""},
      {"\xc2\x85next-line \xe2\x80\xa8sep \xef\xbb\xbf"
       "bom \xc2\xa0nbsp",
       "\"\\x85next-line \\u2028sep \\uFEFFbom \xc2\xa0nbsp\""},
      {"\xf0\x9f\x99\x82", "\xf0\x9f\x99\x82"},
      {"\"quoted\"", ""},
      {"%percent@at`tick|pipe>gt", ""},
      {"{}[]", ""},
  };
  for (const auto& c : cases) {
    const std::string written = Scalar(c.value);
    if (!c.written.empty()) {
      EXPECT_EQ(written, c.written) << c.value;
    }
    auto top = ReadTopMapping("api_key: " + written + "\n", kKeys);
    ASSERT_TRUE(top) << written << top.error().text();
    EXPECT_EQ(top->Find("api_key"), std::optional(c.value)) << written;
  }
}

}  // namespace
}  // namespace lumora::yaml
