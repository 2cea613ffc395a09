/*
 * Finds which applications have windows and which one is in front by reading root-window
 * properties, and looks up desktop files and icons on disk. Queries share one X connection under a
 * lock. A second connection serves the watcher: its property events go to handle(), which passes a
 * changed front process to the registered handlers on the main thread. shared() uses the X11
 * implementation only when both connections open, and otherwise the plain base class. The
 * desktop-file lookups use neither connection.
 */
#include "Platform/DesktopApps.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include <QFile>
#include <QIcon>
#include <QImageReader>
#include <QSettings>
#include <QStandardPaths>

#include "Platform/SerialExecutor.hpp"
#include "Platform/X11Support.hpp"

namespace Tollbeam {

namespace {

// Xlib delivers format-32 items as unsigned longs, eight bytes each on 64-bit Linux, so the data
// must not be read as 32-bit integers. At most 65536 items are read. A missing property, another
// type or a failed call gives an empty vector.
std::vector<unsigned long> longs(Display* d, Window w, Atom prop, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d, w, prop, 0, 1 << 16, False, type, &actual, &format, &n, &after, &data) != Success)
        return out;
    if (data && format == 32 && actual == type) {
        auto* v = reinterpret_cast<unsigned long*>(data);
        out.assign(v, v + n);
    }
    if (data) XFree(data);
    return out;
}

struct Atoms {
    Atom activeWindow, clientList, wmPid, windowType, typeDock, typeDesktop, state, skipTaskbar;
    explicit Atoms(Display* d)
        : activeWindow(XInternAtom(d, "_NET_ACTIVE_WINDOW", False)),
          clientList(XInternAtom(d, "_NET_CLIENT_LIST", False)),
          wmPid(XInternAtom(d, "_NET_WM_PID", False)),
          windowType(XInternAtom(d, "_NET_WM_WINDOW_TYPE", False)),
          typeDock(XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False)),
          typeDesktop(XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False)),
          state(XInternAtom(d, "_NET_WM_STATE", False)),
          skipTaskbar(XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False)) {}
};

// The process id is whatever the client wrote on its window. Zero and anything above 0x7fffffff
// are refused, as the cast to a signed pid_t could turn the latter negative.
std::optional<pid_t> pidOf(Display* d, const Atoms& a, Window w) {
    auto v = longs(d, w, a.wmPid, XA_CARDINAL);
    if (v.empty() || v[0] == 0 || v[0] > 0x7fffffff) return std::nullopt;
    return static_cast<pid_t>(v[0]);
}

std::optional<pid_t> activePid(Display* d, const Atoms& a) {
    auto v = longs(d, DefaultRootWindow(d), a.activeWindow, XA_WINDOW);
    if (v.empty() || v[0] == 0) return std::nullopt;
    return pidOf(d, a, static_cast<Window>(v[0]));
}

// The managed windows that stand for an ordinary application.
std::vector<std::pair<Window, pid_t>> appWindows(Display* d, const Atoms& a) {
    std::vector<std::pair<Window, pid_t>> out;
    // A window with no type or state property yields empty lists here and so is kept; one without
    // a usable process id is dropped. An application with three windows appears three times.
    for (unsigned long w : longs(d, DefaultRootWindow(d), a.clientList, XA_WINDOW)) {
        auto win = static_cast<Window>(w);
        bool skip = false;
        for (unsigned long t : longs(d, win, a.windowType, XA_ATOM))
            if (t == a.typeDock || t == a.typeDesktop) skip = true;
        for (unsigned long s : longs(d, win, a.state, XA_ATOM))
            if (s == a.skipTaskbar) skip = true;
        if (skip) continue;
        if (auto pid = pidOf(d, a, win)) out.emplace_back(win, *pid);
    }
    return out;
}

class X11DesktopApps final : public DesktopApps {
public:
    X11DesktopApps(Display* query, Display* watch) : query_(query), atoms_(query), watch_(watch), watchAtoms_(watch) {
        // Events are selected and the request synced before the thread starts, so the server
        // already reports property changes when the watcher begins to read this connection.
        XSelectInput(watch_, DefaultRootWindow(watch_), PropertyChangeMask);
        XSync(watch_, False);
        thread_ = std::make_unique<X11::EventThread>(
            watch_, [this](void* e) { handle(static_cast<XEvent*>(e)); }, "tollbeam.x11apps");
    }

    ~X11DesktopApps() override {
        thread_.reset();  // stops and joins the watcher first
        XCloseDisplay(watch_);
        XCloseDisplay(query_);
    }

    bool supported() const override { return true; }

    std::optional<pid_t> frontmostPid() const override {
        std::lock_guard lock(mutex_);
        return activePid(query_, atoms_);
    }

    std::set<pid_t> regularAppPids() const override {
        std::lock_guard lock(mutex_);
        std::set<pid_t> out;
        // The set folds windows of one process together: pids 40, 40 and 52 give {40, 52}.
        for (auto& [w, pid] : appWindows(query_, atoms_)) out.insert(pid);
        return out;
    }

    std::optional<std::string> appName(pid_t pid) const override {
        std::lock_guard lock(mutex_);
        // The first listed window of the process decides: when it has no class hint the answer is
        // none, even if a later window has one.
        for (auto& [w, p] : appWindows(query_, atoms_)) {
            if (p != pid) continue;
            XClassHint hint{};
            if (XGetClassHint(query_, w, &hint)) {
                // Copied before the XFree calls below, because Xlib allocated both strings for the
                // caller.
                std::string name = hint.res_class ? hint.res_class : (hint.res_name ? hint.res_name : "");
                if (hint.res_class) XFree(hint.res_class);
                if (hint.res_name) XFree(hint.res_name);
                if (!name.empty()) return name;
            }
            return std::nullopt;
        }
        return std::nullopt;
    }

    bool activate(pid_t pid) override {
        std::lock_guard lock(mutex_);
        for (auto& [w, p] : appWindows(query_, atoms_)) {
            if (p != pid) continue;
            // 2: from a pager-like tool, the user asked for it.
            X11::sendToWindowManager(query_, w, atoms_.activeWindow, {2, CurrentTime});
            // Nothing else here pushes the request out, so without the flush it could sit in
            // Xlib's buffer until the next query. True means only that it was sent, not that the
            // window manager obeyed.
            XFlush(query_);
            return true;
        }
        return false;
    }

    // Handlers are never removed, so what they capture must stay valid as long as activations can
    // arrive. A new handler hears of the next change, not of the present state.
    void onActivation(std::function<void(std::optional<pid_t>)> handler) override {
        std::lock_guard lock(handlersMutex_);
        handlers_.push_back(std::move(handler));
    }

private:
    void handle(XEvent* e) {
        if (e->type != PropertyNotify || e->xproperty.atom != watchAtoms_.activeWindow) return;
        // Reads the property as it is now, not as it was at the event, so quick switches may merge
        // into one. Processes are compared, not windows: moving between two windows of pid 40
        // reports nothing.
        auto pid = activePid(watch_, watchAtoms_);
        if (pid == lastActive_) return;
        lastActive_ = pid;
        onMain(nullptr, [this, pid] {
            std::vector<std::function<void(std::optional<pid_t>)>> handlers;
            {
                std::lock_guard lock(handlersMutex_);
                // Calling a copy with the lock released lets a handler register another one
                // without deadlock or disturbing this loop.
                handlers = handlers_;
            }
            for (auto& h : handlers) h(pid);
        });
    }

    mutable std::mutex mutex_;
    Display* query_;
    Atoms atoms_;
    Display* watch_;
    Atoms watchAtoms_;
    // Used only by handle(), so it needs no lock.
    std::optional<pid_t> lastActive_;
    std::mutex handlersMutex_;
    std::vector<std::function<void(std::optional<pid_t>)>> handlers_;
    std::unique_ptr<X11::EventThread> thread_;
};

std::shared_ptr<DesktopApps>& sharedSlot() {
    static std::shared_ptr<DesktopApps> slot;
    return slot;
}

// Qt lists the user's own folder before the system ones, and applicationFile() takes the first
// match, so a user's entry wins.
std::vector<std::filesystem::path> applicationFolders() {
    std::vector<std::filesystem::path> out;
    for (const QString& dir : QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation))
        out.emplace_back(dir.toStdString());
    return out;
}

// The id becomes part of a file name, so a slash or a leading dot is refused: "org.example.App"
// passes, "../x" and "a/b" do not.
bool validId(const std::string& id) {
    if (id.empty() || id.size() > 255 || id.front() == '.') return false;
    for (unsigned char c : id)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
    return true;
}

// The [Desktop Entry] group of a desktop file as key -> value (no locale forms).
std::optional<std::map<std::string, std::string>> desktopEntry(const std::filesystem::path& file) {
    QFile f(QString::fromStdString(file.string()));
    if (f.size() > (1 << 20) || !f.open(QIODevice::ReadOnly)) return std::nullopt;
    std::map<std::string, std::string> keys;
    bool inEntry = false, seen = false;
    while (!f.atEnd()) {
        QByteArray line = f.readLine().trimmed();
        if (line.isEmpty() || line.startsWith('#')) continue;
        if (line.startsWith('[')) {
            // Other groups, such as desktop actions, may repeat Name, Icon or Exec and would
            // overwrite the application's own values.
            inEntry = line == "[Desktop Entry]";
            seen = seen || inEntry;
            continue;
        }
        if (!inEntry) continue;
        // Split at the first equals sign only: "Exec=env A=1 app" gives the key "Exec" and the
        // value "env A=1 app".
        int eq = line.indexOf('=');
        if (eq <= 0) continue;
        keys[line.left(eq).trimmed().toStdString()] = line.mid(eq + 1).trimmed().toStdString();
    }
    if (!seen) return std::nullopt;
    return keys;
}

bool executableFound(const std::string& name) {
    if (name.empty()) return false;
    if (name.front() == '/') return ::access(name.c_str(), X_OK) == 0;
    return !QStandardPaths::findExecutable(QString::fromStdString(name)).isEmpty();
}

}  // namespace

DesktopApps& DesktopApps::shared() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A store set beforehand by a test is kept, and no X connection is opened.
        if (sharedSlot()) return;
        Display* query = X11::open();
        Display* watch = query ? X11::open() : nullptr;
        if (query && watch) {
            sharedSlot() = std::make_shared<X11DesktopApps>(query, watch);
        } else {
            if (query) XCloseDisplay(query);
            sharedSlot() = std::make_shared<DesktopApps>();
        }
    });
    return *sharedSlot();
}

// Takes no lock, and may destroy the previous object while references from shared() are still
// held, so swap only when nobody uses it. After the first shared() call it must not be null, as
// the setup there runs once.
void DesktopApps::setSharedForTesting(std::shared_ptr<DesktopApps> apps) { sharedSlot() = std::move(apps); }

std::optional<std::filesystem::path> DesktopApps::applicationFile(const std::string& id) {
    if (!validId(id)) return std::nullopt;
    for (const auto& dir : applicationFolders()) {
        auto file = dir / (id + ".desktop");
        std::error_code ec;
        // The error_code form makes an unreadable folder count as no match instead of throwing.
        if (!std::filesystem::is_regular_file(file, ec)) continue;
        auto entry = desktopEntry(file);
        // A file that is no application entry, is hidden, or names a program
        // that is not there says nothing about an installed application; a
        // later folder may still hold the real one.
        if (!entry) continue;
        auto get = [&](const char* k) {
            auto it = entry->find(k);
            return it == entry->end() ? std::string() : it->second;
        };
        if (get("Type") != "Application") continue;
        if (get("Hidden") == "true") continue;
        if (auto tryExec = get("TryExec"); !tryExec.empty() && !executableFound(tryExec)) continue;
        return file;
    }
    return std::nullopt;
}

QImage DesktopApps::applicationIcon(const std::filesystem::path& desktopFile) {
    auto entry = desktopEntry(desktopFile);
    if (!entry) return {};
    auto it = entry->find("Icon");
    if (it == entry->end() || it->second.empty()) return {};
    const QString icon = QString::fromStdString(it->second);
    if (icon.startsWith('/')) {
        QImageReader reader(icon);
        // The limit is in megabytes; an image needing more fails to decode and comes back null.
        reader.setAllocationLimit(64);
        if (reader.size().isValid() && reader.size().width() > 1024) reader.setScaledSize(QSize(512, 512));
        return reader.read();
    }
    QIcon themed = QIcon::fromTheme(icon);
    if (themed.isNull()) return {};
    // The pixmap may be smaller than 128 pixels when the theme has no larger icon. QPixmap ties
    // this path to the GUI thread.
    return themed.pixmap(QSize(128, 128)).toImage();
}

}  // namespace Tollbeam
