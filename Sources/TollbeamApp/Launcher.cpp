/*
 * Starts the Qt application and its look, then either hands over to the probe mode or runs the
 * event loop until exit.
 */
#include "Launcher.hpp"

#include <QApplication>

#include <string_view>

#include "Probe.hpp"
#include "Theme.hpp"

namespace Tollbeam::Launcher {

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    Style::installAppLook();
    for (int i = 0; i < argc; ++i)
        if (std::string_view(argv[i]) == "--probe") return Probe::run(argc, argv);
    return app.exec();
}

}  // namespace Tollbeam::Launcher
