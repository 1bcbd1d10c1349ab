#include "platform/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace lumora::fs {
namespace {

using testing::TempDir;

TEST(Fs, CleanJoinAndDir) {
  struct Case {
    std::string in, clean, dir;
  };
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
  EXPECT_EQ(Join({"", ".claude", "skills"}), ".claude/skills");
  EXPECT_EQ(Join({"/home/u/", ".agents", "skills", "x"}), "/home/u/.agents/skills/x");
  EXPECT_EQ(Join({"", ""}), "");
}

TEST(Fs, MkdirAllNamesTheFailingPath) {
  TempDir tmp;
  testing::WriteFile(tmp.path() / "file", "x");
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
  auto directory = ReadFileIfExists(tmp.str());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), "read " + tmp.str() + ": is a directory");
}

}  // namespace
}  // namespace lumora::fs
