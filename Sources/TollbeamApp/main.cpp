#include "Shell/Launcher.hpp"

int main(int argc, char** argv) { return Tollbeam::Launcher::main(argc, argv); }
