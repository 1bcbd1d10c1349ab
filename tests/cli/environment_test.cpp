// `lumora help environment` must list every variable the program reads: the
// sources are searched for environment reads, so a new variable without a
// line in the topic fails here.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/paths.hpp"
#include "support/process.hpp"

namespace lumora::testing {
namespace {

namespace fs = std::filesystem;

// The names of the variables that the sources read: the first argument of
// every getenv-like call, and every literal that is one of the program's own
// variable names (tables of variables are read in loops).
std::set<std::string> variablesReadBySources() {
  const std::regex read_call(
      R"re((?:getenv|env::Get\w*|Getenv|GetEnv|[eE]nv\w*(?:\(\))?\s*(?:\.|->)\s*Get\w*)\s*\(\s*"([A-Za-z_][A-Za-z0-9_]*)")re");
  const std::regex own_name(R"re("((?:LUMORA|VASKIR)_[A-Z0-9_]+)")re");
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(SourceDir() + "/src")) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".hpp" && ext != ".in") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    for (const std::regex* pattern : {&read_call, &own_name}) {
      for (std::sregex_iterator it(source.begin(), source.end(), *pattern), end; it != end; ++it) {
        names.insert((*it)[1]);
      }
    }
  }
  return names;
}

// The names in the left column of the topic's variable lines; a line may
// name several variables separated by commas.
std::set<std::string> variablesListed(const std::string& help) {
  std::set<std::string> names;
  std::istringstream lines(help.substr(0, help.find("\nFiles")));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("  ")) continue;
    const std::string column = line.substr(2, line.find("  ", 2) - 2);
    std::istringstream parts(column);
    for (std::string name; std::getline(parts, name, ',');) {
      names.insert(name.substr(name.find_first_not_of(' ')));
    }
  }
  return names;
}

TEST(HelpEnvironment, ListsEveryVariableTheSourcesReadAndNoStaleOne) {
  const std::set<std::string> read = variablesReadBySources();
  // The search itself must find the well-known reads, or it proves nothing.
  for (const char* known : {"HOME", "LUMORA_BASE_URL", "VASKIR_SANDBOX_ID", "NO_COLOR"}) {
    ASSERT_TRUE(read.contains(known)) << known;
  }

  CommandEnv env;
  const auto help = env.Run({"help", "environment"});
  ASSERT_EQ(help.exit_status, 0) << help.err;
  EXPECT_EQ(help.err, "");
  const std::set<std::string> listed = variablesListed(help.out);
  for (const std::string& name : read) {
    EXPECT_TRUE(listed.contains(name))
        << name << " is read but not listed; add its line to src/cmd/reference.cpp:\n"
        << help.out;
  }
  for (const std::string& name : listed) {
    if (name.starts_with("LUMORA_") || name.starts_with("VASKIR_")) {
      EXPECT_TRUE(read.contains(name)) << name << " is listed but never read";
    }
  }
}

TEST(HelpEnvironment, NamesTheFilesWrittenAndIsAlsoACommandOfItsOwn) {
  CommandEnv env;
  const auto help = env.Run({"help", "environment"});
  ASSERT_EQ(help.exit_status, 0) << help.err;
  const std::string files = help.out.substr(help.out.find("\nFiles"));
  for (const char* path : {"~/.config/lumora/config.yml", "~/.claude/lumora-skills-config.json",
                           "~/.agents/skills/", "lumora-cli"}) {
    EXPECT_NE(files.find(path), std::string::npos) << path << "\n" << help.out;
  }
  EXPECT_TRUE(help.out.ends_with("\n") && !help.out.ends_with("\n\n")) << help.out;

  const auto direct = env.Run({"environment"});
  EXPECT_EQ(direct.exit_status, 0);
  EXPECT_EQ(direct.out, help.out);
  // A topic, not a command: the root help lists it apart from the commands.
  const std::string root_help = env.Run({"--help"}).out;
  const auto topics =
      root_help.find("\n\nAdditional help topics:\n  environment Environment variables");
  ASSERT_NE(topics, std::string::npos) << root_help;
  EXPECT_GT(root_help.find("environment"), topics) << root_help;
}

}  // namespace
}  // namespace lumora::testing
