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
#include <vector>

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

// Reads of the process environment itself, as opposed to reads of the
// environment a caller hands in.
const std::regex kProcessRead(
    R"re(\b(?:secure_getenv|getenv|environ|env::Get\w*|Environment::FromProcess)\b)re");

// Where the process environment may be read: the wrapper that reads it, the
// program entry that makes the context's copy, and the spawning of child
// programs, which hands it on unread.
bool mayReadTheProcessEnvironment(const std::string& path, const std::string& line) {
  if (path == "src/platform/env.hpp" || path == "src/platform/env.cpp") return true;
  if (path == "src/cmd/root.cpp")
    return line.find("Environment::FromProcess()") != std::string::npos;
  if (path == "src/platform/process.cpp") {
    return line.find("extern char** environ;") != std::string::npos ||
           line.find("posix_spawnp(") != std::string::npos;
  }
  return false;
}

// Everything but the program entry takes its values from the context's
// environment, handed down; so do the commands.
TEST(HelpEnvironment, OnlyTheProgramEntryReadsTheProcessEnvironment) {
  for (const char* read :
       {"std::getenv(\"HOME\")", "::secure_getenv(name)", "env::Get(\"X\")",
        "env::GetTrimmed(\"X\")", "char** e = environ;", "env::Environment::FromProcess()"}) {
    EXPECT_TRUE(std::regex_search(std::string(read), kProcessRead)) << read;
  }
  for (const char* given : {"context.env.Get(\"HOME\")", "environment.GetTrimmed(\"X\")",
                            "const env::Environment& environment", "// the environment"}) {
    EXPECT_FALSE(std::regex_search(std::string(given), kProcessRead)) << given;
  }

  std::vector<std::string> found;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(SourceDir() + "/src")) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".hpp" && ext != ".in") continue;
    ++files;
    const std::string path = fs::relative(entry.path(), SourceDir()).string();
    std::ifstream in(entry.path());
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      const std::string code = line.substr(0, line.find("//"));
      if (std::regex_search(code, kProcessRead) && !mayReadTheProcessEnvironment(path, code)) {
        found.push_back(path + ":" + std::to_string(number) + ": " + line);
      }
    }
  }
  EXPECT_GT(files, 100u);
  std::string listing;
  for (const auto& line : found) listing += line + "\n";
  EXPECT_TRUE(found.empty()) << "take the value from the context's environment and pass it "
                                "down instead:\n"
                             << listing;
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
