#include "platform/mime.hpp"

#include <fstream>
#include <map>
#include <sstream>

#include "platform/format.hpp"

namespace lumora::mime {
namespace {

using Table = std::map<std::string, std::string, std::less<>>;

Table loadTable() {
  // The built-in entries win, so the picture types do not depend on what the
  // system's file says or whether it is installed.
  Table table = {
      {".gif", "image/gif"}, {".jpeg", "image/jpeg"}, {".jpg", "image/jpeg"},
      {".png", "image/png"}, {".webp", "image/webp"},
  };
  std::ifstream file("/etc/mime.types");
  std::string line;
  while (std::getline(file, line)) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string type;
    if (!(fields >> type)) continue;
    for (std::string ext; fields >> ext;) table.emplace("." + ext, type);
  }
  return table;
}

}  // namespace

std::string TypeByExtension(std::string_view extension) {
  static const Table table = loadTable();
  if (auto it = table.find(extension); it != table.end()) return it->second;
  if (auto it = table.find(format::Lower(extension)); it != table.end()) return it->second;
  return "";
}

}  // namespace lumora::mime
