#pragma once
// SIGTERM, SIGINT and SIGHUP as a normal quit: the handler only writes a byte to
// a pipe, and the event loop turns it into a call on the main thread.
#include <functional>

class QObject;

namespace Tollbeam::QuitSignals {

// Catches the three signals from now on; a signal caught before watch() is kept
// until then. False when the pipe could not be made (the signals stay default).
bool install();
// Calls `onSignal` on the main thread once per burst of caught signals, while `context` lives.
void watch(QObject* context, std::function<void()> onSignal);

}  // namespace Tollbeam::QuitSignals

namespace Tollbeam {

// The app's one way to quit (the menus, the shortcut, the signals above): it ends
// the event loop. Not QCoreApplication::quit(), which first asks every window to
// close and gives up while one stays: the main window only hides, the island stays up.
void quitApplication();

}  // namespace Tollbeam
