#pragma once
// Process start: folder and defaults migration, the command-line modes, then
// the application with its delegate.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

namespace Tollbeam {

class DefaultsStore;

namespace Launcher {

// The whole start-up; returns the exit status once the event loop has ended
// (or the mode that took over the process has finished).
int main(int argc, char** argv);

// What the command line asks for. "--help" (or "-h") and then "--version" come
// before every mode; the mode flags are tested in this order, each at its first
// occurrence and as a whole argument. A mode's arguments are the ones after its
// flag that are not flags themselves (so "--site" may stand anywhere), up to the
// next mode flag; a mode that lacks them is refused, not passed over, and so is
// a flag that only a mode takes ("--site", "--demo", "--bottom") given without one.
struct Mode {
    enum class Kind { app, help, version, probe, windowPreview, settingsPreview, questionPreview, shots, snapshot, refused };
    Kind kind = Kind::app;
    std::string screen;    // --window-preview
    std::string png;       // the previews and --snapshot
    std::string shotsDir;  // --shots
    double scrollTo = 0;   // --question-preview
    std::string refusal;   // refused: the one line that says what the mode needs
    bool operator==(const Mode&) const = default;
};
Mode parseCommandLine(const std::vector<std::string>& arguments);

// What "--help" prints: every mode and flag, one line each.
std::string usage();
// What "--version" prints.
std::string version();

// The island must place itself, which Wayland lets no client do: under a Wayland
// desktop the app runs through XWayland (QT_QPA_PLATFORM=xcb, noted as the app's
// own) unless the user chose a platform. False when there is no display to run on.
bool chooseDisplay();

// Why the app cannot open its display, as the one line it prints, or none when
// it can (or runs on a platform that needs none). Asks the display server
// itself, so a stale DISPLAY is found before anything is written. `arguments`
// may name the display with "-display <name>".
std::optional<std::string> displayFault(const std::vector<std::string>& arguments);

// The former product's defaults domains, in the order they are read.
inline constexpr std::array<const char*, 2> formerDomains{"dev.tallowcap.Tallowcap", "TallowcapApp"};

// Copies, once, every key of the former domains that the standard store does not
// hold yet (the first domain wins), then records that it ran.
void migrateLegacyDefaults(DefaultsStore& standard, const std::vector<const DefaultsStore*>& former);

}  // namespace Launcher

// The application-wide keys of a menu-bar app without a menu bar: Ctrl+Q quits,
// Ctrl+W closes the window the key went to. Text fields keep their own edit keys.
class AppShortcuts : public QObject {
    Q_OBJECT
public:
    explicit AppShortcuts(std::function<void()> quit, QObject* parent = nullptr);
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void()> quit_;
};

}  // namespace Tollbeam
