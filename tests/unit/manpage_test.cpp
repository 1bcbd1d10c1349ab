// Manual pages written from the command tree: the same texts as --help, made
// safe for roff.

#include <gtest/gtest.h>

#include <string>

#include "cli/command.hpp"
#include "cli/manpage.hpp"

namespace lumora::cli {
namespace {

struct Tree {
  Tree() {
    root.PersistentFlags().Bool(&dry_run, "dry-run", false, "Print only");
    Command& group = root.AddCommand("task", "Manage tasks");
    Command& status = group.AddCommand("status <task_id>", "Get a task");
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
  for (Command* command : ManPageCommands(tree.root)) names.push_back(ManPageName(*command));
  EXPECT_EQ(names, (std::vector<std::string>{"prog", "prog-task", "prog-task-status"}));
}

TEST(ManPage, CarriesTheHelpTextsEscapedForRoff) {
  Tree tree;
  Command* status = tree.root.FindChild("task")->FindChild("status");
  const std::string page =
      ManPage(*status, {"prog v1", {{"PROG_URL", "where-to"}}, {{"~/.prog", "state"}}});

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
      {"synthesised example",
       ".SH EXAMPLES\n.nf\n  prog task status <task_id>\n  prog task status \\-\\-help\n.fi\n"},
      {"environment", ".SH ENVIRONMENT\n.TP\n\\fBPROG_URL\\fR\nwhere\\-to\n"},
      {"files", ".SH FILES\n.TP\n\\fB~/.prog\\fR\nstate\n"},
      {"see also", ".SH \"SEE ALSO\"\n\\fBprog\\-task\\fR(1)\n"},
  };
  for (const auto& e : expected) {
    EXPECT_NE(page.find(e.text), std::string::npos) << e.what << "\n" << page;
  }
  // No line may begin with a control character other than the page's own requests.
  for (std::size_t at = 0; (at = page.find("\n.nr", at)) != std::string::npos; ++at) {
    ADD_FAILURE() << "unescaped request at " << at;
  }
}

TEST(ManPage, GroupPageListsItsCommands) {
  Tree tree;
  const std::string page = ManPage(*tree.root.FindChild("task"), {"prog v1", {}, {}});
  EXPECT_NE(page.find("\\fBprog task\\fR [command]\n"), std::string::npos) << page;
  EXPECT_NE(page.find("Commands:\n.TP\n\\fBstatus\\fR\nGet a task\n"), std::string::npos) << page;
  EXPECT_EQ(page.find("[flags]"), std::string::npos) << page;
}

}  // namespace
}  // namespace lumora::cli
