#include "Shell/AppDelegate.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Controls/CardShape.hpp"
#include "Island/AppMenu.hpp"
#include "Island/FeedIsland.hpp"
#include "Model/ActionsFeed.hpp"
#include "Model/AppModel.hpp"
#include "Model/ChatModel.hpp"
#include "Island/IslandPanels.hpp"
#include "Model/KeepAwake.hpp"
#include "Window/MainWindow.hpp"
#include "Island/NotchController.hpp"
#include "Island/NotchPanel.hpp"
#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/Bridge.hpp"
#include "Window/Screens.hpp"
#include "Model/Settings.hpp"
#include "Platform/DefaultsStore.hpp"
#include "Platform/RunningCopy.hpp"
#include "Shell/StatusBar.hpp"

namespace Tollbeam {

namespace fs = std::filesystem;

namespace {

std::optional<pid_t> pidFromName(const std::string& name) {
    if (name.empty() || name.size() > 9 || !std::all_of(name.begin(), name.end(), ::isdigit)) return std::nullopt;
    return static_cast<pid_t>(std::stol(name));
}

// The home folder a process of `uid` works with: its HOME when absolute, else the user database's.
fs::path homeOf(const fs::path& procDir, uid_t uid) {
    std::ifstream in(procDir / "environ", std::ios::binary);
    std::string entry;
    // A process's environment is small; stop at a sane size all the same.
    size_t read = 0;
    while (read < (1u << 20) && std::getline(in, entry, '\0')) {
        read += entry.size() + 1;
        if (entry.rfind("HOME=", 0) == 0) {
            fs::path home = entry.substr(5);
            if (home.is_absolute()) return home;
            break;
        }
    }
    if (const passwd* pw = ::getpwuid(uid); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

// Whether this copy held the bus name as it started: later starts of the same
// program file then hand over to it by themselves.
bool heldBusName = false;

}  // namespace

std::vector<pid_t> otherInstances(const fs::path& procRoot, uid_t uid, pid_t self, const fs::path& home) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (fs::directory_iterator it(procRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const auto pid = pidFromName(it->path().filename().string());
        if (!pid || *pid == self || *pid <= 0) continue;
        struct stat st = {};
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        std::error_code linkError;
        std::string exe = fs::read_symlink(it->path() / "exe", linkError).filename().string();
        if (linkError) continue;
        // A copy whose program file was replaced since it started still counts.
        constexpr std::string_view deleted = " (deleted)";
        if (exe.size() > deleted.size() && exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
        if (std::find(instanceNames.begin(), instanceNames.end(), exe) == instanceNames.end()) continue;
        // Another home is another set of defaults and bridge: not a competing copy.
        if (homeOf(it->path(), uid) != home) continue;
        out.push_back(*pid);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool runsProgram(const fs::path& procRoot, pid_t pid, const fs::path& program) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink(procRoot / std::to_string(pid) / "exe", ec);
    return !ec && !program.empty() && exe == program;
}

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {}

bool AppDelegate::handOverToRunningCopy(const std::optional<std::string>& activationToken) {
    // Holding the name, this is the running copy: there is no one to hand over to.
    if (RunningCopy::announce()) {
        heldBusName = true;
        return false;
    }
    // Otherwise this start waits in line for the name behind the copy that holds it,
    // whatever that copy's program file is called.
    const auto running = RunningCopy::holder();
    if (!running) return false;
    const fs::path home = RozuVadi::AppPaths::home();
    const fs::path procDir = fs::path("/proc") / std::to_string(running->pid);
    struct stat st = {};
    // Another user's or another home's copy has other settings and another bridge: not ours to steer.
    if (::stat(procDir.c_str(), &st) != 0 || st.st_uid != ::getuid() || homeOf(procDir, st.st_uid) != home)
        return false;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !runsProgram("/proc", running->pid, self)) {
        // Another build: it is asked to quit, and this one takes the name once it has.
        ::kill(running->pid, SIGTERM);
        return false;
    }
    if (!RunningCopy::askToReopen(*running, activationToken)) return false;
    for (pid_t pid : otherInstances("/proc", ::getuid(), ::getpid(), home))
        if (pid != running->pid) ::kill(pid, SIGTERM);
    return true;
}

void AppDelegate::applicationDidFinishLaunching() {
    quitOtherInstances();
    if (started_) return;
    started_ = true;
    // The surfaces meet here: the Actions feed answers through the island, and
    // the island's menu opens the main window.
    ActionsFeed::Options feed;
    feed.island = liveIslandForFeed();
    // Until the island reads the inbox, the feed does, each record cut to what
    // the views show as it is read (its reads run one at a time).
    feed.pending = Cards::shapedInbox();
    ActionsFeed::configureShared(std::move(feed));
    AppMenu::setWindowOpener([] { MainWindow::shared().show(); });
    installScreens();
    AppModel& model = AppModel::shared();  // starts the first refresh
    // Keep-awake: made now (its probes answer later), and told of every change
    // to its two settings.
    KeepAwake::shared();
    AppSettings::setReevaluateHook([] {
        if (auto* awake = KeepAwake::existing()) awake->reevaluate();
    });
    installIslandPanels();
    NotchController::Options island;
    island.makePanel = [](NotchController& controller) -> QWidget* { return new NotchPanel(controller); };
    notch = new NotchController(model, std::move(island));
    notch->setParent(this);
    statusBar = new StatusBarController(model);
    statusBar->setParent(this);
    // From now on a second start of this program re-opens this copy.
    RunningCopy::onReopen(
        [this](std::optional<std::string> activationToken) { applicationShouldHandleReopen(false, activationToken); });
}

bool AppDelegate::applicationShouldHandleReopen(bool, const std::optional<std::string>& activationToken) {
    MainWindow::shared().present(activationToken);
    return false;
}

void AppDelegate::applicationWillTerminate() {
    RozuVadi::Bridge::stopHeartbeat();
    // No agent may run on unseen once its chat is gone.
    ChatStore::shared().stopAll();
    // Both holds end with us in any case; releasing them here also runs the
    // lid-closed release steps.
    AppSettings::setReevaluateHook({});
    if (auto* awake = KeepAwake::existing()) awake->releaseAll();
    // A change still waiting for the settings lock gets a moment to land.
    DefaultsStore::standard().flush(std::chrono::milliseconds(500));
}

void AppDelegate::quitOtherInstances() {
    // A polite request to each; nothing is awaited, and a copy that refuses keeps running.
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    for (pid_t pid : otherInstances("/proc", ::getuid(), ::getpid(), RozuVadi::AppPaths::home())) {
        // A start of this very program file while this copy holds the bus name is
        // handing over to it (and then ends): it is not asked to quit.
        if (heldBusName && !ec && runsProgram("/proc", pid, self)) continue;
        ::kill(pid, SIGTERM);
    }
}

}  // namespace Tollbeam
