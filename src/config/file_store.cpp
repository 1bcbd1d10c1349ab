#include "config/file_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.hpp"

namespace lumora::config {
namespace {

std::string errnoText(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

Status makeDirs(const std::filesystem::path& dir) {
  std::string partial;
  for (const auto& part : dir) {
    partial = (std::filesystem::path(partial) / part).string();
    if (partial == "/") continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(errnoText("mkdir", partial));
    }
  }
  return {};
}

// Replaces the file through a temporary file in the same directory, so a
// crash never leaves a truncated credential file, and forces mode 0600 even
// when an older file was more open.
Status writePrivateFile(const std::string& path, const std::string& content) {
  const std::filesystem::path target(path);
  LUMORA_TRY(makeDirs(target.parent_path()));
  std::string tmp = (target.parent_path() / ".config.yml.XXXXXX").string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(errnoText("open", tmp));
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string err = errnoText("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::string err = errnoText("write", tmp);
    ::unlink(tmp.c_str());
    return Fail(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string err = errnoText("rename", path);
    ::unlink(tmp.c_str());
    return Fail(err);
  }
  return {};
}

}  // namespace

Tokens fileLoadTokens() {
  Tokens tokens;
  auto path = configPath();
  if (!path) return tokens;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return tokens;
  std::stringstream buf;
  buf << in.rdbuf();
  try {
    const YAML::Node root = YAML::Load(buf.str());
    if (!root.IsMap()) return tokens;
    auto read = [&root](const char* key) {
      const YAML::Node node = root[key];
      return node && node.IsScalar() ? node.as<std::string>() : std::string();
    };
    tokens.auth_token = read("auth_token");
    tokens.refresh_token = read("refresh_token");
    tokens.api_key = read("api_key");
  } catch (const std::exception&) {
    return Tokens{};
  }
  return tokens;
}

Status fileSaveTokens(const Tokens& tokens) {
  auto path = configPath();
  if (!path) return Fail(path.error());
  YAML::Emitter out;
  out << YAML::BeginMap;
  const std::pair<const char*, const std::string*> rows[] = {
      {"auth_token", &tokens.auth_token},
      {"refresh_token", &tokens.refresh_token},
      {"api_key", &tokens.api_key},
  };
  bool any = false;
  for (const auto& [key, value] : rows) {
    if (value->empty()) continue;
    out << YAML::Key << key << YAML::Value << *value;
    any = true;
  }
  out << YAML::EndMap;
  std::string text = any ? std::string(out.c_str()) + "\n" : "{}\n";
  return writePrivateFile(*path, text);
}

Status fileWriteEmpty() {
  auto path = configPath();
  if (!path) return Fail(path.error());
  return writePrivateFile(*path, "{}\n");
}

Status fileClearTokens() {
  auto path = configPath();
  if (!path) return Fail(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return Fail(errnoText("remove", *path));
  return {};
}

}  // namespace lumora::config
