#include <csignal>

#include "Shell/Launcher.hpp"

int main(int argc, char** argv) {
    // Under a file-size limit a write that goes past it fails with EFBIG and is
    // reported like any failed write, instead of the signal ending the app.
    std::signal(SIGXFSZ, SIG_IGN);
    return Tollbeam::Launcher::main(argc, argv);
}
