#pragma once
// The desktop's running applications: which one is in front, which processes
// are ordinary applications (a managed, task-bar window), their names, and the
// installed applications by their ids (desktop files). On X11 through EWMH;
// elsewhere (Wayland, offscreen) "not supported": no frontmost application and
// no running applications.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QImage>

namespace Tollbeam {

class DesktopApps {
public:
    virtual ~DesktopApps() = default;

    virtual bool supported() const { return false; }
    // Callable from any thread.
    virtual std::optional<pid_t> frontmostPid() const { return std::nullopt; }
    virtual std::set<pid_t> regularAppPids() const { return {}; }
    // The name of the running application with this process id, or none.
    virtual std::optional<std::string> appName(pid_t) const { return std::nullopt; }
    // Brings the application's window forward; false when it has none.
    virtual bool activate(pid_t) { return false; }
    // Runs `handler` on the main thread with the new frontmost process id
    // whenever another application comes to the front.
    virtual void onActivation(std::function<void(std::optional<pid_t>)> handler) { (void)handler; }

    // X11 when the application runs there, else the unsupported layer.
    static DesktopApps& shared();
    static void setSharedForTesting(std::shared_ptr<DesktopApps> apps);

    // `<id>.desktop` in the XDG application folders: a real application entry
    // (Type=Application, not hidden, its TryExec found when it names one).
    static std::optional<std::filesystem::path> applicationFile(const std::string& id);
    // The icon that a desktop file names (a file or a theme icon), or a null image.
    static QImage applicationIcon(const std::filesystem::path& desktopFile);
};

}  // namespace Tollbeam
