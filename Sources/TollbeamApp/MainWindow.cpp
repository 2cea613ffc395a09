/*
 * Hands out a single window object, made on first use and never deleted.
 */
#include "MainWindow.hpp"

namespace Tollbeam {

MainWindow& MainWindow::shared() {
    static MainWindow* instance = new MainWindow;
    return *instance;
}

void MainWindow::show(std::optional<MainSection>, std::optional<std::string>, bool) {}

}  // namespace Tollbeam
