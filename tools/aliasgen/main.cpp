#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "alias_document.hpp"

// Build step: aliasgen ALIASES.yaml OUT.cpp. Checks the alias document and
// writes it as C++ data; a broken document fails the build with the reason.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: aliasgen ALIASES.yaml OUT.cpp\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "aliasgen: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto table = lumora::models::ParseAliasConfig(text.str());
  if (!table) {
    std::cerr << argv[1] << ": " << table.error().text() << "\n";
    return 1;
  }
  // Written beside the target and renamed, so an interrupted build leaves no
  // half-written source that a later build would take as current.
  const std::string partial = std::string(argv[2]) + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << lumora::models::AliasDataSource(*table);
    if (!out.flush()) {
      std::cerr << "aliasgen: cannot write " << partial << "\n";
      return 1;
    }
  }
  if (std::rename(partial.c_str(), argv[2]) != 0) {
    std::cerr << "aliasgen: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
