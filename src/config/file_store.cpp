#include "config/file_store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <ostream>

#include "config/config.hpp"
#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/yaml.hpp"

namespace lumora::config {
namespace {

// Three short tokens take a few kilobytes; a larger file is no credential
// file and is not read.
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

// What the credential file holds, or why it could not be used.
struct FileContent {
  bool exists = false;
  Tokens tokens;
  std::string problem;  // set when the file exists but cannot be read or parsed
  // What the file holds beyond its credentials that a rewrite would lose
  // ("more than one YAML document"); empty when nothing.
  std::string beyond;
  bool too_large = false;
};

FileContent readCredentialFile(const std::string& path) {
  FileContent content;
  auto text = fs::ReadRegularFile(path, kMaxFileBytes);
  if (!text) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return content;  // no file, e.g. a parent is none
    content.exists = true;
    content.too_large = text.error().Is(ErrorKind::kTooLarge);
    content.problem = content.too_large ? "it is larger than 1 MiB" : text.error().text();
    return content;
  }
  if (!text->has_value()) return content;
  content.exists = true;
  auto document = yaml::ReadTopMapping(**text, {"auth_token", "refresh_token", "api_key"});
  if (!document) {
    content.problem = "invalid YAML: " + document.error().text();
    return content;
  }
  // An empty file is an empty mapping; anything else that is no mapping
  // holds text a rewrite would lose.
  if (document->kind == yaml::TopMapping::Kind::kOther) {
    content.problem = "it is not a YAML mapping";
    return content;
  }
  if (document->more_documents) content.beyond = "more than one YAML document";
  content.tokens.auth_token = document->Find("auth_token").value_or("");
  content.tokens.refresh_token = document->Find("refresh_token").value_or("");
  content.tokens.api_key = document->Find("api_key").value_or("");
  return content;
}

std::string backupTime() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// Moves a credential file that cannot be read or parsed out of the way of a
// save, so that whatever it holds survives; returns the new name.
Result<std::string> moveAside(const std::string& path) {
  const std::string base = path + ".bak-" + backupTime();
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const std::string backup = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) {
      struct stat st {};
      if (::lstat(backup.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        ::chmod(backup.c_str(), S_IRUSR | S_IWUSR);
      }
      return backup;
    }
    if (errno != EEXIST) {
      return Fail("cannot move " + path + " aside to " + backup + ": " + fs::ErrnoText(errno));
    }
  }
  return Fail("cannot move " + path + " aside: too many backups named " + base);
}

// Moves the file at `path` aside before a rewrite when it holds more than
// the rewrite keeps. Loading reads a broken file as empty; replacing it would
// silently drop whatever tokens it still holds. A later document would be
// lost as well.
Status keepAside(const std::string& path, stream::Out warnings) {
  const FileContent existing = readCredentialFile(path);
  if (existing.problem.empty() && existing.beyond.empty()) return {};
  const std::string what = !existing.problem.empty()
                               ? "could not be read (" + existing.problem + ")"
                               : "holds " + existing.beyond;
  auto backup = moveAside(path);
  if (!backup) {
    return Fail("credential file " + path + " " +
                (!existing.problem.empty() ? "cannot be read (" + existing.problem + ")" : what) +
                " and was left untouched: " + backup.error().text());
  }
  warnings << "warning: credential file " << path << " " << what << "; it was kept as " << *backup
           << "\n";
  warnings.flush();
  return {};
}

Status writeCredentialFile(const std::string& path, const std::string& text) {
  LUMORA_TRY(fs::MkdirAll(fs::Dir(path), S_IRWXU));
  return fs::WriteFileAtomic(path, text, S_IRUSR | S_IWUSR);
}

}  // namespace

Result<Tokens> FileLoadTokens(const std::string& home) {
  auto path = ConfigPath(home);
  if (!path) return Tokens{};
  FileContent content = readCredentialFile(*path);
  if (content.too_large) {
    return Fail(ErrorKind::kTooLarge, "credential file " + *path +
                                          " is larger than 1 MiB and was not read; move it "
                                          "aside or delete it");
  }
  return std::move(content.tokens);
}

Status FileSaveTokens(const std::string& home, const Tokens& tokens, stream::Out warnings) {
  auto path = ConfigPath(home);
  if (!path) return Fail(path.error());
  const std::pair<const char*, const std::string*> rows[] = {
      {"auth_token", &tokens.auth_token},
      {"refresh_token", &tokens.refresh_token},
      {"api_key", &tokens.api_key},
  };
  // YAML holds text only: such bytes would be written as escapes that read
  // back as other characters, so the saved value would silently differ.
  for (const auto& [key, value] : rows) {
    if (format::ValidUTF8(*value) != *value) {
      return Fail(std::string(key) + " is not valid UTF-8; nothing was saved to " + *path);
    }
  }
  std::string text;
  for (const auto& [key, value] : rows) {
    if (!value->empty()) text += std::string(key) + ": " + yaml::Scalar(*value) + "\n";
  }
  if (text.empty()) text = "{}\n";

  LUMORA_TRY(keepAside(*path, warnings));
  return writeCredentialFile(*path, text);
}

Status FileWriteEmpty(const std::string& home, stream::Out warnings) {
  auto path = ConfigPath(home);
  if (!path) return Fail(path.error());
  LUMORA_TRY(keepAside(*path, warnings));
  return writeCredentialFile(*path, "{}\n");
}

Status FileClearTokens(const std::string& home) {
  auto path = ConfigPath(home);
  if (!path) return Fail(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return Fail("remove " + *path + ": " + fs::ErrnoText(errno));
  }
  return {};
}

}  // namespace lumora::config
