#pragma once
// One place that tells the main window which screen each section builds, so the
// app and the preview renderer show the same screens.

namespace Tollbeam {

// Registers every section's screen with MainWindow::setScreenFactory. Idempotent.
void installScreens();

}  // namespace Tollbeam
