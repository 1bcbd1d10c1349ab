// Manual pages written from the command tree: the same texts as --help, made
// safe for roff.

#include <gtest/gtest.h>

#include <string>

#include "cli/command.hpp"
#include "cli/manpage.hpp"

namespace lumora::cli {
namespace {

// A small command tree: a root with a persistent dry-run flag; a task group holding a runnable
// status command with long help and an -o flag; a topic with text but no handler; and a hidden
// runnable command.
struct Tree {
  Tree() {
    root.PersistentFlags().Bool(&dry_run, "dry-run", false, "Print only");
    Command& group = root.AddCommand("task", "Manage tasks");
    Command& status = group.AddCommand("status <task_id>", "Get a task");
    // The long text holds the roff hazards under test: a line starting with a dot, a backslash,
    // and an indented block after a blank line.
    status
        .SetLong("Looks a task up.\n.nr injected 1\nPaths like C:\\tmp stay.\n\nLayout:\n  0   ok")
        .SetHandler([](Command&, const std::vector<std::string>&) -> Status { return {}; });
    status.Flags().StringP(&output, "output", 'o', "text", "Output format");
    root.AddCommand("topic", "A help topic").SetLong("Only text.");
    root.AddCommand("secret", "Hidden")
        .SetHidden(true)
        .SetHandler([](Command&, const std::vector<std::string>&) -> Status { return {}; });
  }
  Command root{"prog", "A program"};
  bool dry_run = false;
  std::string output;
};

TEST(ManPage, PagesForTheRootAndEveryAvailableCommandOnly) {
  Tree tree;
  std::vector<std::string> names;
  // Only the root, the group and the runnable status command get pages. The handler-less topic and
  // the hidden command are left out.
  for (Command* command : ManPageCommands(tree.root)) names.push_back(ManPageName(*command));
  EXPECT_EQ(names, (std::vector<std::string>{"prog", "prog-task", "prog-task-status"}));
}

TEST(ManPage, CarriesTheHelpTextsEscapedForRoff) {
  Tree tree;
  Command* status = tree.root.FindChild("task")->FindChild("status");
  // Plain-text hyphens come out as \- and a backslash as \e, as the expectations below show. The
  // environment and files rows have empty command lists and still appear on this page.
  const std::string page =
      ManPage(*status, {.source = "prog v1",
                        .environment = {{.name = "PROG_URL", .meaning = "where-to", .commands = {}}},
                        .files = {{.name = "~/.prog", .meaning = "state", .commands = {}}},
                        .exit_statuses = {},
                        .examples = {}});

  // Each entry is searched for as a substring of the page, with its label printed on failure.
  const struct {
    const char* what;
    const char* text;
  } expected[] = {
      {"title", ".TH \"PROG\\-TASK\\-STATUS\" 1 \"\" \"prog v1\" \"User Commands\"\n"},
      {"name line", ".SH NAME\nprog\\-task\\-status \\- Get a task\n"},
      {"synopsis", "\\fBprog task status <task_id>\\fR [flags]\n"},
      {"a line starting with a dot is not a request", "\\&.nr injected 1\n"},
      {"backslash", "Paths like C:\\etmp stay.\n"},
      {"indented paragraph kept as laid out", ".PP\n.nf\nLayout:\n  0   ok\n.fi\n"},
      {"own flag with default",
       "\\fB\\-o\\fR, \\fB\\-\\-output\\fR \\fIstring\\fR\nOutput format (default \"text\")\n"},
      {"inherited flag", ".SS \"Global options\"\n.TP\n\\fB\\-\\-dry\\-run\\fR\nPrint only\n"},
      {"environment", ".SH ENVIRONMENT\n.TP\n\\fBPROG_URL\\fR\nwhere\\-to\n"},
      {"files", ".SH FILES\n.TP\n\\fB~/.prog\\fR\nstate\n"},
      {"see also", ".SH \"SEE ALSO\"\n\\fBprog\\fR(1),\n\\fBprog\\-task\\fR(1)\n"},
  };
  for (const auto& e : expected) {
    EXPECT_NE(page.find(e.text), std::string::npos) << e.what << "\n" << page;
  }
  // Without examples of its own the page has no EXAMPLES section (no made-up lines).
  EXPECT_EQ(page.find(".SH EXAMPLES"), std::string::npos) << page;
  // No line may begin with a control character other than the page's own requests.
  for (std::size_t at = 0; (at = page.find("\n.nr", at)) != std::string::npos; ++at) {
    ADD_FAILURE() << "unescaped request at " << at;
  }
}

TEST(ManPage, GroupPageListsItsCommands) {
  Tree tree;
  const std::string page = ManPage(*tree.root.FindChild("task"), {.source = "prog v1",
                                                                   .environment = {},
                                                                   .files = {},
                                                                   .exit_statuses = {},
                                                                   .examples = {}});
  // A group page shows [command] in its synopsis, lists its child with its short text under
  // Commands, and has no [flags] marker.
  EXPECT_NE(page.find("\\fBprog task\\fR [command]\n"), std::string::npos) << page;
  EXPECT_NE(page.find("Commands:\n.TP\n\\fBstatus\\fR\nGet a task\n"), std::string::npos) << page;
  EXPECT_EQ(page.find("[flags]"), std::string::npos) << page;
}

TEST(ManPage, EachPageListsTheRowsOfItsOwnCommandsAndTheRootListsAll) {
  Tree tree;
  Command& other = tree.root.AddCommand("other", "Another command");
  other.SetHandler([](Command&, const std::vector<std::string>&) -> Status { return {}; });
  std::vector<std::string> list;
  other.Flags().StringArray(&list, "tag", {}, "Tags");
  // Each environment, file and example row names the commands it belongs to, and an empty list
  // means every page. A row for task covers the group and everything below it, which is why
  // GROUP_VAR shows on the status page. The root page lists every row, and the exit statuses
  // appear on the root page but not on the status page.
  const ManPageCommon common{"prog v1",
                             {{"TASK_URL", "tasks", {"task status"}},
                              {"GROUP_VAR", "the whole group", {"task"}},
                              {"OTHER_VAR", "other only", {"other"}},
                              {"ALL_VAR", "everyone", {}}},
                             {{"~/.tasks", "task state", {"task"}}},
                             {{"0", "success"}, {"130", "interrupted"}},
                             {{"other", "  prog other --tag a"}}};

  const std::string status = ManPage(*tree.root.FindChild("task")->FindChild("status"), common);
  const std::string group = ManPage(*tree.root.FindChild("task"), common);
  const std::string mine = ManPage(other, common);
  const std::string root = ManPage(tree.root, common);
  // Each row states whether its text must appear on the page or must be absent.
  const struct {
    const std::string* page;
    const char* what;
    bool listed;
  } cases[] = {
      {&status, "TASK_URL", true},
      {&status, "GROUP_VAR", true},
      {&status, "ALL_VAR", true},
      {&status, "OTHER_VAR", false},
      {&status, "~/.tasks", true},
      {&group, "TASK_URL", true},
      {&group, "OTHER_VAR", false},
      {&mine, "OTHER_VAR", true},
      {&mine, "TASK_URL", false},
      {&mine, "GROUP_VAR", false},
      {&mine, ".SH FILES", false},
      {&root, "TASK_URL", true},
      {&root, "OTHER_VAR", true},
      {&root, "~/.tasks", true},
      {&status, "EXIT STATUS", false},
      {&root, ".SH \"EXIT STATUS\"\n.TP\n\\fB0\\fR\nsuccess\n.TP\n\\fB130\\fR\ninterrupted\n",
       true},
      {&root, ".SH \"HELP TOPICS\"\n.TP\n\\fBprog help topic\\fR\nA help topic\n", true},
      {&status, "HELP TOPICS", false},
      {&mine, ".SH EXAMPLES\n.nf\n  prog other \\-\\-tag a\n.fi\n", true},
      {&mine, "\\fB\\-\\-tag\\fR \\fIlist\\fR\n", true},
      {&mine, "stringArray", false},
      // The root, the siblings and the children; never the page itself.
      {&mine, ".SH \"SEE ALSO\"\n\\fBprog\\fR(1),\n\\fBprog\\-task\\fR(1)\n", true},
      {&group,
       ".SH \"SEE ALSO\"\n\\fBprog\\fR(1),\n\\fBprog\\-other\\fR(1),\n"
       "\\fBprog\\-task\\-status\\fR(1)\n",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.page->find(c.what) != std::string::npos, c.listed) << c.what << "\n" << *c.page;
  }
}

}  // namespace
}  // namespace lumora::cli
