#include "cmd/root.hpp"

#include <cstdio>

namespace lumora::cmd {

int Execute(int, char**) {
  std::puts("lumora: command tree not built yet");
  return 0;
}

}  // namespace lumora::cmd
