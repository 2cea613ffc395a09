#include "Launcher.hpp"

#include <QApplication>

#include "Theme.hpp"

namespace Tollbeam::Launcher {

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    Style::installAppLook();
    return app.exec();
}

}  // namespace Tollbeam::Launcher
