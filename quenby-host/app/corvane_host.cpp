// CorvaneHost: the host agent and command-line helper.
#include "quenby_host/main.hpp"

int main(int argc, char** argv) { return quenby_host::main::run(argc, argv); }
