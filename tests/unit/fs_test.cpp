/*
 * Tests the path and file helpers: lexical cleaning and joining of paths, directory creation that
 * names the failing component, atomic owner-only replacement of a file, and readers that tell a
 * missing file from one that cannot be read. The regular-file reader is checked against each kind
 * of entry that can sit at a path.
 */
#include "platform/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace lumora::fs {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(Fs, CleanJoinAndDir) {
  struct Case {
    std::string in, clean, dir;
  };
  // Clean resolves . and .. lexically. A .. above the root is dropped, so /.. gives /, while a
  // leading .. in a relative path is kept, so a/../.. gives .., and an empty path cleans to a dot.
  // Dir cleans what precedes the last slash, so a trailing slash keeps the last element: a//b/
  // gives a/b.
  const Case cases[] = {
      {"", ".", "."},
      {"a//b/", "a/b", "a/b"},
      {"/a/./b/../c", "/a/c", "/a"},
      {"../../x", "../../x", "../.."},
      {"/..", "/", "/"},
      {"a/../..", "..", "."},
      {".claude/skills", ".claude/skills", ".claude"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.clean) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
  }
  // Empty elements are skipped and a trailing slash on the first one is not doubled; joining only
  // empty parts gives an empty string.
  EXPECT_EQ(Join({"", ".claude", "skills"}), ".claude/skills");
  EXPECT_EQ(Join({"/home/u/", ".agents", "skills", "x"}), "/home/u/.agents/skills/x");
  EXPECT_EQ(Join({"", ""}), "");
}

TEST(Fs, MkdirAllNamesTheFailingPath) {
  TempDir tmp;
  testing::WriteFile(tmp.path() / "file", "x");
  // The error names the first component that is not a directory, not the full requested path.
  auto made = MkdirAll(tmp.str() + "/file/sub/deeper", 0755);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "mkdir " + tmp.str() + "/file: not a directory");
  EXPECT_TRUE(MkdirAll(tmp.str() + "/a/b/c", 0755));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "a/b/c"));
}

TEST(Fs, WriteFileAtomicReplacesWholeFileOwnerOnly) {
  TempDir tmp;
  const std::string path = tmp.str() + "/settings.json";
  testing::WriteFile(path, "a much longer old content");
  ::chmod(path.c_str(), 0644);
  // The existing 0644 file is replaced by the shorter content with mode 0600, with no leftover
  // bytes of the old content.
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600));
  EXPECT_EQ(testing::ReadFile(path), "new");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
}

TEST(Fs, ReadFileIfExistsTellsMissingFromUnreadable) {
  TempDir tmp;
  auto missing = ReadFileIfExists(tmp.str() + "/none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // A directory at the path is an error, unlike a missing file, which succeeds with no value.
  auto directory = ReadFileIfExists(tmp.str());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), "read " + tmp.str() + ": is a directory");
}

// Whatever stands at the path, the reader neither blocks (a FIFO without a
// writer), nor reads past the limit (an endless device behind a link), nor
// trusts a size that stat reports.
TEST(Fs, ReadRegularFileReadsOnlyRegularFilesWithinTheLimit) {
  TempDir tmp;
  const std::string dir = tmp.str();
  WriteFile(tmp.path() / "at-limit", std::string(100, 'a'));
  WriteFile(tmp.path() / "over-limit", std::string(101, 'b'));
  WriteFile(tmp.path() / "empty", "");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", tmp.path() / "zero");
  std::filesystem::create_symlink(tmp.path() / "at-limit", tmp.path() / "link");
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: the file does not exist
    std::string error;                   // empty: success
    ErrorKind kind = ErrorKind::kOther;
  } cases[] = {
      {"at-limit", std::string(100, 'a'), ""},
      {"link", std::string(100, 'a'), ""},
      {"empty", std::string(), ""},
      {"none", std::nullopt, ""},
      {"over-limit", {}, dir + "/over-limit is larger than 100 bytes", ErrorKind::kTooLarge},
      {"fifo", {}, dir + "/fifo is not a regular file"},
      {"zero", {}, dir + "/zero is not a regular file"},
      {"", {}, "read " + dir + "/: is a directory"},
  };
  for (const auto& c : cases) {
    // With a limit of 100, the 100-byte file and the link to it pass, and 101 bytes fail with
    // kTooLarge. A FIFO and a link to a device both fail as not regular, and an empty name makes
    // the path the directory itself.
    auto read = ReadRegularFile(dir + "/" + c.name, 100);
    if (!c.error.empty()) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().text(), c.error);
      EXPECT_EQ(read.error().kind(), c.kind) << c.name;
      continue;
    }
    ASSERT_TRUE(read) << c.name << ": " << read.error().text();
    EXPECT_EQ(*read, c.content) << c.name;
  }
  // The same 101-byte file passes a 1 MiB limit, and a limit of exactly 1 << 20 is written as 1
  // MiB in the error.
  auto mib = ReadRegularFile(dir + "/over-limit", std::size_t{1} << 20);
  ASSERT_TRUE(mib);
  WriteFile(tmp.path() / "big", std::string((std::size_t{1} << 20) + 1, 'c'));
  auto big = ReadRegularFile(dir + "/big", std::size_t{1} << 20);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), dir + "/big is larger than 1 MiB");
}

}  // namespace
}  // namespace lumora::fs
