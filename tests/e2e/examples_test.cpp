// Every example the manual pages and the --help texts show, run for real
// against the emulator: an example that fails is a broken promise.

#include <algorithm>
#include <optional>
#include <set>

#include "end_to_end.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace lumora::testing {
namespace {

namespace stdfs = std::filesystem;

// The task ID the examples use, replaced by one the emulator knows.
const char kExampleTaskID[] = "d758n65e878c73cmdg20";

std::string readAll(const stdfs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Roff text back to plain: \- is "-", \e is "\", \& is nothing.
std::string unroff(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      const char next = line[++i];
      if (next == '-') out += '-';
      if (next == 'e') out += '\\';
      continue;
    }
    out += line[i];
  }
  return out;
}

// The lines of the EXAMPLES section of a manual page.
std::vector<std::string> manPageExamples(const std::string& page) {
  std::vector<std::string> out;
  const std::size_t start = page.find(".SH EXAMPLES\n.nf\n");
  if (start == std::string::npos) return out;
  std::istringstream lines(page.substr(start + 17));
  for (std::string line; std::getline(lines, line) && line != ".fi";) out.push_back(unroff(line));
  return out;
}

// The lines of the "Examples:" block of a --help text.
std::vector<std::string> helpExamples(const std::string& help) {
  std::vector<std::string> out;
  const std::size_t start = help.find("\nExamples:\n");
  if (start == std::string::npos) return out;
  std::istringstream lines(help.substr(start + 11));
  for (std::string line; std::getline(lines, line) && !line.empty();) out.push_back(line);
  return out;
}

// A command line split as a shell would: blanks separate words, quotes group.
std::vector<std::string> shellWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (const char c : line) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

class Examples : public EndToEnd {};

TEST_F(Examples, EveryDocumentedExampleRunsAgainstTheEmulator) {
  Start();
  LogIn(*env_);
  const std::string credentials = readAll(env_->home() / ".config/lumora/config.yml");
  ASSERT_FALSE(credentials.empty());
  const auto submitted = env_->Run({"run", "seedance_2_0", "--param", "prompt=x", "--no-wait"});
  ASSERT_EQ(submitted.exit_status, 0) << submitted.err;
  const std::string task_id = submitted.out.substr(0, submitted.out.find('\n'));
  ASSERT_FALSE(task_id.empty());

  // The examples of every page, then of every --help, each once, in page order.
  TempDir pages;
  const auto written = env_->Run({"__manpages", pages.path().string()});
  ASSERT_EQ(written.exit_status, 0) << written.err;
  std::vector<stdfs::path> files;
  for (const auto& entry : stdfs::directory_iterator(pages.path())) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> examples;
  std::set<std::string> seen;
  auto add = [&](const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      const std::string trimmed = line.substr(std::min(line.find_first_not_of(' '), line.size()));
      if (trimmed.starts_with("lumora ") && seen.insert(trimmed).second) {
        examples.push_back(trimmed);
      }
    }
  };
  std::size_t pages_with_examples = 0;
  for (const auto& file : files) {
    const auto lines = manPageExamples(readAll(file));
    pages_with_examples += lines.empty() ? 0 : 1;
    add(lines);
  }
  for (const auto& file : files) {
    // lumora-auth-set-key: the command path auth set-key (no other name holds a dash).
    std::vector<std::string> args;
    std::istringstream parts(file.stem().string());
    for (std::string part; std::getline(parts, part, '-');) {
      if (!args.empty() && args.back() == "set" && part == "key") {
        args.back() = "set-key";
      } else {
        args.push_back(part);
      }
    }
    args.erase(args.begin());  // "lumora"
    args.push_back("--help");
    const auto help = env_->Run(args);
    ASSERT_EQ(help.exit_status, 0) << file << help.err;
    add(helpExamples(help.out));
  }
  // The pages of the root, run, task, models, images, skills and auth commands have examples.
  EXPECT_GE(pages_with_examples, 15u);
  EXPECT_GE(examples.size(), 30u);

  // The batch examples read their tasks from files in the working directory.
  const std::string tasks = R"({"id":"cat","model":"seedance_2_0","params":{"prompt":"a cat"}})"
                            "\n";
  WriteFile(env_->home() / "shots.jsonl", tasks);
  WriteFile(env_->home() / "sweep.jsonl", tasks);

  for (const std::string& example : examples) {
    std::vector<std::string> args = shellWords(example);
    args.erase(args.begin());
    for (std::string& arg : args) {
      if (arg == kExampleTaskID) arg = task_id;
    }
    // "< FILE" feeds the file to standard input, as the shell would.
    std::optional<std::string> input;
    if (auto from = std::find(args.begin(), args.end(), "<");
        from != args.end() && from + 1 != args.end()) {
      input = readAll(env_->home() / *(from + 1));
      args.erase(from, from + 2);
    }
    // Each example starts from the logged-in state (an earlier one may log out).
    WriteFile(env_->home() / ".config/lumora/config.yml", credentials);
    const auto result = input ? env_->Run(args, *input) : env_->Run(args);
    EXPECT_EQ(result.exit_status, 0) << example << "\n" << result.out << result.err;
  }
}

}  // namespace
}  // namespace lumora::testing
