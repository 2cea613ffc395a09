#pragma once
// The application's delegate: at launch it asks other running copies to quit and
// starts the island and the status item; at termination it tidies up.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include <sys/types.h>

namespace Tollbeam {

class NotchController;
class StatusBarController;

class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(QObject* parent = nullptr);

    // Quits other copies, then starts the island and the status item, once.
    void applicationDidFinishLaunching();
    // The app was opened again while running: shows the main window, brought to
    // the front with the second start's activation token when it had one. Always false.
    bool applicationShouldHandleReopen(bool hasVisibleWindows,
                                       const std::optional<std::string>& activationToken = std::nullopt);
    // Stops the bridge heartbeat (so hooks stop routing requests here) and
    // releases keep-awake.
    void applicationWillTerminate();

    // Before launching: offers re-opening on the session bus. The running copy is
    // the holder of the bus name, whatever its program file is called. When it
    // runs this very program file for this user and home, it is asked to re-open
    // and the answer is true (this start then ends), handing that copy
    // `activationToken` (this start's launcher token); copies of other builds and
    // of the former product are asked to quit then too. A holder that runs another
    // program file is asked to quit, and this start goes on.
    static bool handOverToRunningCopy(const std::optional<std::string>& activationToken);

    NotchController* notch = nullptr;
    StatusBarController* statusBar = nullptr;

private:
    void quitOtherInstances();
    bool started_ = false;
};

// The executable names of this app and of the former product. Matched exactly
// (so never the helper `tollbeam`).
inline constexpr std::array<const char*, 4> instanceNames{"Tollbeam", "TollbeamApp", "Tallowcap", "TallowcapApp"};

// The processes under `procRoot` (a /proc tree) that are another copy of the app
// run by `uid` with the same home folder: every process but `self` whose
// executable's name is one of instanceNames.
std::vector<pid_t> otherInstances(const std::filesystem::path& procRoot, uid_t uid, pid_t self,
                                  const std::filesystem::path& home);

// True when process `pid` under `procRoot` runs the program file `program` (a
// canonical path) itself: the same build, not a file that has since replaced it.
bool runsProgram(const std::filesystem::path& procRoot, pid_t pid, const std::filesystem::path& program);

}  // namespace Tollbeam
