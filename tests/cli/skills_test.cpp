// Black-box tests of the skills commands: build/lumora against a fake
// catalogue on 127.0.0.1, with a temporary HOME.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.hpp"
#include "support/fake_server.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace lumora::testing {
namespace {

namespace stdfs = std::filesystem;

// The catalogue's reply for /skills/pdf. Its displayName and description become head()'s "▸ PDF
// Tools" and "Read and fill PDFs" lines, and latestVersion 1.2.0 is the version shown when no
// --version is given.
const char kDetail[] =
    R"({"skill":{"slug":"pdf","displayName":"PDF Tools","description":"Read and fill PDFs"},)"
    R"("latestVersion":{"version":"1.2.0"}})";

// The one search page served for every /search request, whatever its query. Its description "Read
// PDFs" differs from kDetail's, so the search output comes from this page, and nextCursor "p2"
// becomes the closing "--cursor p2" hint.
const char kPage[] =
    R"({"results":[{"slug":"pdf","displayName":"PDF Tools","description":"Read PDFs"},)"
    R"({"slug":"xl","displayName":"Sheets","description":"Cells"}],"nextCursor":"p2"})";

// The expected uncoloured rendering of kPage on a pipe; ColourOnlyOnATerminal derives the
// pseudo-terminal form from it by turning each "\n" into "\r\n".
const char kPagePlain[] =
    "Found 2 result(s)\n\n"
    "PDF Tools\n  Read PDFs\n  slug: • pdf\n\n"
    "Sheets\n  Cells\n  slug: • xl\n\n"
    "To view more results, use: --cursor p2\n";

// Each test gets its own temporary HOME through env_ and its own catalogue in server_, so
// installs, settings and recorded requests never carry over between tests.
class SkillsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sends every catalogue request of the binary to the fake server; tests that erase it check
    // the settings file or the dry-run path instead.
    env_.vars["LUMORA_VENTARO_URL"] = server_.URL();
    // Kept as a member because head() hashes exactly these bytes; a test that serves another
    // archive must assign it here first, or the expected SHA256 line will not match.
    archive_ = BuildZip({{"pdf/SKILL.md", "new skill", false, 0, false}});
    server_.On("GET", "/skills/pdf", Reply{200, kDetail});
    server_.On("GET", "/skills/pdf/download", Reply{200, archive_, "application/zip"});
    server_.On("GET", "/search", Reply{200, kPage});
  }

  std::string home() const { return env_.home().string(); }
  // The global copy that add unpacks into and remove deletes; agent links are expected to point at
  // this exact string.
  std::string entry() const { return home() + "/.agents/skills/pdf"; }
  // Besides holding the stored URL, the .claude directory that holds this file is enough for
  // Claude Code to count as installed.
  std::string settingsPath() const { return home() + "/.claude/lumora-skills-config.json"; }

  // The lines printed up to the overwrite question (or the extraction).
  std::string head(const std::string& version, const std::string& agents) const {
    // The SHA256 line is the hex digest of archive_, so it tracks whatever archive the test last
    // served.
    std::string out =
        "📦 Installing skill: pdf\n"
        "▸ PDF Tools v" +
        version +
        "\n"
        "  Read and fill PDFs\n\n"
        "⬇ Downloading...\n"
        "  SHA256: " +
        *crypto::SHA256Hex(archive_) + "\n";
    // An empty agents string drops the "Detected agents" line entirely rather than printing an
    // empty list.
    if (!agents.empty()) out += "  Detected agents: " + agents + "\n";
    return out;
  }

  // links must be the complete block of per-agent lines, each ending in a newline; a blank line
  // follows it. For example, AddInstallsAndLinks passes one Claude Code line with linked 1.
  std::string tail(const std::string& links, int linked) const {
    std::string out =
        "📂 Extracting to global repository...\n"
        "🔗 Creating symlinks...\n" +
        links +
        "\n"
        "✅ Installation complete!\n"
        "  Global repository: " +
        entry() + "\n";
    // With linked 0 there is no Symlinks line, as in AddYesSkipsTheQuestion, where Cline is
    // detected but tail("", 0) is expected.
    if (linked > 0) out += "  Symlinks: Linked to " + std::to_string(linked) + " agent(s)\n";
    out +=
        "\n"
        "Usage:\n"
        "  The skill is now available in all your agent sessions.\n"
        "  Restart your agent if needed to load the new skill.\n";
    return out;
  }

  // Runs build/lumora under a pseudo-terminal, so that standard output is a terminal.
  ProcessResult runInTerminal(const std::vector<std::string>& args,
                              std::map<std::string, std::string> extra) const {
    std::string command = LumoraBinary();
    for (const auto& a : args) command += " '" + a + "'";
    ProcessSpec spec;
    // script -q keeps its own banner out, -e returns the child's exit status, -c runs the command,
    // and /dev/null discards the typescript log, so only the terminal stream is captured.
    spec.argv = {"script", "-qec", command, "/dev/null"};
    spec.env = env_.vars;
    // Entries in extra override the fixture's variables of the same name, e.g. TERM or NO_COLOR
    // per case.
    for (auto& [k, v] : extra) spec.env[k] = v;
    spec.working_dir = env_.home();
    return RunProcess(spec);
  }

  CommandEnv env_;
  FakeServer server_;
  std::string archive_;
};

TEST_F(SkillsCommand, AddInstallsAndLinks) {
  stdfs::create_directory(env_.home() / ".claude");
  // The requested version reaches the heading as v2.0, although the catalogue reports 1.2.0, and
  // reaches the download as ?version=2.0.
  const auto r = env_.Run({"skills", "add", "pdf", "--version", "2.0", "--global"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, head("2.0", "Claude Code") +
                       tail("  ✓ Claude Code -> " + home() + "/.claude/skills/pdf\n", 1));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(entry() + "/SKILL.md"), "new skill");
  EXPECT_EQ(stdfs::read_symlink(env_.home() / ".claude/skills/pdf").string(), entry());
  const auto requests = server_.Requests();
  // Exactly two requests, detail then download; add makes no search request.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/skills/pdf");
  EXPECT_EQ(requests[1].target, "/skills/pdf/download?version=2.0");
}

// Only a bare "y" or "Y" replaces the existing copy; "yes", "n", an empty line and end of input
// all cancel, and every case still exits 0.
TEST_F(SkillsCommand, AddAsksBeforeReplacing) {
  struct Case {
    const char* what;
    std::optional<std::string> answer;  // nullopt: standard input at its end
    bool replaces;
  };
  const Case cases[] = {
      {"y", "y\n", true},  {"Y", "Y\n", true},          {"yes", "yes\n", false},
      {"n", "n\n", false}, {"empty line", "\n", false}, {"end of input", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A fresh CommandEnv per case, so each answer meets just the old copy written below, not the
    // result of the previous case.
    CommandEnv env;
    env.vars = env_.vars;
    // Copying the fixture's variables brings the server URL along; HOME is then set to this
    // environment's own directory.
    env.vars["HOME"] = env.home().string();
    const std::string old_entry = env.home().string() + "/.agents/skills/pdf";
    WriteFile(old_entry + "/SKILL.md", "old skill");
    // Without an answer the run is given no input at all, which is the end-of-input case.
    const auto r =
        c.answer ? env.Run({"skills", "add", "pdf"}, *c.answer) : env.Run({"skills", "add", "pdf"});
    EXPECT_EQ(r.exit_status, 0) << c.what << r.err;
    const std::string question = "Skill pdf already exists. Overwrite? [y/N] ";
    std::string want = head("1.2.0", "Cline");
    // The answer is not echoed, so the extraction lines follow the question on the same line; this
    // tail has no link lines and no Symlinks line.
    if (c.replaces) {
      want += question;
      // The expected tail names this case's own home directory.
      want +=
          "📂 Extracting to global repository...\n"
          "🔗 Creating symlinks...\n"
          "\n"
          "✅ Installation complete!\n"
          "  Global repository: " +
          old_entry +
          "\n"
          "\n"
          "Usage:\n"
          "  The skill is now available in all your agent sessions.\n"
          "  Restart your agent if needed to load the new skill.\n";
    } else {
      want += question + "Installation cancelled.\n";
    }
    EXPECT_EQ(r.out, want) << c.what;
    // Cancelling leaves the old file's content untouched, and replacing swaps in the served "new
    // skill".
    EXPECT_EQ(ReadFile(old_entry + "/SKILL.md"), c.replaces ? "new skill" : "old skill") << c.what;
  }
}

TEST_F(SkillsCommand, AddYesSkipsTheQuestion) {
  // A file that the new archive lacks; its absence afterwards shows that the whole directory is
  // replaced, not merged into.
  WriteFile(entry() + "/stale.md", "old");
  const auto r = env_.Run({"skills", "add", "-y", "pdf"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, head("1.2.0", "Cline") + tail("", 0));
  EXPECT_FALSE(stdfs::exists(entry() + "/stale.md"));
}

TEST_F(SkillsCommand, AddDryRunPrintsThePlanOnly) {
  stdfs::create_directory(env_.home() / ".cursor");
  stdfs::create_directory(env_.home() / ".agents");
  // A broken settings file must not matter: nothing is read or requested. Its
  // directory makes Claude Code count as installed.
  WriteFile(settingsPath(), "{broken");
  env_.vars.erase("LUMORA_VENTARO_URL");
  // The global --dry-run precedes the subcommand; -v is the short form of --version and sets the
  // planned version to 3.1.
  const auto r = env_.Run({"--dry-run", "skills", "add", "pdf", "-v", "3.1"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "[dry-run] Would install skill: pdf\n"
            "[dry-run]   Version: 3.1\n"
            "[dry-run]   Target: " +
                home() +
                "/.agents/skills/pdf\n"
                "[dry-run]   Detected agents: Cursor, Claude Code, Cline\n"
                "[dry-run]   Would create symlinks to 3 agent(s)\n"
                "[dry-run] No changes made. Remove --dry-run to install.\n");
  // The plan goes to standard error only, no request reaches the catalogue, and not even the
  // repository directory is created.
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_FALSE(stdfs::exists(env_.home() / ".agents/skills"));
}

// The names below ~/.agents/skills, sorted.
std::vector<std::string> repositoryNames(const stdfs::path& repository) {
  std::vector<std::string> names;
  // Throws if the repository is missing; hidden staging names such as .pdf.new-… are listed too,
  // so a result of just {"pdf"} proves nothing was left aside.
  for (const auto& e : stdfs::directory_iterator(repository)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each case must fail right after the extraction line, with the old copy and no other repository
// entry left. The 64 MiB member compresses to about 64 KiB, roughly 1024 times smaller, well past
// the 100-fold limit.
TEST_F(SkillsCommand, AddRefusesHostileArchivesAndKeepsTheOldCopy) {
  struct Case {
    const char* what;
    std::vector<ZipMember> members;
    std::string error;
  };
  const Case cases[] = {
      {"empty archive", {}, "Extract failed: archive holds no files"},
      {"directories only",
       {{"pdf/", "", true, 0, false}, {"pdf/docs/", "", true, 0, false}},
       "Extract failed: archive holds no files"},
      // 64 MiB of zeros deflate to about 64 KiB.
      {"deflated zeros",
       {{"pdf/SKILL.md", "bomb", false, 0, false},
        {"pdf/zeros", std::string(64 << 20, '\0'), false, 0, false}},
       "Extract failed: archive entry \"pdf/zeros\" unpacks to more than 100 times its "
       "compressed size"},
  };
  for (const auto& c : cases) {
    archive_ = BuildZip(c.members);
    server_.On("GET", "/skills/pdf/download", Reply{200, archive_, "application/zip"});
    WriteFile(entry() + "/SKILL.md", "old skill");
    const auto started = std::chrono::steady_clock::now();
    const auto r = env_.Run({"skills", "add", "-y", "pdf"});
    // The 20-second bound shows the oversized member is rejected without first being unpacked in
    // full.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.what;
    EXPECT_EQ(r.exit_status, 1) << c.what;
    EXPECT_EQ(r.out, head("1.2.0", "Cline") + "📂 Extracting to global repository...\n") << c.what;
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error + "\nUsage:\n")) << c.what << r.err;
    EXPECT_EQ(ReadFile(entry() + "/SKILL.md"), "old skill") << c.what;
    EXPECT_EQ(repositoryNames(env_.home() / ".agents/skills"), std::vector<std::string>{"pdf"})
        << c.what;
  }
}

TEST_F(SkillsCommand, RemoveDryRunRemovesNothing) {
  WriteFile(entry() + "/SKILL.md", "kept");
  // --yes is given, so it is the dry run alone that keeps the skill in place.
  const auto r = env_.Run({"skills", "remove", "pdf", "--yes", "--dry-run"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[dry-run] Would remove skill: " + entry() +
                       " and the agent links that point at it\n"
                       "[dry-run] No changes made. Remove --dry-run to remove it.\n");
  EXPECT_EQ(ReadFile(entry() + "/SKILL.md"), "kept");
}

TEST_F(SkillsCommand, AddTidiesWhatAKilledInstallLeft) {
  const stdfs::path skills = env_.home() / ".agents/skills";
  // A copy set aside under .pdf.old-… with the skill nested in pdf/, and a half-unpacked
  // .pdf.new-… next to it. No pdf entry exists, yet the question below is asked, so the aside copy
  // is restored before the existence check.
  WriteFile(skills / ".pdf.old-k2m4n6p8q0r1/pdf/SKILL.md", "old skill");
  WriteFile(skills / ".pdf.new-a1b2c3d4e5f6/SKILL.md", "half unpacked");
  const auto r = env_.Run({"skills", "add", "pdf"}, "n\n");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, head("1.2.0", "Cline") +
                       "Skill pdf already exists. Overwrite? [y/N] Installation cancelled.\n");
  EXPECT_EQ(ReadFile(entry() + "/SKILL.md"), "old skill");
  // Both hidden leftovers are gone after a cancelled install, not just the staging one.
  EXPECT_EQ(repositoryNames(skills), std::vector<std::string>{"pdf"});
}

// The copy a killed run left aside is put back before the download, so a
// download that fails leaves the installed skill in view.
TEST_F(SkillsCommand, AFailedDownloadAfterAKilledSwapLeavesTheOldCopyInView) {
  const stdfs::path skills = env_.home() / ".agents/skills";
  WriteFile(skills / ".pdf.old-k2m4n6p8q0r1/pdf/SKILL.md", "old skill");
  // A server error on the download alone; the detail request still succeeds.
  server_.On("GET", "/skills/pdf/download", Reply{500, "store down"});
  const auto r = env_.Run({"skills", "add", "pdf", "--yes"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Download skill failed: ")) << r.err;
  EXPECT_EQ(ReadFile(entry() + "/SKILL.md"), "old skill");
  EXPECT_EQ(repositoryNames(skills), std::vector<std::string>{"pdf"});
}

// Ctrl-C or a termination request while the archive is being unpacked rolls
// the installation back: the old copy stays, no staging directory is left,
// and the exit status tells which signal it was.
TEST_F(SkillsCommand, AddInterruptedWhileUnpackingRollsBack) {
  std::vector<ZipMember> members{{"pdf/SKILL.md", "new skill", false, 0, false}};
  // Many small members keep the unpacking running long enough to be caught with about 100 files
  // written.
  for (int i = 0; i < 20000; ++i) {
    members.push_back({"pdf/parts/" + std::to_string(i), "x", false, 0, true});
  }
  archive_ = BuildZip(members);
  server_.On("GET", "/skills/pdf/download", Reply{200, archive_, "application/zip"});
  const stdfs::path skills = env_.home() / ".agents/skills";

  // How many files the staging directory holds so far, if there is one.
  auto unpacked = [&skills] {
    // The error_code overloads let a staging directory that vanishes mid-scan give a count instead
    // of throwing; the scan stops at the first error.
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(skills, ec)) {
      if (!e.path().filename().string().starts_with(".pdf.new-")) continue;
      std::size_t n = 0;
      for (auto it = stdfs::directory_iterator(e.path() / "parts", ec);
           !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        ++n;
      }
      return n;
    }
    return std::size_t{0};
  };

  // Exit statuses follow the shell convention of 128 plus the signal number: SIGINT 2 gives 130,
  // SIGTERM 15 gives 143.
  for (const auto& [sig, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    // Each round starts from the old copy alone, with no leftovers from the previous signal.
    stdfs::remove_all(skills);
    WriteFile(entry() + "/SKILL.md", "old skill");
    std::atomic<pid_t> pid{0};
    ProcessSpec spec = env_.Spec({"skills", "add", "-y", "pdf"});
    // on_start runs on the runner thread, so the pid is handed over through an atomic read by this
    // thread.
    spec.on_start = [&pid](pid_t started) { pid = started; };
    auto run = std::async(std::launch::async, [&spec] { return RunProcess(spec); });
    bool caught = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls about every millisecond until 100 files are seen, the process ends on its own, or 20
    // seconds pass.
    while (!caught && std::chrono::steady_clock::now() < give_up &&
           run.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      caught = unpacked() >= 100;
      if (!caught) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Signals only a process caught mid-unpacking; otherwise the assertion below reports it, after
    // run.get() has let it finish.
    if (caught) ::kill(pid, sig);
    const ProcessResult r = run.get();
    ASSERT_TRUE(caught) << "the unpacking was never seen under way: " << r.err;
    EXPECT_EQ(r.exit_status, status) << sig << r.err;
    EXPECT_EQ(r.out.find("Installation complete"), std::string::npos) << sig;
    EXPECT_EQ(ReadFile(entry() + "/SKILL.md"), "old skill") << sig;
    EXPECT_EQ(repositoryNames(skills), std::vector<std::string>{"pdf"}) << sig;
  }
}

TEST_F(SkillsCommand, FailuresExitWithOne) {
  server_.On("GET", "/skills/gone", Reply{404, ""});
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string error;
  };
  // Cases with no standard output must also send no request: slug checks, -i without a terminal
  // and config without options all fail before the catalogue is asked.
  const Case cases[] = {
      {{"skills", "add", "gone"}, "📦 Installing skill: gone\n", "Skill not found"},
      {{"skills", "add", ".."}, "", "invalid skill slug \"..\": it must name a single directory"},
      {{"skills", "find", "pdf", "-i"},
       "",
       "interactive mode needs a terminal; search with: lumora skills find <query>"},
      {{"skills", "config"}, "", "use --set-url or --show"},
  };
  for (const auto& c : cases) {
    // Clears the log so the no-request check sees only this case's requests.
    server_.ClearRequests();
    const auto r = env_.Run(c.args);
    EXPECT_EQ(r.exit_status, 1) << c.error;
    EXPECT_EQ(r.out, c.out) << c.error;
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error + "\nUsage:\n")) << r.err;
    if (c.out.empty()) {
      EXPECT_TRUE(server_.Requests().empty()) << c.error;
    }
  }
}

TEST_F(SkillsCommand, FindAndList) {
  auto r = env_.Run({"skills", "find", "red panda", "-c", "docs", "--cursor", "p1"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "🔍 Searching for \"red panda\" in category \"docs\"\n\n" + std::string(kPagePlain));
  // The space in the query is sent as %20, limit 20 is always added, and category and cursor
  // follow in that order.
  EXPECT_EQ(server_.Requests().back().target,
            "/search?q=red%20panda&limit=20&category=docs&cursor=p1");

  const auto find = env_.Run({"skills", "find"});
  const std::string find_target = server_.Requests().back().target;
  // --sort and the extra word change neither output nor request: list searches like find with no
  // query, sending q= empty and printing "all".
  const auto list = env_.Run({"skills", "list", "--sort", "stars", "extra"});
  EXPECT_EQ(list.exit_status, 0) << list.err;
  EXPECT_EQ(list.out, "🔍 Searching for \"all\"\n\n" + std::string(kPagePlain));
  EXPECT_EQ(list.out, find.out);
  EXPECT_EQ(server_.Requests().back().target, find_target);
  EXPECT_EQ(find_target, "/search?q=&limit=20");
}

TEST_F(SkillsCommand, ConfigStoresTheCatalogueUsedLater) {
  env_.vars.erase("LUMORA_VENTARO_URL");
  // With --dry-run, neither the new URL is saved nor the --show output printed; only the plan
  // appears on standard error.
  auto r = env_.Run({"--dry-run", "skills", "config", "--set-url", server_.URL(), "--show"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[dry-run] Would set the API URL to " + server_.URL() + " in " + settingsPath() +
                       "\n"
                       "[dry-run] No changes made. Remove --dry-run to save it.\n");
  EXPECT_FALSE(stdfs::exists(settingsPath()));

  r = env_.Run({"skills", "config", "--set-url", server_.URL(), "--show"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // When --set-url is given, --show adds nothing to the output; only the update line is printed.
  EXPECT_EQ(r.out, "✓ API URL updated to: " + server_.URL() + "\n");
  EXPECT_EQ(ReadFile(settingsPath()),
            "{\n  \"api_base_url\": \"" + server_.URL() + "\",\n  \"install_dir\": \"\"\n}");
  // Masking with perms::all compares just the permission bits, which must be owner read and write,
  // 0600.
  EXPECT_EQ(stdfs::status(settingsPath()).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);

  r = env_.Run({"skills", "config", "--show"});
  EXPECT_EQ(r.out, "Current Configuration:\n  API URL: " + server_.URL() +
                       "\n  Config file: " + settingsPath() + "\n");
  // Without the environment variable the stored URL is the catalogue.
  r = env_.Run({"skills", "list"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The config runs sent nothing, so the single request is the list's search, which reached this
  // server through the stored URL alone.
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// The settings file is read only when it is a regular file within 1 MiB: a
// FIFO neither blocks the command nor is taken for empty settings.
TEST_F(SkillsCommand, SettingsThatAreNoSmallRegularFileAreRefused) {
  // A bounded run makes a read that blocks on the FIFO show up as timed_out instead of hanging the
  // test.
  env_.timeout = std::chrono::seconds(20);
  stdfs::create_directories(home() + "/.claude");
  struct Case {
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {[&] { ASSERT_EQ(::mkfifo(settingsPath().c_str(), 0600), 0); },
       settingsPath() + " is not a regular file"},
      {[&] { WriteFile(settingsPath(), "{}" + std::string(1 << 20, ' ')); },
       settingsPath() + " is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    stdfs::remove(settingsPath());
    c.make();
    const auto r = env_.Run({"skills", "config", "--show"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error + "\n")) << r.err;
  }
}

TEST_F(SkillsCommand, ColourOnlyOnATerminal) {
  const std::string coloured =
      "🔍 Searching for \"pdf\"\r\n\r\n"
      "Found 2 result(s)\r\n\r\n"
      "\x1b[36mPDF Tools\x1b[0m\r\n  Read PDFs\r\n  \x1b[90mslug:\x1b[0m • "
      "\x1b[33mpdf\x1b[0m\r\n\r\n"
      "\x1b[36mSheets\x1b[0m\r\n  Cells\r\n  \x1b[90mslug:\x1b[0m • \x1b[33mxl\x1b[0m\r\n\r\n"
      "To view more results, use: --cursor p2\r\n";
  // The same page as find prints it on a pipe, with no escape codes.
  std::string plain = "🔍 Searching for \"pdf\"\n\n" + std::string(kPagePlain);
  std::string plain_crlf;
  // The pseudo-terminal turns each output newline into "\r\n", so the plain expectation is
  // converted the same way.
  for (char ch : plain) {
    if (ch == '\n') plain_crlf += '\r';
    plain_crlf += ch;
  }
  struct Case {
    std::map<std::string, std::string> env;
    std::string out;
  };
  // A non-empty NO_COLOR or TERM=dumb switches colour off; an empty NO_COLOR leaves it on.
  const Case cases[] = {
      {{{"TERM", "xterm"}}, coloured},
      {{{"TERM", "xterm"}, {"NO_COLOR", "1"}}, plain_crlf},
      {{{"TERM", "xterm"}, {"NO_COLOR", ""}}, coloured},
      {{{"TERM", "dumb"}}, plain_crlf},
  };
  for (const auto& c : cases) {
    const auto r = runInTerminal({"skills", "find", "pdf"}, c.env);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // Redirected to a pipe: no colour even with a colour terminal named.
  env_.vars["TERM"] = "xterm";
  // Standard output is a pipe here, so the output has no colour and no "\r".
  EXPECT_EQ(env_.Run({"skills", "find", "pdf"}).out, plain);
}

}  // namespace
}  // namespace lumora::testing
