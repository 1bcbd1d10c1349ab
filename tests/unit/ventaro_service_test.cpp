/*
 * Tests archive extraction, directory linking and the skills commands end to end. ExtractZip
 * unpacks archive bytes into a target directory under entry, size, ratio and stop limits, with
 * several threads for large archives. The Install fixture runs "skills add" through RunCommand
 * against a FakeServer in a temporary home, then checks the printed lines, the resulting tree and
 * the requests sent. Catalogue covers find, list and config the same way, and a dry-run test
 * checks that planning writes nothing. The tree helper turns a directory into sorted text lines so
 * a whole layout compares in one assertion.
 */
#include "ventaro/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>

#include "platform/crypto.hpp"
#include "support/command_runner.hpp"
#include "support/env_map.hpp"
#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "ventaro/client.hpp"

namespace lumora::ventaro {
namespace {

namespace stdfs = std::filesystem;
using testing::BuildZip;
using testing::CommandOutput;
using testing::EnvMap;
using testing::ErrorOf;
using testing::FakeServer;
using testing::Reply;
using testing::RunCommand;
using testing::TempDir;
using testing::ZipMember;

// ZipMember fields are name, data, directory flag, mode and a final flag; file() and dir() leave
// the final flag false, and the members built with it set are the ones the tests call stored.
ZipMember file(std::string name, std::string data, std::uint32_t mode = 0) {
  return {std::move(name), std::move(data), false, mode, false};
}
ZipMember dir(std::string name) { return {std::move(name), "", true, 0, false}; }

// Everything below `root`, sorted: "name/" for directories, "name=content" for
// files, "name@target" for links.
std::vector<std::string> tree(const stdfs::path& root) {
  std::vector<std::string> out;
  if (!stdfs::exists(root)) return out;
  // recursive_directory_iterator does not follow directory links by default, so a link appears
  // once, with its target, and is not descended into.
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    const std::string rel = stdfs::relative(e.path(), root).string();
    if (e.is_symlink()) {
      out.push_back(rel + "@" + stdfs::read_symlink(e.path()).string());
    } else if (e.is_directory()) {
      out.push_back(rel + "/");
    } else {
      out.push_back(rel + "=" + testing::ReadFile(e.path()));
    }
  }
  // Sorting removes any dependence on the order in which the filesystem lists entries.
  std::sort(out.begin(), out.end());
  return out;
}

using Tree = std::vector<std::string>;

TEST(ExtractZip, LayoutOfTheUnpackedTree) {
  struct Case {
    const char* what;
    std::vector<ZipMember> members;
    Tree want;
  };
  // A shared top folder is stripped only when every entry lies under that one folder; a lone
  // top-level file is not a folder. An entry with link mode 0120777 becomes a regular file holding
  // the link text.
  const Case cases[] = {
      {"single top folder is stripped",
       {dir("my-skill/"), file("my-skill/SKILL.md", "# s"), file("my-skill/scripts/run.sh", "r")},
       {"SKILL.md=# s", "scripts/", "scripts/run.sh=r"}},
      {"two top parts are kept",
       {file("SKILL.md", "# s"), file("scripts/run", "r")},
       {"SKILL.md=# s", "scripts/", "scripts/run=r"}},
      {"a lone file is no folder", {file("SKILL.md", "# s")}, {"SKILL.md=# s"}},
      {"a second top folder stops the strip",
       {file("my-skill/SKILL.md", "# s"), file("__MACOSX/my-skill/._SKILL.md", "junk")},
       {"__MACOSX/", "__MACOSX/my-skill/", "__MACOSX/my-skill/._SKILL.md=junk", "my-skill/",
        "my-skill/SKILL.md=# s"}},
      {"a link entry becomes a file holding its text",
       {file("link", "SKILL.md", 0120777), file("SKILL.md", "x")},
       {"SKILL.md=x", "link=SKILL.md"}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string target = tmp.str() + "/entry";
    // The target does not exist yet, so ExtractZip must create it.
    ASSERT_TRUE(ExtractZip(BuildZip(c.members), target)) << c.what;
    EXPECT_EQ(tree(target), c.want) << c.what;
  }
}

TEST(ExtractZip, LaterEntryOverwritesEarlierOne) {
  // libzip refuses duplicate names, so the second name is patched in the bytes.
  std::string bytes = BuildZip({file("a/x", "first"), file("b", "B"), file("a/X", "second")});
  // Every occurrence is patched, in both the local header and the central directory, so both
  // entries end up named "a/x".
  for (auto at = bytes.find("a/X"); at != std::string::npos; at = bytes.find("a/X"))
    bytes[at + 2] = 'x';
  TempDir tmp;
  ASSERT_TRUE(ExtractZip(bytes, tmp.str()));
  // The later entry's data wins, and "b" between the two is unaffected.
  EXPECT_EQ(tree(tmp.path()), (Tree{"a/", "a/x=second", "b=B"}));
}

TEST(ExtractZip, ExecutableBitIsNotApplied) {
  TempDir tmp;
  ASSERT_TRUE(ExtractZip(BuildZip({file("run.sh", "#!/bin/sh\n", 0100755)}), tmp.str()));
  struct stat st;
  ASSERT_EQ(::stat((tmp.str() + "/run.sh").c_str(), &st), 0);
  // The archive's 0755 mode is not carried over: no execute bit is set for anyone.
  EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST(ExtractZip, FailuresAndTheirTexts) {
  const std::string content = "THE-CONTENT-THAT-GETS-DAMAGED";
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
    bool writes_nothing;
  };
  // Names are checked before anything is written, so good.txt, though listed first, never appears.
  // "../entry-evil/x" resolves to a sibling whose name begins with the target's own, which a plain
  // prefix test on path strings would let through. A CRC error shows up only while data is
  // written, so that case may leave files behind.
  const Case cases[] = {
      {"escape before anything is written",
       BuildZip({file("good.txt", "g"), file("../escape.txt", "e")}),
       "archive entry \"../escape.txt\" would be written outside the target directory", true},
      {"escape hidden in the middle of a name",
       BuildZip({file("top/a", "a"), file("top/../../escape.txt", "e")}),
       "archive entry \"top/../../escape.txt\" would be written outside the target directory",
       true},
      {"a sibling whose name extends the target's",
       BuildZip({file("SKILL.md", "s"), file("../entry-evil/x", "e")}),
       "archive entry \"../entry-evil/x\" would be written outside the target directory", true},
      {"empty archive", BuildZip({}), "archive holds no files", true},
      {"directories only", BuildZip({dir("pdf/"), dir("pdf/scripts/")}), "archive holds no files",
       true},
      {"not an archive", "PK but not really", "zip: not a zip archive", true},
      {"damaged data", testing::CorruptMember(BuildZip({{"f", content, false, 0, true}}), content),
       "zip: f: CRC error", false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string target = tmp.str() + "/entry";
    auto done = ExtractZip(c.bytes, target);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().text(), c.error) << c.what;
    // Checked for every case: nothing is written beside the target.
    EXPECT_FALSE(stdfs::exists(tmp.path() / "escape.txt")) << c.what;
    EXPECT_FALSE(stdfs::exists(tmp.path() / "entry-evil")) << c.what;
    if (c.writes_nothing) {
      EXPECT_FALSE(stdfs::exists(target)) << c.what;
    }
  }
}

// Everything written below `root`, in bytes.
std::uintmax_t bytesBelow(const stdfs::path& root) {
  std::uintmax_t total = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

TEST(ExtractZip, LimitsAreCountedWhileWriting) {
  // Directories count as entries, so three entries including "c/" is the most allowed.
  ExtractLimits small;
  small.max_total_bytes = 10000;
  small.max_entries = 3;
  small.max_ratio = 20;
  small.ratio_floor = 4096;
  const std::string zeros(200000, '\0');
  const std::string noise = [] {
    std::string text;
    // The top byte of a linear congruential sequence gives 6000 bytes that deflate poorly, so two
    // copies reach 12000 bytes, over the 10000 total, without tripping the ratio.
    for (unsigned x = 1; text.size() < 6000; x = x * 1103515245u + 12345u) {
      text += static_cast<char>(x >> 24);
    }
    return text;
  }();
  struct Case {
    const char* what;
    std::vector<ZipMember> members;
    std::string error;  // empty: unpacks
  };
  // Three entries pass and a fourth fails. 4000 stored zeros stay under both the total and the
  // floor and unpack. 200000 deflated zeros shrink far below a twentieth of their size, so that
  // entry fails the ratio.
  const Case cases[] = {
      {"at the entry limit", {file("a", "1"), file("b", "2"), dir("c/")}, ""},
      {"one entry too many",
       {file("a", "1"), file("b", "2"), dir("c/"), file("c/d", "3")},
       "archive has more than 3 entries"},
      {"total size over two files",
       {file("a", noise), file("b", noise)},
       "archive unpacks to more than 10000 bytes"},
      {"a stored file below the ratio floor", {{"z", std::string(4000, '\0'), false, 0, true}}, ""},
      {"deflated zeros",
       {file("SKILL.md", "# s"), file("zeros", zeros)},
       "archive entry \"zeros\" unpacks to more than 20 times its compressed size"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    ExtractOptions options;
    options.limits = small;
    auto done = ExtractZip(BuildZip(c.members), tmp.str(), options);
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.what << ": " << done.error().text();
    } else {
      ASSERT_FALSE(done) << c.what;
      EXPECT_EQ(done.error().text(), c.error) << c.what;
    }
    // Nothing past the limits reaches the disk.
    EXPECT_LE(bytesBelow(tmp.path()), small.max_total_bytes) << c.what;
  }
}

TEST(ExtractZip, StopsWhenAskedBetweenWrites) {
  TempDir tmp;
  int asked = 0;
  ExtractOptions options;
  // stop returns true from its third call onward, so the interruption comes before every file is
  // written and "c" must not exist.
  options.stop = [&asked] { return ++asked > 2; };
  auto done =
      ExtractZip(BuildZip({file("a", "1"), file("b", "2"), file("c", "3")}), tmp.str(), options);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "interrupted");
  EXPECT_FALSE(stdfs::exists(tmp.path() / "c"));
}

// Archives of many files are unpacked by several threads: the tree, the
// limits, the first failure and a stop are the same as with one.
TEST(ExtractZip, ManyFilesUnpackAsWithOneThread) {
  // 300 files under one top folder, which is stripped, enough to bring in several threads.
  std::vector<ZipMember> members{dir("skill/"), file("skill/SKILL.md", "# s")};
  Tree expected{"SKILL.md=# s", "files/"};
  for (int i = 0; i < 300; ++i) {
    const std::string name = "files/part-" + std::to_string(i);
    // The filler is (i % 7) * 100 bytes followed by the name; for i = 10 that is 300 'x' and then
    // "files/part-10".
    const std::string data = std::string(static_cast<std::size_t>(i % 7) * 100, 'x') + name;
    members.push_back(file("skill/" + name, data));
    expected.push_back(name + "=" + data);
  }
  std::sort(expected.begin(), expected.end());
  {
    TempDir tmp;
    auto done = ExtractZip(BuildZip(members), tmp.str());
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(tree(tmp.path()), expected);
  }

  std::vector<ZipMember> bomb = members;
  // The zeros entry sits at index 150, in the middle of the list, so it is neither the first nor
  // the last entry.
  bomb.insert(bomb.begin() + 150, file("skill/files/zeros", std::string(200000, '\0')));
  ExtractOptions limited;
  limited.limits.max_ratio = 20;
  limited.limits.ratio_floor = 4096;
  {
    TempDir tmp;
    auto done = ExtractZip(BuildZip(bomb), tmp.str(), limited);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(),
              "archive entry \"skill/files/zeros\" unpacks to more than 20 times its compressed "
              "size");
  }
  // With the ratio off, the 200000 zeros plus about 94000 bytes of other files pass 250000, and
  // the bytes on disk must still stay under that cap.
  limited.limits.max_ratio = 0;  // no ratio limit
  limited.limits.max_total_bytes = 250000;
  {
    TempDir tmp;
    auto done = ExtractZip(BuildZip(bomb), tmp.str(), limited);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "archive unpacks to more than 250000 bytes");
    EXPECT_LE(bytesBelow(tmp.path()), 250000u);
  }

  // Atomic because stop may be called from several threads at once.
  std::atomic<int> asked{0};
  ExtractOptions stopping;
  stopping.stop = [&asked] { return ++asked > 20; };
  {
    TempDir tmp;
    auto done = ExtractZip(BuildZip(members), tmp.str(), stopping);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "interrupted");
    // Fewer lines than a full unpack show that work stopped partway.
    EXPECT_LT(tree(tmp.path()).size(), expected.size());
  }
}

// A long stored text of its own, so that a member can be found in the bytes.
std::string distinct(std::size_t size, unsigned seed) {
  std::string text;
  text.reserve(size);
  for (unsigned x = seed * 2654435761u + 1; text.size() < size; x = x * 1103515245u + 12345u) {
    text += static_cast<char>('a' + (x >> 24) % 26);
  }
  return text;
}

// Many files with threads: the failure reported is the lowest entry's even
// when a later entry fails first (a large damaged entry found out at its
// end, a small one at once), and two entries for one path are written in
// order, the later winning, as with one thread.
TEST(ExtractZip, ThreadsKeepTheOrderOfFailuresAndOfEntriesForOnePath) {
  // At 24 MiB the big entry's damage can only surface after all of it is read, while the small
  // damaged entry at index 10 fails almost at once; the lower entry's error must still be the one
  // reported.
  const std::string big = distinct(24 << 20, 1);
  const std::string small_damaged = distinct(4096, 2);
  std::vector<ZipMember> members{dir("skill/"), {"skill/big", big, false, 0, true}};
  for (int i = 0; i < 100; ++i) {
    members.push_back(i == 8 ? ZipMember{"skill/late", small_damaged, false, 0, true}
                             : file("skill/f" + std::to_string(i), "f"));
  }
  {
    std::string bytes = testing::CorruptMember(BuildZip(members), big);
    bytes = testing::CorruptMember(std::move(bytes), small_damaged);
    TempDir tmp;
    auto done = ExtractZip(bytes, tmp.str());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "zip: skill/big: CRC error");
  }

  // libzip refuses duplicate names, so the later name is patched in the bytes.
  members[1].name = "skill/a/x";
  members[9] = file("skill/a/X", "second");
  std::string bytes = BuildZip(members);
  for (auto at = bytes.find("skill/a/X"); at != std::string::npos; at = bytes.find("skill/a/X")) {
    // "skill/a/" is eight characters long, so at + 8 is the final 'X'.
    bytes[at + 8] = 'x';
  }
  TempDir tmp;
  auto done = ExtractZip(bytes, tmp.str());
  ASSERT_TRUE(done) << done.error().text();
  const std::string written = testing::ReadFile(tmp.path() / "a/x");
  // On failure this prints the size instead of 24 MiB of text.
  EXPECT_TRUE(written == "second") << written.size() << " bytes, not the later entry's";
}

TEST(LinkOrCopyDir, LinksAndNamesTheFailure) {
  TempDir tmp;
  const std::string entry = tmp.str() + "/entry";
  const std::string link = tmp.str() + "/link";
  // The link is made even though entry does not exist, and it holds the path exactly as given.
  ASSERT_TRUE(LinkDir(entry, link));
  EXPECT_EQ(stdfs::read_symlink(link).string(), entry);
  auto again = LinkDir(entry, link);
  ASSERT_FALSE(again);
  // A second call fails rather than replacing the link, and the text names both paths and the
  // system error.
  EXPECT_EQ(again.error().text(), "symlink " + entry + " " + link + ": file exists");
}

// An installation against a fake catalogue in a temporary home directory.
class Install : public ::testing::Test {
 protected:
  // Every test starts with a detail answer for version 1.2.0 and an archive with one top folder
  // "pdf/".
  void SetUp() override {
    server_.On(
        "GET", "/skills/pdf",
        Reply{200, R"({"skill":{"slug":"pdf","displayName":"PDF Tools",)"
                   R"("description":"Read and fill PDFs"},"latestVersion":{"version":"1.2.0"}})"});
    serveArchive(BuildZip({dir("pdf/"), file("pdf/SKILL.md", "new skill")}));
  }

  // archive_ keeps the served bytes so sha() hashes exactly what was downloaded.
  void serveArchive(std::string bytes) {
    archive_ = std::move(bytes);
    server_.On("GET", "/skills/pdf/download", Reply{200, archive_, "application/zip"});
  }

  // Runs "skills add pdf" with optional --yes and --version, keeps both output streams and returns
  // the command's status.
  Status add(bool yes = true, const std::string& version = "", bool color = false) {
    std::vector<std::string> args = {"skills", "add", "pdf"};
    if (yes) args.push_back("--yes");
    if (!version.empty()) args.insert(args.end(), {"--version", version});
    const CommandOutput run = RunCommand(args, env_, "", color);
    out_ = run.out;
    err_ = run.err;
    return ErrorOf(run);
  }

  // The repository copy lives under .agents/skills whatever agents are present.
  std::string entry() const { return home_.str() + "/.agents/skills/pdf"; }
  std::string sha() const { return *crypto::SHA256Hex(archive_); }

  TempDir home_;
  FakeServer server_;
  // home_ and server_ are declared first so both exist when env_ is built; LUMORA_VENTARO_URL
  // sends the command to the fake server.
  EnvMap env_{{{"HOME", home_.str()}, {"LUMORA_VENTARO_URL", server_.URL()}}};
  std::string archive_;
  std::string out_, err_;
};

TEST_F(Install, FreshInstallPrintsEveryLine) {
  // Cursor and Cline are both detected, but Cline's global directory is the repository itself, and
  // only Cursor is listed as linked.
  stdfs::create_directory(home_.path() / ".cursor");
  stdfs::create_directory(home_.path() / ".agents");
  ASSERT_TRUE(add());
  const std::string h = home_.str();
  EXPECT_EQ(out_,
            "📦 Installing skill: pdf\n"
            "▸ PDF Tools v1.2.0\n"
            "  Read and fill PDFs\n\n"
            "⬇ Downloading...\n"
            "  SHA256: " +
                sha() +
                "\n"
                "  Detected agents: Cursor, Cline\n"
                "📂 Extracting to global repository...\n"
                "🔗 Creating symlinks...\n"
                "  ✓ Cursor -> " +
                h +
                "/.cursor/skills/pdf\n"
                "\n"
                "✅ Installation complete!\n"
                "  Global repository: " +
                h +
                "/.agents/skills/pdf\n"
                "  Symlinks: Linked to 1 agent(s)\n"
                "\n"
                "Usage:\n"
                "  The skill is now available in all your agent sessions.\n"
                "  Restart your agent if needed to load the new skill.\n");
  EXPECT_EQ(tree(home_.path() / ".agents/skills"), (Tree{"pdf/", "pdf/SKILL.md=new skill"}));
  EXPECT_EQ(stdfs::read_symlink(home_.path() / ".cursor/skills/pdf").string(), entry());
  // Without --version, the latest version from the detail answer is asked for.
  EXPECT_EQ(server_.Requests().back().target, "/skills/pdf/download?version=1.2.0");
  EXPECT_TRUE(err_.empty());
}

TEST_F(Install, ColouredLines) {
  stdfs::create_directory(home_.path() / ".claude");
  ASSERT_TRUE(add(true, "2.0", true));
  const std::string h = home_.str();
  EXPECT_EQ(out_,
            "\x1b[1m📦 Installing skill:\x1b[22m \x1b[36mpdf\x1b[0m\n"
            "\x1b[1m▸\x1b[22m \x1b[1mPDF Tools\x1b[22m v\x1b[32m2.0\x1b[0m\n"
            "  Read and fill PDFs\n\n"
            "\x1b[1m⬇ Downloading...\x1b[22m\n"
            "  \x1b[90mSHA256: " +
                sha() +
                "\x1b[0m\n"
                "  \x1b[90mDetected agents:\x1b[0m \x1b[36mClaude Code\x1b[0m\n"
                "\x1b[1m📂 Extracting to global repository...\x1b[22m\n"
                "\x1b[1m🔗 Creating symlinks...\x1b[22m\n"
                "  \x1b[32m✓\x1b[0m \x1b[36mClaude Code\x1b[0m -> \x1b[90m" +
                h +
                "/.claude/skills/pdf\x1b[0m\n"
                "\n"
                "\x1b[1;32m✅ Installation complete!\x1b[22;0m\n"
                "  \x1b[90mGlobal repository:\x1b[0m \x1b[36m" +
                h +
                "/.agents/skills/pdf\x1b[0m\n"
                "  \x1b[90mSymlinks:\x1b[0m Linked to 1 agent(s)\n"
                "\n"
                "\x1b[1mUsage:\x1b[22m\n"
                "  The skill is now available in all your agent sessions.\n"
                "  Restart your agent if needed to load the new skill.\n");
  // An explicit --version replaces the latest one in the download query.
  EXPECT_EQ(server_.Requests().back().target, "/skills/pdf/download?version=2.0");
}

TEST_F(Install, ReplacesPreviousCopyAndOldLinks) {
  // The old copy holds a file the new archive lacks; it must be gone afterwards, not merged.
  testing::WriteFile(entry() + "/stale.txt", "from the old version");
  stdfs::create_directories(home_.path() / ".claude/skills");
  // A link at the agent path pointing elsewhere is replaced by one to the repository copy.
  stdfs::create_directory_symlink("/somewhere/else", home_.path() / ".claude/skills/pdf");
  ASSERT_TRUE(add(true));
  EXPECT_EQ(tree(home_.path() / ".agents/skills"), (Tree{"pdf/", "pdf/SKILL.md=new skill"}));
  EXPECT_EQ(stdfs::read_symlink(home_.path() / ".claude/skills/pdf").string(), entry());
  // The question is not asked under the yes choice.
  EXPECT_EQ(out_.find("Overwrite?"), std::string::npos);
}

TEST_F(Install, FailedInstallKeepsThePreviousCopy) {
  testing::WriteFile(entry() + "/SKILL.md", "working old skill");
  const std::string content = "DATA-OF-THE-NEW-SKILL-FILE";
  struct Case {
    const char* what;
    Reply reply;
    std::string error;
  };
  // Each case fails after the download or extraction step. 8 MiB of deflated zeros passes the
  // default ratio of 100 with no custom limits set.
  const Case cases[] = {
      {"damaged archive",
       Reply{200,
             testing::CorruptMember(
                 BuildZip({file("SKILL.md", "x"), {"b.md", content, false, 0, true}}), content)},
       "Extract failed: zip: b.md: CRC error"},
      {"escaping entry", Reply{200, BuildZip({file("SKILL.md", "x"), file("../../evil", "e")})},
       "Extract failed: archive entry \"../../evil\" would be written outside the target "
       "directory"},
      {"not an archive", Reply{200, "<html>"}, "Extract failed: zip: not a zip archive"},
      {"empty archive", Reply{200, BuildZip({})}, "Extract failed: archive holds no files"},
      {"directories only", Reply{200, BuildZip({dir("pdf/"), dir("pdf/docs/")})},
       "Extract failed: archive holds no files"},
      {"deflated zeros",
       Reply{200, BuildZip({file("SKILL.md", "x"), file("zeros", std::string(8 << 20, '\0'))})},
       "Extract failed: archive entry \"zeros\" unpacks to more than 100 times its compressed "
       "size"},
      {"download refused", Reply{403, "no"}, "Download skill failed: download failed: HTTP 403"},
  };
  for (const auto& c : cases) {
    server_.On("GET", "/skills/pdf/download", c.reply);
    auto done = add(true);
    ASSERT_FALSE(done) << c.what;
    EXPECT_EQ(done.error().text(), c.error) << c.what;
    // After every failure the old copy stands unchanged.
    EXPECT_EQ(tree(home_.path() / ".agents/skills"),
              (Tree{"pdf/", "pdf/SKILL.md=working old skill"}))
        << c.what;
    EXPECT_FALSE(stdfs::exists(home_.path() / ".agents/evil"));
  }
}

TEST_F(Install, UserDataAtLinkPathIsNeverDeleted) {
  // A real directory holding user files at Cursor's link path, and a plain file where Codex's
  // directory would go, each produce a warning while Claude Code is still linked; only successes
  // are counted.
  testing::WriteFile(home_.path() / ".cursor/skills/pdf/notes.md", "mine");
  testing::WriteFile(home_.path() / ".codex", "a file where a directory should be");
  stdfs::create_directory(home_.path() / ".claude");
  ASSERT_TRUE(add(true));
  const std::string h = home_.str();
  const std::string out = out_;
  EXPECT_NE(out.find("🔗 Creating symlinks...\n"
                     "  ⚠ Failed to link to Cursor: symlink " +
                     entry() + " " + h +
                     "/.cursor/skills/pdf: file exists\n"
                     "  ✓ Claude Code -> " +
                     h +
                     "/.claude/skills/pdf\n"
                     "  ⚠ Failed to create directory for Codex: mkdir " +
                     h +
                     "/.codex: not a directory\n"
                     "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  Symlinks: Linked to 1 agent(s)\n"), std::string::npos);
  // The user's file at the link path survives.
  EXPECT_EQ(testing::ReadFile(home_.path() / ".cursor/skills/pdf/notes.md"), "mine");
}

TEST_F(Install, NoAgents) {
  ASSERT_TRUE(add(true));
  EXPECT_EQ(tree(home_.path() / ".agents/skills"), (Tree{"pdf/", "pdf/SKILL.md=new skill"}));
  const std::string out = out_;
  EXPECT_EQ(out.find("Detected agents"), std::string::npos);
  EXPECT_EQ(out.find("Symlinks:"), std::string::npos);
  // With no agents the symlink heading still prints, followed directly by the empty line.
  EXPECT_NE(out.find("🔗 Creating symlinks...\n\n✅ Installation complete!\n"), std::string::npos);
}

// A run killed between its renames leaves the old copy in ".pdf.old-*" and
// an unpacked copy in ".pdf.new-*"; the next installation of pdf tidies both.
TEST_F(Install, LeftoversOfAnInterruptedInstallAreTidied) {
  const stdfs::path skills = home_.path() / ".agents/skills";
  struct Case {
    const char* what;
    bool live_copy;
    Tree want;
  };
  // The old copy of this slug comes back only if no live copy exists, and the half-unpacked copy
  // is removed either way. Another slug's leftovers and a suffix of a different length are left
  // alone.
  const Case cases[] = {
      {"the hidden old copy comes back",
       false,
       {".pdf.new-short/", ".pdf.new-short/x=not ours", ".pdfx.new-cccccccccccc/",
        ".pdfx.new-cccccccccccc/x=another skill", "pdf/", "pdf/SKILL.md=old skill"}},
      {"a live copy wins over a hidden one",
       true,
       {".pdf.new-short/", ".pdf.new-short/x=not ours", ".pdfx.new-cccccccccccc/",
        ".pdfx.new-cccccccccccc/x=another skill", "pdf/", "pdf/SKILL.md=live skill"}},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(skills);
    testing::WriteFile(skills / ".pdf.old-aaaaaaaaaaaa/pdf/SKILL.md", "old skill");
    testing::WriteFile(skills / ".pdf.new-bbbbbbbbbbbb/SKILL.md", "half unpacked");
    testing::WriteFile(skills / ".pdfx.new-cccccccccccc/x", "another skill");
    testing::WriteFile(skills / ".pdf.new-short/x", "not ours");
    if (c.live_copy) testing::WriteFile(skills / "pdf/SKILL.md", "live skill");
    // Answering "n" cancels after the tidy-up, so the tree shows the tidy-up alone.
    const CommandOutput run = RunCommand({"skills", "add", "pdf"}, env_, "n\n");
    ASSERT_EQ(run.status, 0) << c.what << run.err;
    // The copy that stands is the one the question is about.
    EXPECT_NE(run.out.find("Skill pdf already exists. Overwrite? [y/N] Installation cancelled."),
              std::string::npos)
        << c.what << run.out;
    EXPECT_EQ(tree(skills), c.want) << c.what;
  }
}

TEST_F(Install, LatestVersionMissingSendsNoVersion) {
  server_.On("GET", "/skills/pdf", Reply{200, R"({"skill":{"displayName":"PDF Tools"}})"});
  ASSERT_TRUE(add(true));
  // A missing version and description print as empty, and the download target has no version
  // query.
  EXPECT_TRUE(out_.starts_with("📦 Installing skill: pdf\n▸ PDF Tools v\n  \n\n"));
  EXPECT_EQ(server_.Requests().back().target, "/skills/pdf/download");
}

TEST_F(Install, RefusedSlugsRequestNothing) {
  // Empty, dot and path-like slugs are refused before any request or output.
  for (const char* slug : {"", ".", "..", "a/b", "../pdf"}) {
    const CommandOutput run = RunCommand({"skills", "add", slug, "--yes"}, env_);
    out_ += run.out;
    auto done = ErrorOf(run);
    ASSERT_FALSE(done) << slug;
    EXPECT_TRUE(done.error().text().starts_with("invalid skill slug ")) << done.error().text();
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(out_.empty());
}

TEST_F(Install, DetailFailureStopsAfterTheFirstLine) {
  server_.On("GET", "/skills/pdf", Reply{404, ""});
  auto done = add(true);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "Skill not found");
  // Only the heading is printed before the detail failure stops the run.
  EXPECT_EQ(out_, "📦 Installing skill: pdf\n");
}

class Catalogue : public ::testing::Test {
 protected:
  // Returns stdout and keeps the command's status in last_ for later checks.
  std::string run(const std::vector<std::string>& args, bool color = false) {
    const CommandOutput output = RunCommand(args, env_, "", color);
    last_ = ErrorOf(output);
    return output.out;
  }

  TempDir home_;
  FakeServer server_;
  EnvMap env_{{{"HOME", home_.str()}, {"LUMORA_VENTARO_URL", server_.URL()}}};
  Status last_;
};

TEST_F(Catalogue, FindPrintsOnePage) {
  server_.On(
      "GET", "/search",
      Reply{200,
            R"({"results":[{"slug":"pdf","displayName":"PDF Tools","description":"Read PDFs"},)"
            R"({"slug":"xl","displayName":"Sheets","description":"Cells"}],"nextCursor":"p2"})"});
  EXPECT_EQ(run({"skills", "find", "pdf", "--category", "docs"}, true),
            "🔍 Searching for \"pdf\" in category \"docs\"\n\n"
            "Found 2 result(s)\n\n"
            "\x1b[36mPDF Tools\x1b[0m\n"
            "  Read PDFs\n"
            "  \x1b[90mslug:\x1b[0m • \x1b[33mpdf\x1b[0m\n\n"
            "\x1b[36mSheets\x1b[0m\n"
            "  Cells\n"
            "  \x1b[90mslug:\x1b[0m • \x1b[33mxl\x1b[0m\n\n"
            "To view more results, use: --cursor p2\n");
  ASSERT_TRUE(last_);
  EXPECT_EQ(server_.Requests().back().target, "/search?q=pdf&limit=20&category=docs");

  // list is find without a query; the sort key changes nothing.
  const std::string listed = run({"skills", "list", "--sort", "stars"});
  EXPECT_EQ(listed, run({"skills", "find"}));
  EXPECT_TRUE(listed.starts_with("🔍 Searching for \"all\"\n\nFound 2 result(s)\n\nPDF Tools\n"));
  EXPECT_EQ(server_.Requests().back().target, "/search?q=&limit=20");
}

TEST_F(Catalogue, FindEmptyPageAndFailures) {
  server_.On("GET", "/search", Reply{200, R"({"results":[],"nextCursor":"ignored"})"});
  EXPECT_EQ(run({"skills", "find", "--cursor", "c1"}),
            "🔍 Searching for \"all\"\n\nNo skills found.\n");
  EXPECT_EQ(server_.Requests().back().target, "/search?q=&limit=20&cursor=c1");

  // Clearing first makes the empty check below count only the interactive run.
  server_.ClearRequests();
  // --interactive without a terminal fails before any request is sent.
  EXPECT_EQ(run({"skills", "find", "pdf", "--interactive"}), "");
  EXPECT_EQ(last_.error().text(),
            "interactive mode needs a terminal; search with: lumora skills find <query>");
  EXPECT_TRUE(server_.Requests().empty());

  server_.On("GET", "/search", Reply{502, "bad gateway", "text/plain"});
  // The search heading is printed before the failure.
  EXPECT_EQ(run({"skills", "find", "x"}), "🔍 Searching for \"x\"\n\n");
  EXPECT_EQ(last_.error().text(), "search failed: HTTP 502 - bad gateway");
}

TEST_F(Catalogue, ConfigShowsAndStores) {
  const std::string path = home_.str() + "/.claude/lumora-skills-config.json";
  EXPECT_EQ(run({"skills", "config", "--show"}),
            "Current Configuration:\n  API URL: " + BaseURL() + "\n  Config file: " + path + "\n");
  // Showing the settings creates no file or directory.
  EXPECT_FALSE(stdfs::exists(home_.path() / ".claude"));

  EXPECT_EQ(run({"skills", "config"}), "");
  EXPECT_EQ(last_.error().text(), "use --set-url or --show");

  // With --set-url, only the update line prints; --show has no effect in the same run.
  EXPECT_EQ(run({"skills", "config", "--set-url", "http://mine/", "--show"}, true),
            "\x1b[32m✓\x1b[0m API URL updated to: \x1b[36mhttp://mine/\x1b[0m\n");
  EXPECT_EQ(testing::ReadFile(path),
            "{\n  \"api_base_url\": \"http://mine/\",\n  \"install_dir\": \"\"\n}");
  EXPECT_EQ(run({"skills", "config", "--show"}, true),
            "\x1b[1mCurrent Configuration:\x1b[22m\n"
            "  \x1b[90mAPI URL:\x1b[0m \x1b[36mhttp://mine/\x1b[0m\n"
            "  \x1b[90mConfig file:\x1b[0m \x1b[36m" +
                path + "\x1b[0m\n");

  testing::WriteFile(path, "{broken");
  EXPECT_EQ(run({"skills", "config", "--set-url", "http://x"}), "");
  EXPECT_FALSE(last_);
  // A broken existing file makes --set-url fail and leaves the file's text as it was.
  EXPECT_EQ(testing::ReadFile(path), "{broken");
}

TEST(DryRunSkillAdd, PrintsThePlanAndTouchesNothing) {
  TempDir home;
  const EnvMap env(std::map<std::string, std::string, std::less<>>{{"HOME", home.str()}});
  stdfs::create_directory(home.path() / ".cursor");
  stdfs::create_directory(home.path() / ".agents");
  const CommandOutput run =
      RunCommand({"skills", "add", "pdf", "--global", "--dry-run"}, env, "", true);
  EXPECT_EQ(run.status, 0);
  // The plan goes to stderr and counts 2 agents, Cline included, where a real install links only
  // 1.
  EXPECT_EQ(run.err,
            "[dry-run] Would install skill: pdf\n"
            "[dry-run]   Version: latest\n"
            "[dry-run]   Target: " +
                home.str() +
                "/.agents/skills/pdf\n"
                "[dry-run]   Detected agents: Cursor, Cline\n"
                "[dry-run]   Would create symlinks to 2 agent(s)\n"
                "[dry-run] No changes made. Remove --dry-run to install.\n");
  EXPECT_TRUE(run.out.empty());
  // Only the two directories made beforehand exist afterwards.
  EXPECT_EQ(tree(home.path()), (Tree{".agents/", ".cursor/"}));
}

}  // namespace
}  // namespace lumora::ventaro
