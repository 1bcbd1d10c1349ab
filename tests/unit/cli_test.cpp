// The generic command tree of src/cli: flag parsing, help and usage
// rendering, dispatch, suggestions and completion candidates.

#include <gtest/gtest.h>

#include <sstream>

#include "cli/command.hpp"

namespace lumora::cli {
namespace {

// The bound variables of the parser tests.
struct Vars {
  // Each field is bound to one flag by makeFlags and checked after every parse.
  bool all = false;
  bool brief = false;
  bool color = false;
  std::string output;
  std::int64_t count = 0;
  std::vector<std::string> params;
};

// Registers one flag of each kind, each with a long name and a one-letter shorthand. The defaults
// given here ("text", 7, {"default"}) must match defaults() below, since every expected Vars
// starts from it.
FlagSet makeFlags(Vars& v) {
  FlagSet flags;
  flags.BoolP(&v.all, "all", 'a', false, "all");
  flags.BoolP(&v.brief, "brief", 'b', false, "brief");
  flags.BoolP(&v.color, "color", 'c', false, "color");
  flags.StringP(&v.output, "output", 'o', "text", "output");
  flags.IntP(&v.count, "count", 'n', 7, "count");
  flags.StringArrayP(&v.params, "param", 'p', {"default"}, "param");
  return flags;
}

// One successful parse: the arguments, the positionals ParseFlags should return, and the variable
// values it should leave behind.
struct ParseCase {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> positionals;
  Vars want;
};

// gtest calls this overload to print a parameter in failure messages, so a failure shows only the
// case name.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseFlagsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseFlagsTest, FillsVariables) {
  const ParseCase& c = GetParam();
  Vars v;
  FlagSet flags = makeFlags(v);
  // ParseFlags fills the bound variables as it goes and returns either the non-flag words in their
  // order or an error.
  auto positionals = ParseFlags(c.args, FlagScope{&flags});
  ASSERT_TRUE(positionals.has_value()) << positionals.error().text();
  EXPECT_EQ(*positionals, c.positionals);
  EXPECT_EQ(v.all, c.want.all);
  EXPECT_EQ(v.brief, c.want.brief);
  EXPECT_EQ(v.color, c.want.color);
  EXPECT_EQ(v.output, c.want.output);
  EXPECT_EQ(v.count, c.want.count);
  EXPECT_EQ(v.params, c.want.params);
}

// The state of Vars right after makeFlags registers the flags, before any argument is parsed.
Vars defaults() { return Vars{false, false, false, "text", 7, {"default"}}; }

// Copies the defaults and lets the callable change only the fields a case expects to differ. The
// auto parameter makes this a function template that accepts any lambda.
Vars with(auto&& change) {
  Vars v = defaults();
  change(v);
  return v;
}

// The name generator uses each case name as the test name, so names must be unique and made only
// of letters, digits and underscores. --count=0x1f reads as hex 31 and --count=010 as octal 8, so
// integer text takes C-style base prefixes. After a flag that needs a value, the next word is
// taken even when it starts with a dash, as in -n -5 and --output -x.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseFlagsTest,
    ::testing::Values(
        ParseCase{"Nothing", {}, {}, defaults()},
        ParseCase{"LongEquals", {"--output=json"}, {}, with([](Vars& v) { v.output = "json"; })},
        ParseCase{"LongEqualsEmpty", {"--output="}, {}, with([](Vars& v) { v.output = ""; })},
        ParseCase{"LongEqualsKeepsLaterEquals", {"--output=a=b"}, {}, with([](Vars& v) {
                    v.output = "a=b";
                  })},
        ParseCase{"LongSpace", {"--output", "url"}, {}, with([](Vars& v) { v.output = "url"; })},
        ParseCase{"LongSpaceTakesDashValue", {"--output", "-x"}, {}, with([](Vars& v) {
                    v.output = "-x";
                  })},
        ParseCase{"ShortSpace", {"-o", "url"}, {}, with([](Vars& v) { v.output = "url"; })},
        ParseCase{"ShortAttached", {"-ourl"}, {}, with([](Vars& v) { v.output = "url"; })},
        ParseCase{"ShortEquals", {"-o=url"}, {}, with([](Vars& v) { v.output = "url"; })},
        ParseCase{
            "BoolCluster", {"-abc"}, {}, with([](Vars& v) { v.all = v.brief = v.color = true; })},
        ParseCase{"ClusterEndingInValueFlag", {"-abo", "x"}, {}, with([](Vars& v) {
                    // In -abo, a and b are booleans and o, the last letter, takes the following
                    // word x as its value.
                    v.all = v.brief = true;
                    v.output = "x";
                  })},
        ParseCase{"ClusterWithAttachedValue", {"-aojson"}, {}, with([](Vars& v) {
                    // In -aojson, the value flag o takes the rest of the word, json, as its value.
                    v.all = true;
                    v.output = "json";
                  })},
        ParseCase{"BoolExplicitFalse", {"--all=false", "-b=0"}, {}, defaults()},
        ParseCase{"BoolExplicitTrue", {"--all=True", "-b=t"}, {}, with([](Vars& v) {
                    v.all = v.brief = true;
                  })},
        ParseCase{"IntDecimal", {"--count", "42"}, {}, with([](Vars& v) { v.count = 42; })},
        ParseCase{"IntNegative", {"-n", "-5"}, {}, with([](Vars& v) { v.count = -5; })},
        ParseCase{"IntHex", {"--count=0x1f"}, {}, with([](Vars& v) { v.count = 31; })},
        ParseCase{"IntOctal", {"--count=010"}, {}, with([](Vars& v) { v.count = 8; })},
        ParseCase{"IntZero", {"--count=0"}, {}, with([](Vars& v) { v.count = 0; })},
        ParseCase{"Interspersed",
                  {"a", "--output", "x", "b", "-a", "c"},
                  {"a", "b", "c"},
                  with([](Vars& v) {
                    // Flags may sit between positionals, which keep their order a, b, c.
                    v.output = "x";
                    v.all = true;
                  })},
        ParseCase{"DoubleDashEndsFlags",
                  {"a", "--", "--output", "x", "-a", "--"},
                  {"a", "--output", "x", "-a", "--"},
                  defaults()},
        ParseCase{"SingleDashAndEmptyArePositional", {"-", ""}, {"-", ""}, defaults()},
        ParseCase{"ArrayReplacesDefaultThenAppends",
                  {"--param", "a=1", "-p", "b=2"},
                  {},
                  with([](Vars& v) {
                    // The first --param replaces the default list and each later one appends, so
                    // {"default"} is dropped rather than kept in front.
                    v.params = {"a=1", "b=2"};
                  })},
        ParseCase{"ArrayNotSplitAtCommas",
                  {"--param", "prompt=a, b, c", "--param=content=[{\"a\":1},{\"b\":2}]"},
                  {},
                  with([](Vars& v) {
                    // Values are stored whole; commas and brackets inside them never split an
                    // entry.
                    v.params = {"prompt=a, b, c", "content=[{\"a\":1},{\"b\":2}]"};
                  })},
        ParseCase{"ArrayKeepsDuplicates", {"-p", "k=1", "-p", "k=1"}, {}, with([](Vars& v) {
                    v.params = {"k=1", "k=1"};
                  })},
        ParseCase{"LastStringWins", {"-o", "a", "--output", "b"}, {}, with([](Vars& v) {
                    v.output = "b";
                  })}),
    [](const auto& info) { return info.param.name; });

struct ParseErrorCase {
  std::string name;
  std::vector<std::string> args;
  std::string message;
};

void PrintTo(const ParseErrorCase& c, std::ostream* os) { *os << c.name; }

class ParseFlagsErrorTest : public ::testing::TestWithParam<ParseErrorCase> {};

// The whole message is compared, so its exact wording is part of what these cases check.
TEST_P(ParseFlagsErrorTest, Fails) {
  const ParseErrorCase& c = GetParam();
  Vars v;
  FlagSet flags = makeFlags(v);
  auto positionals = ParseFlags(c.args, FlagScope{&flags});
  ASSERT_FALSE(positionals.has_value());
  EXPECT_EQ(positionals.error().text(), c.message);
}

// In -abzc, the unknown letter z is reported with the rest of the cluster from that letter on,
// -zc. In -ao, o lacks its argument and the message names only -o. An empty or fractional integer
// is invalid syntax, while 99999999999999999999 is well formed but out of range for the 64-bit
// count.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParseFlagsErrorTest,
    ::testing::Values(
        ParseErrorCase{"UnknownLong", {"--foo"}, "unknown flag: --foo"},
        ParseErrorCase{"UnknownLongWithValue", {"--foo=1"}, "unknown flag: --foo"},
        ParseErrorCase{"UnknownShort", {"-x"}, "unknown shorthand flag: 'x' in -x"},
        ParseErrorCase{"UnknownInCluster", {"-abzc"}, "unknown shorthand flag: 'z' in -zc"},
        ParseErrorCase{"LongNeedsArgument", {"--output"}, "flag needs an argument: --output"},
        ParseErrorCase{"ShortNeedsArgument", {"-o"}, "flag needs an argument: 'o' in -o"},
        ParseErrorCase{"ClusterNeedsArgument", {"-ao"}, "flag needs an argument: 'o' in -o"},
        ParseErrorCase{"BadInt",
                       {"--count", "abc"},
                       "invalid argument \"abc\" for \"-n, --count\" flag: invalid syntax"},
        ParseErrorCase{"BadIntFloat",
                       {"--count=1.5"},
                       "invalid argument \"1.5\" for \"-n, --count\" flag: invalid syntax"},
        ParseErrorCase{"EmptyInt",
                       {"--count="},
                       "invalid argument \"\" for \"-n, --count\" flag: invalid syntax"},
        ParseErrorCase{"IntOutOfRange",
                       {"-n", "99999999999999999999"},
                       "invalid argument \"99999999999999999999\" for \"-n, --count\" flag: "
                       "value out of range"},
        ParseErrorCase{"BadBool",
                       {"--all=maybe"},
                       "invalid argument \"maybe\" for \"-a, --all\" flag: invalid syntax"},
        ParseErrorCase{"TripleDash", {"---x"}, "bad flag syntax: ---x"},
        ParseErrorCase{"DashDashEquals", {"--=x"}, "bad flag syntax: --=x"}),
    [](const auto& info) { return info.param.name; });

// A small tree: app (persistent --verbose) with a group and a leaf.
struct Tree {
  // Builds app with a persistent --verbose and a group whose zeta and alpha are added out of name
  // order. It adds a leaf do with one flag of each kind and a mix of empty, zero and set defaults,
  // and maybe, which takes at most one argument. It also adds fail, whose handler returns an error
  // with a hint, and a hidden secret. Each handler except fail's is record.
  Tree() {
    root.SetLong("App does things.\n");
    root.SetVersion("v1.2.3");
    root.PersistentFlags().Bool(&verbose, "verbose", false, "Talk more");
    Command& group = root.AddCommand("group", "A group of things");
    group.AddCommand("zeta", "Last thing").SetHandler(record);
    // Text after the first word of the use string, such as <x>, shows only in usage lines; the
    // command is matched and named by its first word alone.
    group.AddCommand("alpha <x>", "First thing").SetArgs(ExactArgs(1)).SetHandler(record);
    Command& leaf = root.AddCommand("do <target>", "Do a thing");
    leaf.SetExample("  app do x\n  app do y --mode fast");
    leaf.SetArgs(ExactArgs(1));
    leaf.SetHandler(record);
    leaf.Flags().String(&mode, "mode", "slow", "Mode to use");
    leaf.Flags().String(&label, "label", "", "A label");
    leaf.Flags().Int(&wait, "wait", 600, "Seconds to wait");
    leaf.Flags().Int(&retries, "retries", 0, "Retries");
    leaf.Flags().StringArrayP(&items, "item", 'i', {}, "An item (repeatable)");
    leaf.Flags().StringArray(&tags, "tag", {"a", "b"}, "Tags");
    leaf.Flags().BoolP(&force, "force", 'f', true, "Force it");
    root.AddCommand("maybe [x]", "At most one").SetArgs(MaximumNArgs(1)).SetHandler(record);
    root.AddCommand("fail", "Fails with a hint")
        .SetHandler([](Command&, const std::vector<std::string>&) -> Status {
          return Fail(Error::CLI("API key not set", "Run: lumora auth login"));
        });
    root.AddCommand("secret", "Hidden").SetHidden(true).SetHandler(record);
    // Sends help, usage and errors into the member streams so tests can compare the exact text.
    root.SetOutput(out, err);
  }

  // Returns the exit code. In these tests it is 0 for success and for help output, and 1 for every
  // error shown.
  int Run(std::vector<std::string> args) { return root.Execute(args); }

  Command root{"app", "App"};
  bool verbose = false;
  std::string mode, label;
  std::int64_t wait = 0, retries = 0;
  std::vector<std::string> items, tags;
  bool force = false;
  std::ostringstream out, err;
  std::vector<std::string> args_seen;
  std::string command_seen;
  // The shared handler copies the full command path and the positionals it received, so tests can
  // see where dispatch landed. It is a member initialized before the constructor body runs, so it
  // is ready when the body passes it to SetHandler. It captures this, so a Tree must stay where it
  // was built.
  Handler record = [this](Command& command, const std::vector<std::string>& args) -> Status {
    command_seen = command.CommandPath();
    args_seen = args;
    return {};
  };
};

// Flags are sorted by long name, with -h, --help added automatically. Each line pads to the widest
// name-and-type column, here "  -i, --item stringArray", plus three spaces. Defaults show only
// when not empty or zero: --label "", --retries 0 and --item {} show none, while --force true and
// --tag [a,b] do. The root's persistent --verbose appears under Global Flags with its own
// alignment.
const std::string kDoUsage =
    "Usage:\n"
    "  app do <target> [flags]\n"
    "\n"
    "Examples:\n"
    "  app do x\n"
    "  app do y --mode fast\n"
    "\n"
    "Flags:\n"
    "  -f, --force              Force it (default true)\n"
    "  -h, --help               help for do\n"
    "  -i, --item stringArray   An item (repeatable)\n"
    "      --label string       A label\n"
    "      --mode string        Mode to use (default \"slow\")\n"
    "      --retries int        Retries\n"
    "      --tag stringArray    Tags (default [a,b])\n"
    "      --wait int           Seconds to wait (default 600)\n"
    "\n"
    "Global Flags:\n"
    "      --verbose   Talk more\n";

// With no Long text, help starts with the Short text, then a blank line, then the usage.
TEST(CliRender, LeafHelpAlignsFlagsAndShowsDefaults) {
  Tree tree;
  // --help on a leaf writes to out and exits 0 without running the handler's checks; err stays
  // empty.
  ASSERT_EQ(tree.Run({"do", "--help"}), 0);
  EXPECT_EQ(tree.out.str(), "Do a thing\n\n" + kDoUsage);
  EXPECT_EQ(tree.err.str(), "");
}

// Running the root with no words prints its help and exits 0. Children are sorted by name, the
// automatically added completion and help commands are included, and the hidden secret is not.
// SetVersion adds -v, --version to the root's own flags. --verbose is defined on the root, so it
// sits under Flags here rather than Global Flags.
TEST(CliRender, RootHelpListsVisibleChildrenSorted) {
  Tree tree;
  ASSERT_EQ(tree.Run({}), 0);
  EXPECT_EQ(tree.out.str(),
            "App does things.\n"
            "\n"
            "Usage:\n"
            "  app [command]\n"
            "\n"
            "Available Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  do          Do a thing\n"
            "  fail        Fails with a hint\n"
            "  group       A group of things\n"
            "  help        Help about any command\n"
            "  maybe       At most one\n"
            "\n"
            "Flags:\n"
            "  -h, --help      help for app\n"
            "      --verbose   Talk more\n"
            "  -v, --version   version for app\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");
}

// A group with no handler treats stray words as a request for its help and still exits 0.
TEST(CliRender, GroupHelpUsesShortWhenLongIsEmpty) {
  Tree tree;
  ASSERT_EQ(tree.Run({"group", "stray", "words"}), 0);
  EXPECT_EQ(tree.out.str(),
            "A group of things\n"
            "\n"
            "Usage:\n"
            "  app group [command]\n"
            "\n"
            "Available Commands:\n"
            "  alpha       First thing\n"
            "  zeta        Last thing\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for group\n"
            "\n"
            "Global Flags:\n"
            "      --verbose   Talk more\n"
            "\n"
            "Use \"app group [command] --help\" for more information about a command.\n");
}

// Names pad to the longest child name plus one space, so the sixteen-letter name gets one space
// and b pads to the same column. In the other help texts, the ten-letter completion still gets two
// spaces, so the column never narrows below eleven characters.
TEST(CliRender, LongChildNamesWidenThePadding) {
  Command root("app", "App");
  root.AddCommand("a-very-long-name", "Long")
      .SetHandler([](Command&, const std::vector<std::string>&) -> Status { return {}; });
  root.AddCommand("b", "Short").SetHandler([](Command&, const std::vector<std::string>&) -> Status {
    return {};
  });
  std::ostringstream out, err;
  root.SetOutput(out, err);
  ASSERT_EQ(root.Execute({}), 0);
  EXPECT_NE(out.str().find("\n  a-very-long-name Long\n  b                Short\n"),
            std::string::npos)
      << out.str();
}

// Flags before and after the positional, and the persistent --verbose at the end, all parse in one
// pass. Flags not given keep their defaults, and --tag keeps its {"a","b"} list because no --tag
// replaced it.
TEST(CliDispatch, HandlerGetsRepeatedValuesUnchanged) {
  Tree tree;
  ASSERT_EQ(tree.Run({"do", "--item", "prompt=a,b", "x", "-i", "content=[1,2,3]", "--verbose"}), 0)
      << tree.err.str();
  EXPECT_EQ(tree.command_seen, "app do");
  // Only x is positional; each --item and -i value was consumed by its flag.
  EXPECT_EQ(tree.args_seen, std::vector<std::string>{"x"});
  EXPECT_EQ(tree.items, (std::vector<std::string>{"prompt=a,b", "content=[1,2,3]"}));
  EXPECT_EQ(tree.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(tree.verbose);
  EXPECT_EQ(tree.mode, "slow");
  EXPECT_EQ(tree.wait, 600);
}

// A persistent flag may come before the command words, and words after the leaf are passed to it
// as positionals.
TEST(CliDispatch, PersistentFlagBeforeCommandWords) {
  Tree tree;
  ASSERT_EQ(tree.Run({"--verbose", "group", "zeta", "extra"}), 0) << tree.err.str();
  EXPECT_EQ(tree.command_seen, "app group zeta");
  EXPECT_EQ(tree.args_seen, std::vector<std::string>{"extra"});
  EXPECT_TRUE(tree.verbose);
}

// "group" is consumed as the value of --mode, so the word lookup must skip flag values before
// matching subcommand names.
TEST(CliDispatch, FlagValueIsNotTakenForACommand) {
  Tree tree;
  ASSERT_EQ(tree.Run({"do", "--mode", "group", "x"}), 0) << tree.err.str();
  EXPECT_EQ(tree.command_seen, "app do");
  EXPECT_EQ(tree.mode, "group");
  EXPECT_EQ(tree.args_seen, std::vector<std::string>{"x"});
}

// A handler error goes to err as an "Error:" line and an indented "Hint:" line, followed by the
// command's usage. The exit code is 1 and nothing is written to out.
TEST(CliDispatch, HandlerErrorWithHintIsPresentedWithUsage) {
  Tree tree;
  EXPECT_EQ(tree.Run({"fail"}), 1);
  EXPECT_EQ(tree.out.str(), "");
  EXPECT_EQ(tree.err.str(),
            "Error: API key not set\n"
            "  Hint: Run: lumora auth login\n"
            "Usage:\n"
            "  app fail [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for fail\n"
            "\n"
            "Global Flags:\n"
            "      --verbose   Talk more\n"
            "\n");
}

// ExactArgs(1) refuses zero arguments, and MaximumNArgs(1) refuses two but allows none. Each
// refusal exits 1 and prints the usage after the error line.
TEST(CliDispatch, ArgumentCounts) {
  {
    Tree tree;
    EXPECT_EQ(tree.Run({"do"}), 1);
    EXPECT_EQ(tree.err.str().substr(0, tree.err.str().find('\n')),
              "Error: accepts 1 arg(s), received 0");
  }
  {
    Tree tree;
    EXPECT_EQ(tree.Run({"maybe", "a", "b"}), 1);
    EXPECT_TRUE(
        tree.err.str().starts_with("Error: accepts at most 1 arg(s), received 2\n"
                                   "Usage:\n  app maybe [x] [flags]\n"));
    EXPECT_TRUE(tree.err.str().ends_with("Talk more\n\n"));
  }
  {
    Tree tree;
    EXPECT_EQ(tree.Run({"maybe"}), 0);
    EXPECT_EQ(tree.command_seen, "app maybe");
  }
}

// The version flag exists only on the root; on a child, -v is an unknown shorthand and the run
// fails.
TEST(CliDispatch, VersionOnlyOnRoot) {
  Tree tree;
  EXPECT_EQ(tree.Run({"-v"}), 0);
  EXPECT_EQ(tree.out.str(), "app version v1.2.3\n");
  Tree other;
  EXPECT_EQ(other.Run({"maybe", "-v"}), 1);
  EXPECT_TRUE(other.err.str().starts_with("Error: unknown shorthand flag: 'v' in -v\n"));
}

// An unknown first word gets no usage text. It gets close names and a pointer to --help instead;
// "grop" is one edit away from group.
TEST(CliDispatch, UnknownCommand) {
  Tree tree;
  EXPECT_EQ(tree.Run({"grop"}), 1);
  EXPECT_EQ(tree.out.str(), "");
  EXPECT_EQ(tree.err.str(),
            "Error: unknown command \"grop\" for \"app\"\n"
            "\n"
            "Did you mean this?\n"
            "\tgroup\n"
            "\n"
            "Run 'app --help' for usage.\n");
}

// help with an unknown topic still exits 0. The notice goes to out and the root usage to err.
TEST(CliDispatch, HelpWithUnknownTopic) {
  Tree tree;
  EXPECT_EQ(tree.Run({"help", "nope"}), 0);
  EXPECT_EQ(tree.out.str(), "Unknown help topic [`nope`]\n");
  EXPECT_TRUE(tree.err.str().starts_with("Usage:\n  app [command]\n"));
}

// secret runs when named, but the root's help leaves it out.
TEST(CliDispatch, HiddenCommandRunsButIsNotListed) {
  Tree tree;
  EXPECT_EQ(tree.Run({"secret"}), 0);
  EXPECT_EQ(tree.command_seen, "app secret");
  Tree other;
  other.Run({"--help"});
  EXPECT_EQ(other.out.str().find("secret"), std::string::npos);
}

// A command added with a declaration is filled in only when a run reaches
// it; until then help, suggestions and completion list it from its name
// and summary alone, as a command rather than a help topic.
TEST(CliDispatch, DeclaredCommandsAreFilledInOnlyWhenReached) {
  Command root{"app", "App"};
  std::ostringstream out, err;
  root.SetOutput(out, err);
  std::vector<std::string> declared;
  std::string mode;
  // The third argument is called with the new command only when a run reaches it. Its handler,
  // argument rule and --mode flag exist only after that.
  root.AddCommand("run <x>", "Run a thing", [&](Command& run) {
    declared.push_back("run");
    run.SetArgs(ExactArgs(1))
        .SetHandler([&](Command&, const std::vector<std::string>& args) -> Status {
          out << "ran " << args.at(0) << " " << mode << "\n";
          return {};
        });
    run.Flags().String(&mode, "mode", "slow", "Mode to use");
  });
  root.AddCommand("group", "A group", [&](Command& group) {
    declared.push_back("group");
    group.AddCommand("inner", "Inner thing").SetHandler([](Command&, const auto&) -> Status {
      return {};
    });
  });
  // SetHidden applies to the declared command before its callback has run, since help already
  // leaves ghost out.
  root.AddCommand("ghost", "Hidden",
                  [&](Command& ghost) {
                    declared.push_back("ghost");
                    ghost.SetHandler([](Command&, const auto&) -> Status { return {}; });
                  })
      .SetHidden(true);
  // With no handler and no children, topic is listed under help topics, not commands.
  root.AddCommand("topic", "A help topic").SetLong("Text only.");

  ASSERT_EQ(root.Execute({"--help"}), 0);
  EXPECT_NE(
      out.str().find("Available Commands:\n"
                     "  completion  Generate the autocompletion script for the specified shell\n"
                     "  group       A group\n"
                     "  help        Help about any command\n"
                     "  run         Run a thing\n"
                     "\n"),
      std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("Additional help topics:\n  topic       A help topic\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(SuggestionsFor(root, "rn"), std::vector<std::string>{"run"});
  EXPECT_EQ(CompletionOutput(root, {"g"}), "group\tA group\n:4\n");
  // Rendering help, suggesting and completing ran no declaration.
  EXPECT_TRUE(declared.empty());

  // Clears the stream so the next check sees only this run's output.
  out.str("");
  ASSERT_EQ(root.Execute({"run", "--mode", "fast", "it"}), 0);
  EXPECT_EQ(out.str(), "ran it fast\n");
  EXPECT_EQ(declared, std::vector<std::string>{"run"});

  // Completing below group reaches it and so runs its declaration; that is why group joins
  // declared here.
  EXPECT_EQ(CompletionOutput(root, {"group", ""}), "inner\tInner thing\n:4\n");
  ASSERT_EQ(root.Execute({"ghost"}), 0);
  EXPECT_EQ(declared, (std::vector<std::string>{"run", "group", "ghost"}));
  EXPECT_EQ(err.str(), "");
}

// The third argument makes the comparison ignore case. kitten to sitting takes three edits, and an
// empty string to abc takes one per letter.
TEST(CliSuggest, EditDistanceAndPrefix) {
  EXPECT_EQ(EditDistance("kitten", "sitting", false), 3u);
  EXPECT_EQ(EditDistance("", "abc", false), 3u);
  EXPECT_EQ(EditDistance("ABC", "abc", true), 0u);
  EXPECT_EQ(EditDistance("ABC", "abc", false), 3u);

  Tree tree;
  // Help and completion are added when a run happens, so suggestions below can include completion.
  tree.Run({"--help"});  // adds the help and completion commands
  EXPECT_EQ(SuggestionsFor(tree.root, "grp"), std::vector<std::string>{"group"});
  EXPECT_EQ(SuggestionsFor(tree.root, "GROUP"), std::vector<std::string>{"group"});
  EXPECT_EQ(SuggestionsFor(tree.root, "comp"), std::vector<std::string>{"completion"});
  // "fa" suggests do by edit distance (two substitutions) and fail because fail starts with "fa".
  EXPECT_EQ(SuggestionsFor(tree.root, "fa"), (std::vector<std::string>{"do", "fail"}));
  EXPECT_EQ(SuggestionsFor(tree.root, "xyzzy"), std::vector<std::string>{});
  // Neither `help` nor hidden commands are suggested.
  EXPECT_EQ(SuggestionsFor(tree.root, "hlp"), std::vector<std::string>{});
  EXPECT_EQ(SuggestionsFor(tree.root, "secre"), std::vector<std::string>{});
}

// Each candidate is written as name, tab, summary. The list ends with a line holding a colon and a
// number: 4 for the command and flag lists here, and 0 where a flag value or a positional is
// expected.
TEST(CliCompletion, Candidates) {
  Tree tree;
  tree.Run({"--help"});
  EXPECT_EQ(CompletionOutput(tree.root, {"g"}), "group\tA group of things\n:4\n");
  EXPECT_EQ(CompletionOutput(tree.root, {"group", ""}),
            "alpha\tFirst thing\nzeta\tLast thing\n:4\n");
  // Words after help are completed as the command path being asked about.
  EXPECT_EQ(CompletionOutput(tree.root, {"help", "group", "z"}), "zeta\tLast thing\n:4\n");
  // For "-", each long flag is followed by its shorthand if it has one, in long-name order, and
  // the persistent --verbose is included.
  EXPECT_EQ(CompletionOutput(tree.root, {"do", "-"}),
            "--force\tForce it\n-f\tForce it\n--help\thelp for do\n-h\thelp for do\n"
            "--item\tAn item (repeatable)\n-i\tAn item (repeatable)\n--label\tA label\n"
            "--mode\tMode to use\n--retries\tRetries\n--tag\tTags\n--verbose\tTalk more\n"
            "--wait\tSeconds to wait\n:4\n");
  EXPECT_EQ(CompletionOutput(tree.root, {"do", "--mode", ""}), ":0\n");
  EXPECT_EQ(CompletionOutput(tree.root, {"do", "x", ""}), ":0\n");
  // Only the hidden secret starts with "se", so no candidate is offered.
  EXPECT_EQ(CompletionOutput(tree.root, {"se"}), ":4\n");
  // No words at all complete the same way as one empty word.
  EXPECT_EQ(CompletionOutput(tree.root, {}), CompletionOutput(tree.root, {""}));
}

TEST(CliCompletion, ScriptsNameTheProgram) {
  // Each script must call __complete through the given program name and leave no @P@ or @F@
  // placeholder behind. PowerShell quotes the name and invokes it with &.
  for (std::string_view shell : {"bash", "zsh", "fish", "powershell"}) {
    std::string script = CompletionScript(shell, "my-app");
    const std::string call = shell == "powershell" ? "& 'my-app' __complete" : "my-app __complete";
    EXPECT_NE(script.find(call), std::string::npos) << shell;
    EXPECT_EQ(script.find("@P@"), std::string::npos) << shell;
    EXPECT_EQ(script.find("@F@"), std::string::npos) << shell;
  }
  // In the bash function name, the hyphen of my-app becomes an underscore.
  EXPECT_NE(CompletionScript("bash", "my-app").find("complete -F __my_app_complete my-app\n"),
            std::string::npos);
  // An unknown shell yields an empty script rather than an error.
  EXPECT_EQ(CompletionScript("tcsh", "my-app"), "");
}

}  // namespace
}  // namespace lumora::cli
