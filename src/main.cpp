#include "cmd/root.hpp"

// The built-in alias table is compiled in as data and checked when the
// program is built, so nothing needs loading before the command runs.
int main(int argc, char** argv) { return lumora::cmd::Execute(argc, argv); }
