// The program on a real terminal: each test runs build/lumora on a
// pseudo-terminal, plays its output into libvterm and reads the screen cells,
// typing keys on the master side. Covers the inline skill picker of
// `skills find -i`, the questions of `skills add` and `skills remove`, the
// hidden prompt of `auth set-key -` and the download bar of `--save`.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "generation_fixture.hpp"
#include "support/fake_server.hpp"
#include "support/process.hpp"
#include "support/pty_terminal.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace lumora::testing {
namespace {

namespace stdfs = std::filesystem;

const char kUp[] = "\x1b[A";
const char kDown[] = "\x1b[B";
const char kPageDown[] = "\x1b[6~";
const char kEscape[] = "\x1b";
const char kCtrlC[] = "\x03";
const char kCtrlU[] = "\x15";

// The value of `name` in a raw query string ("" when absent).
std::string param(const std::string& query, const std::string& name) {
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

std::string item(const std::string& slug, const std::string& name, const std::string& text) {
  return R"({"slug":")" + slug + R"(","displayName":")" + name + R"(","description":")" + text +
         R"("})";
}

std::string page(const std::vector<std::string>& items, const std::string& next = "") {
  std::string out = R"({"results":[)";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + R"(],"nextCursor":")" + next + R"("})";
}

// Whether the terminal modes a program may change are as they were.
void ExpectSameModes(const termios& before, const termios& after) {
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  EXPECT_EQ(before.c_iflag, after.c_iflag);
  EXPECT_EQ(before.c_oflag, after.c_oflag);
  EXPECT_EQ(before.c_cc[VMIN], after.c_cc[VMIN]);
  EXPECT_EQ(before.c_cc[VTIME], after.c_cc[VTIME]);
}

class Picker : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.vars["LUMORA_VENTARO_URL"] = server_.URL();
    server_.On("GET", "/search", [](const RecordedRequest& request) {
      const std::string q = param(request.query, "q");
      const std::string category = param(request.query, "category");
      const std::string cursor = param(request.query, "cursor");
      if (cursor == "p2") return Reply{200, page({item("pptx", "Slides", "Decks")})};
      if (category == "docs") return Reply{200, page({item("docs-only", "Docs Only", "cat")})};
      if (q == "fail") return Reply{502, "bad gateway", "text/plain"};
      if (q == "slow") {
        Reply slow{200, page({item("slow", "Slow Result", "late")})};
        slow.delay_ms = 1500;
        return slow;
      }
      if (q == "word") return Reply{200, page({item("docx", "Word Docs", "文書 tools")})};
      if (!q.empty()) return Reply{200, page({})};
      return Reply{200, page({item("pdf", "PDF Tools", "Read and write PDF files quickly"),
                              item("docx", "Word Docs", "文書 tools for Word documents"),
                              item("evil", "Evil\\u001b[2JName", "bell\\u0007 ok")},
                             "p2")};
    });
  }

  std::vector<std::string> Queries() const {
    std::vector<std::string> out;
    for (const auto& request : server_.Requests()) {
      if (request.path == "/search") out.push_back(request.query);
    }
    return out;
  }

  FakeServer server_;
  CommandEnv env_;
};

TEST_F(Picker, FiltersMovesPagesAndLeavesWithEscRestoringTheTerminal) {
  PtyTerminal term(env_.Spec({"skills", "find", "-i"}), 24, 80);
  const termios& before = term.InitialModes();
  ASSERT_TRUE(term.WaitForText("PDF Tools")) << term.Screen();
  ASSERT_TRUE(term.WaitForText("3 results · PgDn for more")) << term.Screen();
  // Raw mode while open: no echo, no line editing.
  EXPECT_EQ(term.Modes().c_lflag & (ECHO | ICANON), 0u);
  // Drawn in place from the cursor (the top here), in at most half the screen.
  EXPECT_EQ(term.Row(0), "Search skills:");
  for (int row = 12; row < 24; ++row) EXPECT_EQ(term.Row(row), "") << term.Screen();
  EXPECT_TRUE(term.Row(term.FindRow("PDF Tools")).starts_with("▸ PDF Tools  pdf — Read"));
  // Catalogue text cannot drive the terminal.
  EXPECT_NE(term.FindRow("Evil\\x1b[2JName"), -1) << term.Screen();
  EXPECT_NE(term.FindRow("bell\\a ok"), -1) << term.Screen();

  term.Type(kDown);
  ASSERT_TRUE(term.WaitUntil([&] { return term.Row(term.FindRow("Word Docs")).starts_with("▸"); }))
      << term.Screen();
  term.Type("\x10");  // Ctrl-P
  ASSERT_TRUE(term.WaitUntil([&] { return term.Row(term.FindRow("PDF Tools")).starts_with("▸"); }))
      << term.Screen();
  // PgDn fetches the next page through the cursor and moves onto it.
  term.Type(kPageDown);
  ASSERT_TRUE(term.WaitUntil([&] {
    const int row = term.FindRow("Slides");
    return row >= 0 && term.Row(row).starts_with("▸");
  })) << term.Screen();
  EXPECT_TRUE(term.WaitForText("4 results")) << term.Screen();
  EXPECT_EQ(Queries().back(), "q=&limit=20&cursor=p2");

  // A failed search keeps the picker open and says why in the status line.
  term.Type("fail");
  ASSERT_TRUE(term.WaitForText("search failed: HTTP 502 - bad gateway")) << term.Screen();
  EXPECT_EQ(term.Row(0), "Search skills: fail");
  // Clearing the line, then #name sets the category.
  term.Type(kCtrlU);
  term.Type("#docs");
  ASSERT_TRUE(term.WaitForText("Docs Only")) << term.Screen();
  EXPECT_TRUE(term.ScreenContains("category docs")) << term.Screen();
  EXPECT_EQ(Queries().back(), "q=&limit=20&category=docs");
  EXPECT_EQ(term.CursorRow(), 0);
  EXPECT_EQ(term.CursorColumn(), 20);  // after "Search skills: #docs"

  term.Type(kEscape);
  EXPECT_EQ(term.Wait(), 0) << term.Screen();
  EXPECT_EQ(term.Screen(), std::string(24, '\n')) << "the drawing stays:\n" << term.Screen();
  EXPECT_EQ(term.CursorRow(), 0);
  EXPECT_TRUE(term.CursorVisible());
  ExpectSameModes(before, term.Modes());
  // No alternate screen.
  EXPECT_EQ(term.Output().find("\x1b[?1049h"), std::string::npos);
}

TEST_F(Picker, TypingIsDebouncedAndTheNewestAnswerWins) {
  PtyTerminal term(env_.Spec({"skills", "find", "-i", "fail"}), 24, 80);
  // The prefilled query is searched at once.
  ASSERT_TRUE(term.WaitForText("search failed")) << term.Screen();
  term.Type(kCtrlU);
  for (const char c : std::string("slow")) term.Type(std::string(1, c));
  // The slow answer is under way; then the query changes.
  ASSERT_TRUE(term.WaitUntil([&] {
    const auto queries = Queries();
    return !queries.empty() && queries.back() == "q=slow&limit=20";
  }));
  term.Type(kCtrlU);
  term.Type("word");
  bool stale_shown = false;
  ASSERT_TRUE(term.WaitUntil([&] {
    stale_shown = stale_shown || term.ScreenContains("Slow Result");
    return term.ScreenContains("Word Docs");
  })) << term.Screen();
  // Keep reading a little: the slow answer must never replace the newer one.
  term.WaitUntil([&] { return term.ScreenContains("Slow Result"); }, std::chrono::seconds(2));
  EXPECT_FALSE(stale_shown || term.ScreenContains("Slow Result")) << term.Screen();
  // Typed quickly, the characters of a word make one search, not one each.
  for (const std::string& query : Queries()) {
    EXPECT_TRUE(query.starts_with("q=fail") || query.starts_with("q=slow") ||
                query.starts_with("q=word") || query.starts_with("q=&"))
        << query;
  }
  term.Type(kEscape);
  EXPECT_EQ(term.Wait(), 0);
}

TEST_F(Picker, CtrlCEndsWith130AndAResizeRedrawsToTheNewWidth) {
  PtyTerminal term(env_.Spec({"skills", "find", "-i"}), 24, 100);
  const termios& before = term.InitialModes();
  ASSERT_TRUE(term.WaitForText("Read and write PDF files quickly")) << term.Screen();

  term.Resize(16, 40);
  ASSERT_TRUE(term.WaitUntil([&] {
    const int row = term.FindRow("PDF Tools");
    return row >= 0 && term.Row(row).ends_with("…");
  })) << term.Screen();
  for (int row = 0; row < 16; ++row) {
    EXPECT_LT(term.Row(row).size(), 80u) << term.Screen();  // nothing wrapped
  }
  // Wide characters take two columns: the cut keeps within the width.
  const std::string word = term.Row(term.FindRow("Word Docs"));
  EXPECT_NE(word.find("文書"), std::string::npos) << term.Screen();

  term.Type(kCtrlC);
  EXPECT_EQ(term.Wait(), 130);
  EXPECT_EQ(term.FindRow("PDF Tools"), -1) << term.Screen();
  EXPECT_TRUE(term.CursorVisible());
  ExpectSameModes(before, term.Modes());
}

TEST_F(Picker, WithoutATerminalOrWithPromptsDisabledItFailsBeforeAnything) {
  const std::string error =
      "Error: interactive mode needs a terminal; search with: lumora skills find <query>\n";
  const auto piped = env_.Run({"skills", "find", "-i"});
  EXPECT_EQ(piped.exit_status, 1);
  EXPECT_EQ(piped.out, "");
  EXPECT_TRUE(piped.err.starts_with(error)) << piped.err;

  env_.vars["LUMORA_PROMPT_DISABLED"] = "1";
  PtyTerminal term(env_.Spec({"skills", "find", "-i", "pdf"}), 24, 80);
  EXPECT_EQ(term.Wait(), 1);
  EXPECT_TRUE(term.Output().starts_with(error.substr(0, error.size() - 1) + "\r\n"))
      << term.Output();
  EXPECT_TRUE(Queries().empty());
}

// The catalogue offers pdf 2.0.0 ("new") while an older copy ("old") is
// installed, so that installing asks whether to overwrite it.
void ServeNewerPdfOverAnOldCopy(FakeServer& server, const stdfs::path& home) {
  server.On("GET", "/skills/pdf",
            Reply{200, R"({"skill":{"slug":"pdf","displayName":"PDF Tools"},)"
                       R"("latestVersion":{"version":"2.0.0"}})"});
  server.On("GET", "/skills/pdf/download",
            Reply{200, BuildZip({{"pdf/SKILL.md", "new", false, 0, false}}), "application/zip"});
  WriteFile(home / ".agents/skills/pdf/SKILL.md", "old");
}

TEST_F(Picker, EnterInstallsThroughTheAddFlowWithItsOverwriteQuestion) {
  ServeNewerPdfOverAnOldCopy(server_, env_.home());

  PtyTerminal term(env_.Spec({"skills", "find", "-i"}), 24, 80);
  ASSERT_TRUE(term.WaitForText("PDF Tools")) << term.Screen();
  term.Type("\r");
  ASSERT_TRUE(term.WaitForText("Skill pdf already exists. Overwrite? [y/N]")) << term.Screen();
  EXPECT_EQ(term.FindRow("Search skills:"), -1) << term.Screen();
  // The question reads a line: the terminal is back in its usual mode.
  EXPECT_NE(term.Modes().c_lflag & ICANON, 0u);
  term.Type("y\r");
  ASSERT_TRUE(term.WaitForText("Installation complete!")) << term.Screen();
  EXPECT_EQ(term.Wait(), 0);
  EXPECT_EQ(ReadFile(env_.home() / ".agents/skills/pdf/SKILL.md"), "new");
}

// A next page that never comes holds nothing up: Enter, Esc and Ctrl-C are
// answered at once, and the request is abandoned rather than waited for.
TEST_F(Picker, KeysAreAnsweredAtOnceWhileAPageHangs) {
  server_.On("GET", "/skills/pdf",
             Reply{200, R"({"skill":{"slug":"pdf","displayName":"PDF Tools"},)"
                        R"("latestVersion":{"version":"2.0.0"}})"});
  server_.On("GET", "/skills/pdf/download",
             Reply{200, BuildZip({{"pdf/SKILL.md", "new", false, 0, false}}), "application/zip"});
  server_.On("GET", "/search", [](const RecordedRequest& request) {
    if (param(request.query, "cursor") == "p2") {
      Reply hanging{200, page({item("pptx", "Slides", "Decks")})};
      hanging.delay_ms = 60'000;
      return hanging;
    }
    return Reply{200, page({item("pdf", "PDF Tools", "Read and write PDF files")}, "p2")};
  });
  const struct {
    const char* key;
    int status;
  } cases[] = {{"\r", 0}, {kEscape, 0}, {kCtrlC, 130}};
  for (const auto& c : cases) {
    server_.ClearRequests();
    PtyTerminal term(env_.Spec({"skills", "find", "-i"}), 24, 80);
    ASSERT_TRUE(term.WaitForText("PDF Tools")) << term.Screen();
    term.Type(kPageDown);
    ASSERT_TRUE(term.WaitUntil([&] {
      for (const auto& query : Queries()) {
        if (param(query, "cursor") == "p2") return true;
      }
      return false;
    })) << term.Screen();
    const auto typed = std::chrono::steady_clock::now();
    term.Type(c.key);
    EXPECT_EQ(term.Wait(std::chrono::seconds(10)), c.status) << term.Screen();
    EXPECT_LT(std::chrono::steady_clock::now() - typed, std::chrono::seconds(5)) << c.status;
  }
  // Enter went on to install the item chosen.
  EXPECT_EQ(ReadFile(env_.home() / ".agents/skills/pdf/SKILL.md"), "new");
}

// The overwrite question of `skills add` and the question of `skills remove`
// typed at on a terminal.
TEST_F(Picker, QuestionsAreAnsweredOnTheTerminal) {
  ServeNewerPdfOverAnOldCopy(server_, env_.home());
  {
    PtyTerminal term(env_.Spec({"skills", "add", "pdf"}), 24, 80);
    ASSERT_TRUE(term.WaitForText("Overwrite? [y/N]")) << term.Screen();
    term.Type("n\r");
    ASSERT_TRUE(term.WaitForText("Installation cancelled.")) << term.Screen();
    EXPECT_EQ(term.Wait(), 0);
    EXPECT_EQ(ReadFile(env_.home() / ".agents/skills/pdf/SKILL.md"), "old");
  }
  {
    PtyTerminal term(env_.Spec({"skills", "remove", "pdf"}), 24, 80);
    ASSERT_TRUE(term.WaitForText("Remove skill pdf and 0 agent link(s)? [y/N]")) << term.Screen();
    term.Type("y\r");
    ASSERT_TRUE(term.WaitForText("Removed skill pdf")) << term.Screen();
    EXPECT_EQ(term.Wait(), 0);
    EXPECT_FALSE(stdfs::exists(env_.home() / ".agents/skills/pdf"));
  }
}

TEST(SetKeyPrompt, AKeyTypedAtTheTerminalIsAskedForAndNotShown) {
  CommandEnv env;
  env.vars["LUMORA_NO_KEYCHAIN"] = "1";
  PtyTerminal term(env.Spec({"auth", "set-key", "-"}), 24, 80);
  const termios& before = term.InitialModes();
  ASSERT_TRUE(term.WaitForText("API key:")) << term.Screen();
  ASSERT_TRUE(term.WaitUntil([&] { return (term.Modes().c_lflag & ECHO) == 0; }));
  term.Type("  sk-typed-secret \r");
  ASSERT_TRUE(term.WaitForText("API key updated.")) << term.Screen();
  EXPECT_EQ(term.Wait(), 0);
  EXPECT_EQ(term.Screen().find("sk-typed"), std::string::npos) << term.Screen();
  EXPECT_EQ(term.Row(0), "API key:");
  EXPECT_EQ(term.Row(1), "API key updated.");
  ExpectSameModes(before, term.Modes());
  EXPECT_NE(ReadFile(env.home() / ".config/lumora/config.yml").find("api_key: sk-typed-secret\n"),
            std::string::npos);
}

class SaveBar : public GenerationCommand {};

TEST_F(SaveBar, DrawsTheDownloadOnOneLineAndClearsIt) {
  StoreAPIKey("K");
  const std::string submit = "/model/v1/generation/seedance_2_0";
  server_.On("GET", "/api/v1/skill/models/spark_dance_v2_0/spec",
             Reply{200, R"({"status":{"code":0,"message":"ok"},"data":{)"
                        R"("model_id":"seedance_2_0","api":{"endpoint":")" +
                            server_.URL() + submit +
                            R"(","method":"POST"},"parameters":[)"
                            R"({"name":"prompt","type":"string","required":true}]}})"});
  server_.On("POST", submit, Reply{200, R"({"id":"t1","status":"queued"})"});
  server_.On("GET", submit + "/task/t1",
             Reply{200, R"({"id":"t1","status":"completed","progress":1,"output":[{"content":[)"
                        R"({"type":"video","url":")" +
                            server_.URL() + R"(/files/clip.mp4"}]}]})"});
  Reply slow{200, std::string(3000, 'v'), "video/mp4"};
  slow.drip_ms = 1;  // about three seconds: the bar is redrawn several times
  server_.On("GET", "/files/clip.mp4", slow);

  const stdfs::path dir = env_.home() / "out";
  PtyTerminal term(env_.Spec({"run", "seedance_2_0", "--param", "prompt=x", "--output", "url",
                              "--save", dir.string()}),
                   24, 100);
  // One line, redrawn in place: bytes so far, the total and the bar.
  ASSERT_TRUE(term.WaitUntil([&] {
    const int row = term.FindRow("/ 2.9 KiB  [");
    return row >= 0 && term.Row(row).find("#") != std::string::npos;
  })) << term.Screen();
  const int bar_row = term.FindRow("/ 2.9 KiB  [");
  EXPECT_EQ(term.Wait(), 0) << term.Screen();
  EXPECT_EQ(term.FindRow("KiB  ["), -1) << "the bar stays:\n" << term.Screen();
  EXPECT_NE(term.FindRow("Saved: " + (dir / "t1-1.mp4").string()), -1) << term.Screen();
  // Every redraw went to the same line: nothing below it was written meanwhile.
  EXPECT_LE(term.FindRow("Saved:"), bar_row + 1) << term.Screen();
  EXPECT_EQ(stdfs::file_size(dir / "t1-1.mp4"), 3000u);
}

// While a task is waited for on a terminal, one status line is redrawn in
// place instead of a Progress line per poll, and cleared at the end.
TEST_F(SaveBar, WaitingShowsOneStatusLineAndClearsIt) {
  StoreAPIKey("K");
  // Running until the test has seen the status line.
  auto done = std::make_shared<std::atomic<bool>>(false);
  server_.On("GET", "/model/v1/generation/task/t1", [done](const RecordedRequest&) {
    if (!done->load()) {
      return Reply{200, R"({"id":"t1","status":"in_progress","progress":0.34})"};
    }
    return Reply{200, R"({"id":"t1","status":"completed","progress":1,"output":[]})"};
  });
  PtyTerminal term(env_.Spec({"task", "wait", "t1"}), 24, 80);
  ASSERT_TRUE(term.WaitUntil([&] {
    const int row = term.FindRow("task t1");
    return row >= 0 && term.Row(row).find("34%") != std::string::npos;
  })) << term.Screen();
  const int status_row = term.FindRow("task t1");
  done->store(true);
  EXPECT_EQ(term.Wait(std::chrono::seconds(60)), 0) << term.Screen();
  EXPECT_NE(term.FindRow("Status: completed"), -1) << term.Screen();
  EXPECT_EQ(term.FindRow("34%"), -1) << "the status line stays:\n" << term.Screen();
  EXPECT_EQ(term.FindRow("Progress:"), -1) << term.Screen();
  EXPECT_LE(term.FindRow("Status: completed"), status_row + 1) << term.Screen();
}

}  // namespace
}  // namespace lumora::testing
