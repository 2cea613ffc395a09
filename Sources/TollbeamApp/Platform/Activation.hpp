#pragma once
// Bringing a window to the front for a start that a launcher made. The launcher
// hands the started program a token (XDG_ACTIVATION_TOKEN, or the X11 startup
// id DESKTOP_STARTUP_ID) that names the user's action; a window shown with it
// may come to the front past the desktop's focus-stealing prevention, and the
// launch feedback (a busy pointer, a spinner) ends. A second start hands its
// token to the running copy, whose window then comes up with it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QWindow;

namespace Tollbeam::Activation {

inline constexpr std::size_t maxTokenBytes = 512;

// A token as launchers make them: 1 to 512 printable ASCII characters without
// spaces. Anything else is not passed on to the desktop.
bool validToken(std::string_view token);

// The launcher's token: the activation token when it is valid, else the startup id when it is.
std::optional<std::string> tokenFrom(const char* activationToken, const char* startupId);
// The same from this process's environment. Read it before the application
// object exists: Qt's X11 platform takes DESKTOP_STARTUP_ID out of the
// environment as it starts.
std::optional<std::string> launchToken();

// The X server time of the user's action that a startup id carries after its
// last "_TIME", or none.
std::optional<std::uint32_t> startupTime(std::string_view id);

// The startup-notification message that ends the launch feedback of `id`:
// remove: ID="<id>", with quotes and backslashes escaped.
std::string removeMessage(std::string_view id);

// Before `window` (a top-level window) is shown: gives it the token, so the
// window manager weighs the launch's time, not the app's last input, when it
// maps the window or, for a window already up, raises it then.
void prepare(QWindow& window, const std::optional<std::string>& token);
// Before `window` (a top-level window) is shown again: when the window manager
// keeps it on a virtual desktop other than the one in view (minimised there, or
// up there), it is moved to the one in view, so that showing it shows it here.
void bringToCurrentDesktop(QWindow& window);

// Runs `then` once the app's clock of user actions reads the display's time of
// now, for a top-level `window` about to be shown. The window manager weighs a
// window that comes up against the user's last action elsewhere by the time
// the app last heard of: after a synthetic event (which carries no time) or a
// while without input that is older than the user's last click elsewhere, and
// the window would come up behind. At once where there is no X11 display.
void whenUserTimeFresh(QWindow& window, std::function<void()> then);

// Whether the display still has `window`'s native window (another program may
// have destroyed it). True where that cannot be asked (not X11).
bool nativeWindowExists(QWindow& window);

// After `window` was shown: asks the desktop to activate it with the token (on
// X11 with the startup id's time) and ends the launch feedback. Without a
// token, or when the window manager has not activated the window half a second
// later, it asks as a pager does.
void activate(QWindow& window, const std::optional<std::string>& token);

}  // namespace Tollbeam::Activation
