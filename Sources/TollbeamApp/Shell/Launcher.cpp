#include "Shell/Launcher.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QWidget>

#include "Shell/AppDelegate.hpp"
#include "Controls/Controls.hpp"
#include "Platform/Activation.hpp"
#include "Platform/DefaultsStore.hpp"
#include "Platform/QuitSignals.hpp"
#include "Platform/X11Support.hpp"
#include "Snapshot/Probe.hpp"
#include "RozuVadi/AppPaths.hpp"
#include "Model/Settings.hpp"
#include "Model/AgentCLI.hpp"
#include "Model/KeepAwake.hpp"
#include "Snapshot/Snapshot.hpp"
#include "Window/MainWindow.hpp"
#include "Controls/Theme.hpp"

namespace Tollbeam {

namespace Launcher {

namespace {

// A mode that takes arguments: its flag, how many it needs, what its refusal
// says it needs and in what form, and what the help says it does.
struct ModeForm {
    std::string_view flag;
    Mode::Kind kind;
    std::size_t needed;
    const char* needs;
    const char* operands;
    const char* does;
};

// After "--probe", which takes none, the modes in the order they are tested.
constexpr std::array<ModeForm, 5> kModeForms{{
    {"--window-preview", Mode::Kind::windowPreview, 2, "a screen and a PNG path", "<screen> <png>",
     "draw a screen of the main window to a PNG"},
    {"--settings-preview", Mode::Kind::settingsPreview, 1, "a PNG path", "<png>", "draw the island's settings to a PNG"},
    {"--question-preview", Mode::Kind::questionPreview, 1, "a PNG path", "<png> [<offset>]",
     "draw a question card to a PNG, scrolled down <offset> points"},
    {"--shots", Mode::Kind::shots, 1, "a folder", "<folder>", "draw the ten island shots and shots.json into a folder"},
    {"--snapshot", Mode::Kind::snapshot, 1, "a PNG path", "<png>", "draw the island's states on one page to a PNG"},
}};

// A flag that only some modes take: which, in the words of its refusal, and
// what the help says it does.
struct FlagForm {
    std::string_view flag;
    bool (*takenBy)(Mode::Kind);
    const char* needs;
    const char* does;
};

bool anyRender(Mode::Kind kind) {
    return kind != Mode::Kind::app && kind != Mode::Kind::help && kind != Mode::Kind::version &&
           kind != Mode::Kind::probe && kind != Mode::Kind::refused;
}
bool settingsPreviewOnly(Mode::Kind kind) { return kind == Mode::Kind::settingsPreview; }

constexpr std::array<FlagForm, 3> kFlagForms{{
    {"--site", anyRender,
     "a rendering mode (--window-preview, --settings-preview, --question-preview, --shots or --snapshot)",
     "with a rendering mode: draw the website's demo data, nothing of yours"},
    {"--demo", settingsPreviewOnly, "--settings-preview",
     "with --settings-preview: the keep-awake switches on, over a clear background"},
    {"--bottom", settingsPreviewOnly, "--settings-preview", "with --settings-preview: scrolled to the end"},
}};

bool isModeFlag(std::string_view arg) {
    return arg == "--probe" || std::any_of(kModeForms.begin(), kModeForms.end(),
                                           [arg](const ModeForm& form) { return form.flag == arg; });
}

// Position of the first argument equal to `flag`.
std::optional<size_t> find(const std::vector<std::string>& args, std::string_view flag) {
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i] == flag) return i;
    return std::nullopt;
}

// The arguments of the mode flag at `at`: those after it up to the next mode
// flag, passing over flags ("--site", "--demo" and any other "--" word), which
// may stand anywhere on the line.
std::vector<std::string> operandsOf(const std::vector<std::string>& args, size_t at) {
    std::vector<std::string> out;
    for (size_t i = at + 1; i < args.size() && !isModeFlag(args[i]); ++i)
        if (!args[i].starts_with("--")) out.push_back(args[i]);
    return out;
}

// A scroll offset: a whole decimal number, else 0.
double offsetFrom(const std::string& text) {
    std::string_view s = text;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty() || !std::isfinite(value)) return 0;
    return value;
}


// Ends the process once its work is done. The shared model's background queues
// may still be running a refresh, and tearing down the program's static objects
// under them would be unsafe: the process ends without that tear-down, as a
// desktop app's process ends.
[[noreturn]] void endProcess(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

void migrateLegacyDefaults() {
    std::vector<std::unique_ptr<FileDefaultsStore>> stores;
    std::vector<const DefaultsStore*> former;
    for (const char* domain : formerDomains) {
        stores.push_back(std::make_unique<FileDefaultsStore>(DefaultsStore::fileFor(domain)));
        former.push_back(stores.back().get());
    }
    Launcher::migrateLegacyDefaults(DefaultsStore::standard(), former);
}

}  // namespace

bool chooseDisplay() {
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    if (set("QT_QPA_PLATFORM")) return true;
    if (!set("DISPLAY")) return false;
    if (set("WAYLAND_DISPLAY")) {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // The choice is the app's own: the agents it starts don't inherit it.
        AgentCLI::noteOwnVariable("QT_QPA_PLATFORM", "xcb");
    }
    return true;
}

namespace {

// A Wayland compositor answers on a socket in the runtime folder.
bool waylandAnswers(const std::string& name) {
    std::string path = name;
    if (path.empty() || path.front() != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!runtime || !*runtime) return false;
        path = std::string(runtime) + "/" + name;
    }
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path)) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::optional<std::string> displayFault(const std::vector<std::string>& args) {
    if (!chooseDisplay())
        return "Tollbeam needs a graphical desktop session, and none was found (DISPLAY is not set).";
    const std::string platform = std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "";
    const auto named = [](const char* kind, const std::string& name) {
        return std::string("Tollbeam could not open the ") + kind + " display \"" + name + "\".";
    };
    if (platform.empty() || platform.starts_with("xcb")) {
        std::string name = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
        for (size_t i = 1; i + 1 < args.size(); ++i)
            if (args[i] == "-display") name = args[i + 1];
        if (name.empty()) return "Tollbeam needs a graphical desktop session, and none was found (DISPLAY is not set).";
        if (!X11::serverAnswers(name.c_str())) return named("X11", name);
        return std::nullopt;
    }
    if (platform.starts_with("wayland")) {
        const char* set = std::getenv("WAYLAND_DISPLAY");
        const std::string name = set && *set ? set : "wayland-0";
        if (!waylandAnswers(name)) return named("Wayland", name);
    }
    // Platforms without a display server (offscreen, minimal, vnc) always open.
    return std::nullopt;
}

namespace {

Mode parseMode(const std::vector<std::string>& args) {
    using K = Mode::Kind;
    if (find(args, "--probe")) return {.kind = K::probe};
    for (const ModeForm& form : kModeForms) {
        const auto i = find(args, form.flag);
        if (!i) continue;
        const auto a = operandsOf(args, *i);
        const std::string flag(form.flag);
        if (a.size() < form.needed)
            return {.kind = K::refused,
                    .refusal = "Tollbeam: " + flag + " needs " + form.needs + " (" + flag + " " + form.operands + ")."};
        Mode mode{.kind = form.kind};
        switch (form.kind) {
        case K::windowPreview:
            mode.screen = a[0];
            mode.png = a[1];
            break;
        case K::questionPreview:
            mode.png = a[0];
            mode.scrollTo = a.size() > 1 ? offsetFrom(a[1]) : 0;
            break;
        case K::shots: mode.shotsDir = a[0]; break;
        default: mode.png = a[0]; break;
        }
        return mode;
    }
    return {};
}

}  // namespace

Mode parseCommandLine(const std::vector<std::string>& args) {
    using K = Mode::Kind;
    // Asking what the program does never does anything else.
    if (find(args, "--help") || find(args, "-h")) return {.kind = K::help};
    if (find(args, "--version")) return {.kind = K::version};
    Mode mode = parseMode(args);
    // The probe runs whatever else the line holds.
    if (mode.kind == K::refused || mode.kind == K::probe) return mode;
    // A flag for a mode the line does not ask for would start the app, or draw
    // something else than the user expects: it is refused at its first place.
    for (size_t i = 1; i < args.size(); ++i)
        for (const FlagForm& flag : kFlagForms)
            if (args[i] == flag.flag && !flag.takenBy(mode.kind))
                return {.kind = K::refused,
                        .refusal = "Tollbeam: " + std::string(flag.flag) + " needs " + flag.needs + "."};
    return mode;
}

std::string usage() {
    struct Line {
        std::string form;
        std::string does;
    };
    std::vector<Line> lines{{"(no mode)", "start in the desktop session: the tray item, the island and the main window"},
                            {"--probe", "print which agents run where and the sessions they are in, then exit"}};
    for (const ModeForm& form : kModeForms)
        lines.push_back({std::string(form.flag) + " " + form.operands, form.does});
    for (const FlagForm& flag : kFlagForms) lines.push_back({std::string(flag.flag), flag.does});
    lines.push_back({"-h, --help", "print this help and exit"});
    lines.push_back({"--version", "print the version and exit"});
    size_t width = 0;
    for (const Line& l : lines) width = std::max(width, l.form.size());
    std::string out = "Usage: Tollbeam [mode] [flags]\n";
    for (const Line& l : lines) out += "  " + l.form + std::string(width - l.form.size() + 2, ' ') + l.does + "\n";
    std::string screens;
    for (const char* name : Snapshot::windowPreviewScreens) screens += screens.empty() ? name : std::string(", ") + name;
    out += "Screens of --window-preview: " + screens + ".\n";
    return out;
}

std::string version() { return "Tollbeam " TOLLBEAM_VERSION "\n"; }

void migrateLegacyDefaults(DefaultsStore& standard, const std::vector<const DefaultsStore*>& former) {
    if (standard.boolean(DefaultsKeys::migratedFromTallowcap).value_or(false)) return;
    // Settings that exist but cannot be read are the user's to mend: a start never replaces them.
    if (standard.damaged()) return;
    for (const DefaultsStore* domain : former) {
        if (!domain) continue;
        for (const std::string& key : domain->keys()) {
            // A key already present keeps its value, whatever it holds.
            if (standard.contains(key)) continue;
            if (auto value = domain->value(key)) standard.set(key, *value);
        }
    }
    standard.set(DefaultsKeys::migratedFromTallowcap, true);
}

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    const Mode mode = parseCommandLine(arguments);
    if (mode.kind == Mode::Kind::help || mode.kind == Mode::Kind::version) {
        const std::string text = mode.kind == Mode::Kind::help ? usage() : version();
        std::fputs(text.c_str(), stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    if (mode.kind == Mode::Kind::refused) {
        std::fprintf(stderr, "%s\n", mode.refusal.c_str());
        return 2;
    }
    if (mode.kind == Mode::Kind::windowPreview) {
        if (const auto refusal = Snapshot::unknownScreen(mode.screen)) {
            std::fprintf(stderr, "%s\n", refusal->c_str());
            return 2;
        }
    }
    // A start that cannot show anything changes nothing on disk either.
    if (mode.kind == Mode::Kind::app) {
        if (const auto fault = displayFault(arguments)) {
            std::fprintf(stderr, "%s\n", fault->c_str());
            return 1;
        }
    }
    // Only an ordinary start, which also asks a running former product to quit,
    // moves the former product's folders; a render or the probe leaves them
    // where they are.
    if (mode.kind == Mode::Kind::app) RozuVadi::AppPaths::migrateLegacy();

    if (mode.kind != Mode::Kind::app) {
        // The modes print their own lines and nothing of the toolkit's.
        Snapshot::quietToolkit();
        // A render draws offscreen whatever DISPLAY says, so a stale display
        // (a closed SSH session, a stopped Xvfb) costs it nothing; the probe
        // uses the desktop when one answers, for what it reports of it.
        if (mode.kind != Mode::Kind::probe || displayFault(arguments)) Snapshot::drawOffscreen();
        // Renders show the keep-awake rows but never take a hold or ask for a password,
        // and their demo values (budget, away mode, switches) are not the user's settings.
        KeepAwake::makeSharedInert();
        DefaultsStore::standard().keepChangesInMemory();
    }
    // In a render the former settings are copied into memory only: the first
    // ordinary start copies them for good.
    migrateLegacyDefaults();
    switch (mode.kind) {
    case Mode::Kind::probe:
        endProcess(Probe::run(argc, argv));
    case Mode::Kind::windowPreview:
        endProcess(Snapshot::windowPreview(argc, argv, mode.screen, mode.png));
    case Mode::Kind::settingsPreview:
        endProcess(Snapshot::settingsPreview(argc, argv, mode.png));
    case Mode::Kind::questionPreview:
        endProcess(Snapshot::questionPreview(argc, argv, mode.png, mode.scrollTo));
    case Mode::Kind::shots:
        endProcess(Snapshot::run(argc, argv, std::string(), mode.shotsDir));
    case Mode::Kind::snapshot:
        endProcess(Snapshot::run(argc, argv, mode.png, std::nullopt));
    case Mode::Kind::app:
    case Mode::Kind::help:
    case Mode::Kind::version:
    case Mode::Kind::refused:
        break;
    }

    // From here on a termination signal ends the event loop normally, so the
    // delegate's termination always runs (also for a signal that arrives before
    // the loop has started).
    QuitSignals::install();
    // Taken before the application object, whose X11 platform consumes the startup id.
    const std::optional<std::string> activationToken = Activation::launchToken();
    QApplication app(argc, argv);
    // A second start of this program brings the running copy's window up instead.
    if (AppDelegate::handOverToRunningCopy(activationToken)) endProcess(0);
    QApplication::setApplicationName(QStringLiteral("Tollbeam"));
    QApplication::setApplicationVersion(QStringLiteral(TOLLBEAM_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("dev.tollbeam.Tollbeam"));
    // A menu-bar app: closing its last window does not end it.
    app.setQuitOnLastWindowClosed(false);
    Style::installAppLook();
    Style::watchReduceMotion();
    // Every window and dialog of the app opens, and stays, inside the screens.
    ScreenKeeper::install();
    QuitSignals::watch(&app, &quitApplication);
    AppShortcuts shortcuts(&quitApplication);
    app.installEventFilter(&shortcuts);

    AppDelegate delegate;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);
    endProcess(app.exec());
}

}  // namespace Launcher

AppShortcuts::AppShortcuts(std::function<void()> quit, QObject* parent) : QObject(parent), quit_(std::move(quit)) {}

bool AppShortcuts::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const auto mods = key->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    if (mods != Qt::ControlModifier) return false;
    if (key->key() == Qt::Key_Q) {
        if (quit_) quit_();
        return true;
    }
    if (key->key() == Qt::Key_W) {
        if (auto* w = qobject_cast<QWidget*>(watched)) {
            w->window()->close();
            return true;
        }
    }
    return false;
}

}  // namespace Tollbeam
