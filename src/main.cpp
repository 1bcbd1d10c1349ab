#include "cmd/root.hpp"

// The built-in alias table is read on first use by the alias functions rather
// than here: most commands never map a model ID, and parsing it at every
// start-up would cost more than the rest of start-up together. The table is
// compiled in and checked by the unit tests, so a broken one cannot ship.
int main(int argc, char** argv) { return lumora::cmd::Execute(argc, argv); }
