/*
 * Exercises the file-backed credential store and the choice between it and the keychain. Each
 * FileStoreTest gets a fresh temporary home, a store rooted there, and a stream that collects the
 * store's warnings. Tests save, load or clear tokens through the store, then check the YAML file
 * it writes under .config/lumora, its permission bits and what else lies in its directory. The
 * last two tests build stores from an EnvMap instead, so that HOME, LUMORA_NO_KEYCHAIN and
 * DBUS_SESSION_BUS_ADDRESS decide the outcome.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "config/config.hpp"
#include "config/token_store.hpp"
#include "support/env_map.hpp"
#include "support/temp_dir.hpp"
#include "support/tokens_print.hpp"

namespace lumora::config {
namespace {

namespace fs = std::filesystem;
using testing::EnvMap;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Returns the permission bits of path, including setuid, setgid and sticky (mask 07777), so a
// comparison with 0700 or 0600 is exact. A failing stat is recorded as a test failure and leaves
// st zeroed, which gives 0.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class FileStoreTest : public ::testing::Test {
 protected:
  // The path the store is expected to write, built from the temporary home so each test sees its
  // own file.
  fs::path file() const { return home_.path() / ".config/lumora/config.yml"; }

  TempDir home_;
  std::ostringstream warnings_;
  // Declared after home_ and warnings_ because members are initialised in declaration order: the
  // store is built from the home path and a reference to the warning stream, so both must already
  // exist.
  FileStore store_{home_.str(), warnings_};
};

TEST_F(FileStoreTest, WritesKeysInOrderAndLeavesEmptyOnesOut) {
  struct Case {
    Tokens tokens;
    std::string file;
  };
  // Tokens are listed as auth, refresh and api key. The expected file keeps that key order and
  // leaves out each empty value, so an all-empty save writes an empty YAML mapping rather than an
  // empty file.
  const Case cases[] = {
      {{"a", "r", "k"}, "auth_token: a\nrefresh_token: r\napi_key: k\n"},
      {{"a", "", "k"}, "auth_token: a\napi_key: k\n"},
      {{"", "", "k"}, "api_key: k\n"},
      {{"", "r", ""}, "refresh_token: r\n"},
      {{"", "", ""}, "{}\n"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the file of the previous one.
    ASSERT_TRUE(store_.SaveTokens(c.tokens));
    EXPECT_EQ(ReadFile(file()), c.file);
    // Loading must give back exactly the tokens saved, empty ones included.
    EXPECT_EQ(store_.LoadTokens().value(), c.tokens);
  }
}

TEST_F(FileStoreTest, ValuesThatLookLikeOtherYamlTypesReadBackAsWritten) {
  // Each value would read back as a number, boolean, null, mapping, comment, trimmed or multi-line
  // scalar if written bare. The store must therefore quote or escape it for the round trip to
  // hold, and the file is printed on failure to show how it was written.
  for (const std::string value :
       {"123", "yes", "null", "~", "a: b", "#hash", " padded ", "'quote\"", "line\nbreak", "ü"}) {
    ASSERT_TRUE(store_.SaveTokens({value, "", value}));
    EXPECT_EQ(store_.LoadTokens().value(), (Tokens{value, "", value})) << ReadFile(file());
  }
}

TEST_F(FileStoreTest, ValueThatIsNotUtf8IsRefusedAndTheFileKept) {
  ASSERT_TRUE(store_.SaveTokens({"a", "r", "k"}));
  const std::string before = ReadFile(file());
  // The three bad tokens are a value with an invalid byte plus a control character, a truncated
  // multi-byte sequence, and an encoded surrogate half. Each must be refused with an error naming
  // the UTF-8 problem, and the file from the first save must stay byte for byte.
  for (const Tokens& bad :
       {Tokens{"a", "r", "K\xff\b"}, Tokens{"\xc3", "r", "k"}, Tokens{"a", "\xed\xa0\x80", "k"}}) {
    auto saved = store_.SaveTokens(bad);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().text().find("is not valid UTF-8"), std::string::npos)
        << saved.error().text();
    EXPECT_EQ(ReadFile(file()), before);
  }
}

TEST_F(FileStoreTest, CreatesPrivateDirectoriesAndFile) {
  // No .config exists yet, so the save has to create both directory levels itself.
  ASSERT_FALSE(fs::exists(home_.path() / ".config"));
  ASSERT_TRUE(store_.SaveTokens({"a", "", ""}));
  // Both new directory levels end up owner-only, and the file is owner read and write only.
  EXPECT_EQ(modeOf(home_.path() / ".config"), 0700u);
  EXPECT_EQ(modeOf(home_.path() / ".config/lumora"), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
}

TEST_F(FileStoreTest, ReplacesAnOpenFileWithAPrivateOneAndDropsUnknownKeys) {
  // A pre-existing group- and world-readable file with an unknown key: the save must narrow it to
  // 0600 and drop the editor key rather than merge it.
  WriteFile(file(), "editor: vim\napi_key: old\n");
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  ASSERT_TRUE(store_.SaveTokens({"", "", "new"}));
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(ReadFile(file()), "api_key: new\n");
  // Listing the directory shows the replacement leaves nothing beside config.yml, such as a
  // temporary file from the write.
  for (const auto& entry : fs::directory_iterator(file().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "config.yml") << "left behind: " << entry.path();
  }
}

// A write cut short (here by the file-size limit) must leave the previous
// credentials whole and no temporary file behind.
TEST_F(FileStoreTest, InterruptedWriteKeepsThePreviousFile) {
  ASSERT_TRUE(store_.SaveTokens({"first-auth", "first-refresh", "first-key"}));
  const std::string before = ReadFile(file());

  // The old limit is kept so that it can be restored right after the save.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ is ignored first; otherwise writing past the limit would terminate the test process
  // instead of making the write return an error.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  // Lowers the soft file-size limit to 8 bytes, so any write past that point fails.
  tiny.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // The 200-byte auth token makes sure the new content crosses the 8-byte limit.
  const auto result = store_.SaveTokens({std::string(200, 'x'), "", "second-key"});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  // The limit and the handler are restored before these checks, so a failed assertion cannot leave
  // later file writes in this process cut short.
  EXPECT_FALSE(result);
  EXPECT_EQ(ReadFile(file()), before);
  // Exactly one entry must remain: the old config.yml, with no partial temporary file.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(FileStoreTest, UnreadableContentLoadsAsEmptyCredentials) {
  // Each content is something the store cannot take tokens from. Loading it succeeds with empty
  // tokens instead of an error, and a removed file behaves the same way.
  const std::string contents[] = {
      "",                           // empty file
      "auth_token: [unclosed\n",    // invalid YAML
      "- auth_token\n- api_key\n",  // not a mapping
      "\x01\x02\xff\xfe",           // binary
  };
  for (const auto& content : contents) {
    WriteFile(file(), content);
    auto tokens = store_.LoadTokens();
    ASSERT_TRUE(tokens);
    EXPECT_EQ(*tokens, Tokens{}) << content;
  }
  fs::remove(file());
  EXPECT_EQ(store_.LoadTokens().value(), Tokens{});
}

// The file is read to at most 1 MiB: a larger one fails with a clear error
// instead of being read whole, a FIFO reads as empty without blocking, and a
// save still moves the oversized file aside rather than losing it.
TEST_F(FileStoreTest, FilesOverOneMiBAreNotRead) {
  // The head's 12 bytes, the filler and the final newline add up to exactly 1 MiB: 12 + (1048576 -
  // 12 - 1) + 1 = 1048576. The filler sits in a YAML comment, so only api_key is read.
  const std::string head = "api_key: K\n#";
  const std::size_t mib = std::size_t{1} << 20;
  WriteFile(file(), head + std::string(mib - head.size() - 1, 'x') + "\n");
  EXPECT_EQ(store_.LoadTokens().value(), (Tokens{"", "", "K"}));

  // One byte more, 1048577 in all, crosses the limit, and the load fails with kTooLarge rather
  // than returning empty tokens.
  WriteFile(file(), head + std::string(mib - head.size(), 'x') + "\n");
  auto over = store_.LoadTokens();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::kTooLarge);
  EXPECT_EQ(over.error().text(), "credential file " + file().string() +
                                     " is larger than 1 MiB and was not read; move it aside or "
                                     "delete it");
  // Saving over the oversized file still succeeds, and the warning gives the size as the reason
  // the old file was not read.
  ASSERT_TRUE(store_.SaveTokens({"", "", "NEW"}));
  EXPECT_EQ(store_.LoadTokens().value(), (Tokens{"", "", "NEW"}));
  EXPECT_NE(warnings_.str().find("(it is larger than 1 MiB)"), std::string::npos)
      << warnings_.str();

  fs::remove(file());
  // A FIFO with no writer at the config path must load as empty instead of blocking.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(store_.LoadTokens().value(), Tokens{});
}

TEST_F(FileStoreTest, SaveMovesAFileItCannotParseAside) {
  struct Case {
    std::string content;
    bool moved;
  };
  // moved is true only where the content is not a mapping the store can read. Empty content, an
  // empty mapping and a mapping with only unknown keys are overwritten with no backup and no
  // warning.
  const Case cases[] = {
      {"auth_token: [unclosed\n", true},
      {"- auth_token\n- api_key\n", true},
      {"just text", true},
      {"", false},
      {"{}\n", false},
      {"other: x\n", false},  // unknown keys are dropped on purpose
  };
  for (const auto& c : cases) {
    // Removing the whole directory for each case keeps backups from earlier cases from being
    // counted.
    fs::remove_all(file().parent_path());
    WriteFile(file(), c.content);
    ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
    // Clearing the stream lets each case's warning be checked on its own.
    warnings_.str("");
    ASSERT_TRUE(store_.SaveTokens({"", "", "new"})) << c.content;
    EXPECT_EQ(ReadFile(file()), "api_key: new\n");
    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(file().parent_path())) {
      if (entry.path() != file()) backups.push_back(entry.path());
    }
    if (!c.moved) {
      EXPECT_TRUE(backups.empty()) << c.content;
      EXPECT_EQ(warnings_.str(), "") << c.content;
      continue;
    }
    ASSERT_EQ(backups.size(), 1u) << c.content;
    // The backup keeps the broken content verbatim under a config.yml.bak- name and is owner-only,
    // even though the original was 0644.
    EXPECT_TRUE(backups[0].filename().string().starts_with("config.yml.bak-")) << backups[0];
    EXPECT_EQ(ReadFile(backups[0]), c.content);
    EXPECT_EQ(modeOf(backups[0]), 0600u);
    // The warning names the config path, gives the reason in parentheses and ends with the backup
    // path.
    EXPECT_TRUE(warnings_.str().starts_with("warning: credential file " + file().string() +
                                            " could not be read ("))
        << warnings_.str();
    EXPECT_TRUE(warnings_.str().ends_with("); it was kept as " + backups[0].string() + "\n"))
        << warnings_.str();
  }
  // A second broken file in the same second gets its own name.
  WriteFile(file(), "[1");
  // Two saves in quick succession must both keep their broken file; the set of backup contents
  // shows that neither overwrote the other.
  ASSERT_TRUE(store_.SaveTokens({"", "", "a"}));
  WriteFile(file(), "[2");
  ASSERT_TRUE(store_.SaveTokens({"", "", "b"}));
  std::set<std::string> kept;
  for (const auto& entry : fs::directory_iterator(file().parent_path())) {
    if (entry.path() != file()) kept.insert(ReadFile(entry.path()));
  }
  EXPECT_EQ(kept, (std::set<std::string>{"[1", "[2"}));
}

TEST_F(FileStoreTest, ReadsOnlyTheKnownKeys) {
  // refresh_token with no value loads as an empty string, and the unknown key other is ignored.
  WriteFile(file(), "api_key: k\nother: x\nrefresh_token:\n");
  EXPECT_EQ(store_.LoadTokens().value(), (Tokens{"", "", "k"}));
}

TEST_F(FileStoreTest, ClearRemovesTheFileAndToleratesItsAbsence) {
  ASSERT_TRUE(store_.SaveTokens({"a", "r", "k"}));
  // Clearing twice must succeed both times, since a missing file counts as already cleared.
  ASSERT_TRUE(store_.ClearTokens());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(store_.ClearTokens());
}

TEST_F(FileStoreTest, ClearReportsAFileThatCannotBeRemoved) {
  // A directory at the file path makes removal fail, and the error must name that path.
  fs::create_directories(file());  // a directory where the file should be
  const auto result = store_.ClearTokens();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find(file().string()), std::string::npos)
      << result.error().text();
}

TEST_F(FileStoreTest, WithoutHomeSavingFailsAndLoadingIsEmpty) {
  // With unset true, HOME is left out of the environment; with false, it is set to an empty
  // string. LUMORA_NO_KEYCHAIN=1 selects the file store, and both variants must give the same save
  // error while loading quietly returns empty tokens.
  for (const bool unset : {true, false}) {
    EnvMap env;
    env.Set("LUMORA_NO_KEYCHAIN", "1");
    if (!unset) env.Set("HOME", "");
    const auto store = NewTokenStore(env, warnings_);
    const auto saved = store->SaveTokens({"a", "", ""});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "cannot determine home directory: $HOME is not defined");
    EXPECT_EQ(store->LoadTokens().value(), Tokens{});
  }
}

TEST(TokenStoreChoiceTest, FollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> no_keychain;
    std::optional<std::string> bus;
    StoreKind expected;
  };
  // Only the exact value 1 selects the file store. Any other value, including a padded 1, defers
  // to the session bus, and with the bus address unset or empty the file store is used anyway.
  const std::string bus = "unix:path=/run/user/1000/bus";
  const Case cases[] = {
      {"1", bus, StoreKind::kFile},
      {"1", std::nullopt, StoreKind::kFile},
      {"true", bus, StoreKind::kKeychain},
      {" 1", bus, StoreKind::kKeychain},
      {"1 ", bus, StoreKind::kKeychain},
      {"0", bus, StoreKind::kKeychain},
      {"", bus, StoreKind::kKeychain},
      {std::nullopt, bus, StoreKind::kKeychain},
      {std::nullopt, "", StoreKind::kFile},
      {std::nullopt, std::nullopt, StoreKind::kFile},
      {"true", std::nullopt, StoreKind::kFile},
  };
  for (const auto& c : cases) {
    EnvMap env;
    if (c.no_keychain) env.Set("LUMORA_NO_KEYCHAIN", *c.no_keychain);
    if (c.bus) env.Set("DBUS_SESSION_BUS_ADDRESS", *c.bus);
    EXPECT_EQ(TokenStoreKindFromEnv(env), c.expected)
        << "LUMORA_NO_KEYCHAIN=" << c.no_keychain.value_or("<unset>")
        << " DBUS_SESSION_BUS_ADDRESS=" << c.bus.value_or("<unset>");
  }
}

}  // namespace
}  // namespace lumora::config
