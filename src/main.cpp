#include "cmd/root.hpp"
#include "models/aliases.hpp"

int main(int argc, char** argv) {
  // A broken built-in alias table must stop the program before any command runs.
  lumora::models::mustLoadAliasConfig();
  return lumora::cmd::Execute(argc, argv);
}
