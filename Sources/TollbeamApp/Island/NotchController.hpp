#pragma once
// The island at the top centre of the screen: its modes, tabs, where it sits,
// and the controller that owns its panel and its 0.2 s tick.
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "Model/ActivityMonitor.hpp"
#include "Model/NotchGeometry.hpp"
#include "Model/RequestActions.hpp"
#include "RozuVadi/Bridge.hpp"

class QMessageBox;
class QTimer;
class QWidget;

namespace Tollbeam {

class AppModel;
class DefaultsStore;
class HooksStatus;
class DesktopApps;
class KeyActivity;
class SerialExecutor;
class PointerSource;
class ScreenInfo;

// What the inbox side of the controller talks to; every empty member means
// the real service.
struct RequestServices {
    using Request = RozuVadi::Bridge::Request;
    // Reads the bridge's pending requests; runs on `queue`, never on the main thread.
    std::function<std::vector<Request>(RozuVadi::Time)> pending;
    std::shared_ptr<SerialExecutor> queue;  // default: its own worker thread
    // Writes an answer; false when it could not be written.
    std::function<RozuVadi::Bridge::Delivery(const RozuVadi::Bridge::Response&)> respond;
    // Removes a request's inbox file.
    std::function<void(const std::string&)> remove;
    // Hears every poll's whole list (away-mode sounds).
    std::function<void(const std::vector<Request>&)> away;
    DefaultsStore* defaults = nullptr;
    DesktopApps* desktop = nullptr;
    // The helper tool the hooks run; default: the one beside the application.
    std::filesystem::path helper;
    std::function<bool()> claudePresent;
    // Shows an installation error to the user; default: an alert over the
    // island run through `runAlert`, the island's tick paused meanwhile.
    std::function<void(const QString&)> alert;
    // Runs a modal alert; default: shown, raised, activated, then run.
    std::function<int(QMessageBox&)> runAlert;
    // What Claude Code's settings say about our hooks, read off the main thread.
    HooksStatus* hooks = nullptr;
    bool hooksOffer = true;  // set up the offer at creation
};

class NotchController final : public QObject {
    Q_OBJECT
public:
    using Time = RozuVadi::Time;
    struct Options {
        std::function<Time()> now;                        // default: the system clock
        ScreenInfo* screens = nullptr;                    // default: ScreenInfo::shared()
        PointerSource* pointer = nullptr;                 // default: PointerSource::shared()
        KeyActivity* keys = nullptr;                      // default: KeyActivity::shared()
        ActivityMonitor::Options monitor;                 // how the owned monitor scans
        // The agents running inside the frontmost application; default: the monitor's.
        std::function<std::vector<AgentProcess>()> frontAgents;
        std::function<void(Time)> heartbeat;              // default: Bridge::touchHeartbeat
        // How often the heartbeat is touched, on a timer of its own that keeps
        // running while a menu, dialog or alert of the island is open.
        std::chrono::milliseconds heartbeatEvery{5000};
        // Hands keep-awake the number of working turns (and the time when it is
        // above 0) and re-evaluates it; default: the app's KeepAwake, once made.
        std::function<void(int working, Time now)> keepAwake;
        // The name of the application with this process id; default: DesktopApps.
        std::function<std::optional<std::string>(std::int32_t pid)> appName;
        // Builds the island window for the controller; none in tests of the tick alone.
        std::function<QWidget*(NotchController&)> makePanel;
        bool startTimer = true;                           // the 0.2 s tick and the heartbeat's timer
        // The inbox's services (NotchRequests.cpp); tests replace them.
        RequestServices requests;
    };

    explicit NotchController(AppModel& model);
    NotchController(AppModel& model, Options options);
    ~NotchController() override;

    // The live controller, if any.
    static NotchController* current();

    NotchMode mode() const { return mode_; }
    NotchTab tab() const { return tab_; }
    void setTab(NotchTab tab);
    const NotchGeometry& geometry() const { return geometry_; }
    bool hasScreen() const { return hasScreen_; }
    const std::vector<RozuVadi::Bridge::Request>& requests() const { return requests_; }
    void setRequests(std::vector<RozuVadi::Bridge::Request> requests);
    AppModel& model() const { return model_; }
    ActivityMonitor& monitor() const { return *monitor_; }
    QWidget* panel() const { return panel_; }

    CompactContent compactContent() const;
    bool isTall() const;
    // Whether the island window lets clicks through to what lies under it.
    bool ignoresMouse() const { return ignoresMouse_; }

    // Keeps the island open until `until`, wherever the pointer is.
    void peek(Time until);
    // The tick pauses while one of the island's menus is open.
    void setMenuOpen(bool open) { menuOpen_ = open; }
    bool menuOpen() const { return menuOpen_; }

    // The inbox (NotchRequests.cpp).
    // Reads the bridge (off the main thread) and publishes the list with the
    // local cards and notices; a new blocking request or notice peeks the inbox.
    void pollRequests();
    // The rest of a poll once the bridge's list is read.
    void applyPoll(std::vector<RozuVadi::Bridge::Request> bridge);
    void raiseLocalNotices(const std::vector<RozuVadi::Bridge::Request>& bridge, Time now);
    void setUpHooksOffer();
    // Installs the hooks; false (after an alert) when that failed.
    bool turnOnHooks();
    // The card actions.
    void answer(const RozuVadi::Bridge::Response& response);
    void dismiss(const RozuVadi::Bridge::Request& request);
    void openHost(const RozuVadi::Bridge::Request& request);
    void drop(const std::string& id);
    // Closures that route a card's answers through this controller.
    RequestActions requestActions();
    const std::vector<RozuVadi::Bridge::Request>& localNotices() const { return localNotices_; }
    // The request the island shows now: the compact band's, or the inbox's
    // page while it is open; none while neither is on screen.
    std::optional<std::string> requestOnScreen() const;
    Time peekUntil() const { return peekUntil_; }

    // Puts an alert of the island (not yet shown) where it can be read whole and
    // answered: centred under the open island, or, where the screen has no room
    // for it there, under the band with the island drawn in while it shows.
    void placeAlert(QWidget& alert);

    // One step of the island's clock; the timer calls it every 0.2 s.
    void tick();
    void placePanel();
    void setMode(NotchMode mode);
    void updateDetection();
    std::int64_t tickCount() const { return tickCount_; }

    // The island's own cards (the hooks offer and its confirmation).
    std::vector<RozuVadi::Bridge::Request> localCards;

signals:
    void modeChanged();
    void tabChanged();
    void geometryChanged();
    void requestsChanged();
    void ignoresMouseChanged(bool ignores);
    void compactContentChanged();
    // An answer could not be written; its card stays.
    void answerFailed(const QString& id);

private:
    void initRequests();
    bool compactWanted(bool typing) const;
    std::vector<AgentProcess> frontAgents() const;
    QRectF hoverRect() const;
    QRectF expandedRect() const;
    double expandedHeight() const;
    void setIgnoresMouse(bool ignores);

    AppModel& model_;
    Options options_;
    NotchMode mode_ = NotchMode::hidden;
    NotchTab tab_ = NotchTab::next;
    NotchGeometry geometry_;
    bool hasScreen_ = false;
    std::vector<RozuVadi::Bridge::Request> requests_;
    std::unique_ptr<ActivityMonitor> monitor_;
    QPointer<QWidget> panel_;
    QTimer* timer_ = nullptr;
    QTimer* heartbeat_ = nullptr;
    QTimer* hideWork_ = nullptr;
    Time lastTyping_{};
    std::optional<Time> hoverSince_;
    std::optional<Time> outsideSince_;
    Time peekUntil_{};
    std::int64_t tickCount_ = 0;
    bool ignoresMouse_ = true;
    bool menuOpen_ = false;
    CompactContent lastCompact_ = CompactContent::prices;

    // The inbox.
    std::unordered_set<std::string> seenRequestIds_;
    std::vector<RozuVadi::Bridge::Request> localNotices_;
    // When each local notice was first on screen: it lives 10 s from then, and
    // waits behind what the island shows until it has been.
    std::map<std::string, Time> noticeShownAt_;
    std::set<std::string> announcedTurns_;
    // Answered here while the hook has not yet taken its file away.
    std::set<std::string> answeredIds_;
    bool pollInFlight_ = false;
};

}  // namespace Tollbeam
