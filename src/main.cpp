#include "cmd/root.hpp"

int main(int argc, char** argv) { return lumora::cmd::Execute(argc, argv); }
