/*
 * Runs the island as a state machine stepped by a repeating tick, which rescans for agents, reads
 * the pointer and the last key press, and from these picks hidden, compact or expanded. Mode
 * changes go through setMode, which shows the panel at once, hides it after a delay and tells the
 * model whether the island is open. updateDetection hands the model the running and frontmost
 * sessions when the monitor reports a change, when new sessions appear and when typing resumes.
 * The constructor fills in the missing clock and platform services before the monitor, panel and
 * timers use them.
 */
#include "Island/NotchController.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <chrono>

#include "Model/AppModel.hpp"
#include "Model/KeepAwake.hpp"
#include "Platform/DesktopApps.hpp"
#include "Platform/KeyActivity.hpp"
#include "Platform/PointerSource.hpp"
#include "Platform/ScreenInfo.hpp"
#include "Model/Settings.hpp"

namespace Tollbeam {

using namespace std::chrono;
using RozuVadi::Bridge::Request;

namespace {

// A destructor clears this only if it still points at its own object, so with two controllers the
// end of the older one leaves the newer one current.
NotchController* liveController = nullptr;

double secondsBetween(RozuVadi::Time from, RozuVadi::Time to) {
    return duration<double>(to - from).count();
}

constexpr auto kTick = milliseconds(200);
// In seconds, checked once per tick: a pointer first seen at 0 is too early at 0.2 and opens the
// island at about 0.4.
constexpr double kHoverDelay = 0.25;
// By the same steps, the collapse comes about 0.6 s after the pointer was first seen outside.
constexpr double kCollapseDelay = 0.45;
constexpr double kTypingWindow = 8;
constexpr int kHideDelayMs = 300;

}  // namespace


NotchController::NotchController(AppModel& model) : NotchController(model, Options{}) {}

NotchController::NotchController(AppModel& model, Options options)
    : QObject(nullptr), model_(model), options_(std::move(options)) {
    if (!options_.now) options_.now = [] { return time_point_cast<microseconds>(system_clock::now()); };
    if (!options_.screens) options_.screens = &ScreenInfo::shared();
    if (!options_.pointer) options_.pointer = &PointerSource::shared();
    if (!options_.keys) options_.keys = &KeyActivity::shared();
    if (!options_.heartbeat) options_.heartbeat = [](Time now) { RozuVadi::Bridge::touchHeartbeat(now); };
    if (!options_.keepAwake)
        // Only once the app has made keep-awake: the tick never starts it.
        options_.keepAwake = [](int working, Time now) {
            if (auto* awake = KeepAwake::existing()) {
                if (working > 0) awake->lastWorking = now;
                awake->working = working;
                awake->reevaluate();
            }
        };
    if (!options_.appName)
        options_.appName = [](std::int32_t pid) { return DesktopApps::shared().appName(pid_t(pid)); };
    // The epoch counts as long ago, so at the start no typing window is open and no peek holds the
    // island.
    lastTyping_ = Time{};
    peekUntil_ = Time{};

    // The monitor keeps the island's time, which also dates what it finds.
    if (!options_.monitor.now) options_.monitor.now = options_.now;
    monitor_ = std::make_unique<ActivityMonitor>(options_.monitor);
    // The panel is built against a partly built controller: the monitor exists, but the geometry,
    // timers and screen connections are not set yet.
    if (options_.makePanel) panel_ = options_.makePanel(*this);
    placePanel();
    liveController = this;

    // The QPointer turns the callback into a no-op if it is called after the controller is gone.
    monitor_->onChange = [self = QPointer<NotchController>(this)] {
        if (self) self->updateDetection();
    };
    monitor_->onScan = [self = QPointer<NotchController>(this)] {
        if (self) self->model_.noteAgentScan(self->monitor_->hosted());
    };
    // An agent usually starts before its log exists: its session is matched
    // once the refresh has found the log.
    connect(&model_, &AppModel::recentSessionsAppeared, this, &NotchController::updateDetection);

    hideWork_ = new QTimer(this);
    hideWork_->setSingleShot(true);
    hideWork_->setInterval(kHideDelayMs);
    // setMode stops this timer on every mode change, and the mode is checked again here, so an
    // island that came back within the 300 ms is not hidden.
    connect(hideWork_, &QTimer::timeout, this, [this] {
        if (mode_ == NotchMode::hidden && panel_) panel_->hide();
    });

    if (options_.startTimer) {
        timer_ = new QTimer(this);
        timer_->setInterval(kTick);
        connect(timer_, &QTimer::timeout, this, &NotchController::tick);
        timer_->start();
        // Hooks give up on the app once the heartbeat is 15 s old, so it is
        // touched apart from the tick, which stands still while a menu is open.
        heartbeat_ = new QTimer(this);
        heartbeat_->setInterval(options_.heartbeatEvery);
        connect(heartbeat_, &QTimer::timeout, this, [this] { options_.heartbeat(options_.now()); });
        heartbeat_->start();
        // Touched now as well, since the timer first fires only after a whole interval, 5 s by
        // default.
        options_.heartbeat(options_.now());
    }
    if (qGuiApp) {
        // At once, and again once the system has finished the change: a screen
        // that goes takes several steps (the primary moves, windows move to it,
        // the panels' area follows), and the island must end on the screen left.
        auto replace = [self = QPointer<NotchController>(this)] {
            if (!self) return;
            self->placePanel();
            QTimer::singleShot(0, self, [self] {
                if (self) self->placePanel();
            });
        };
        // Screens present now are connected in the loop below; one that is added later has to be
        // connected as it arrives.
        connect(qGuiApp, &QGuiApplication::screenAdded, this, [this, replace](QScreen* s) {
            connect(s, &QScreen::geometryChanged, this, replace);
            connect(s, &QScreen::availableGeometryChanged, this, replace);
            replace();
        });
        connect(qGuiApp, &QGuiApplication::screenRemoved, this, replace);
        connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, replace);
        for (QScreen* s : QGuiApplication::screens()) {
            connect(s, &QScreen::geometryChanged, this, replace);
            connect(s, &QScreen::availableGeometryChanged, this, replace);
        }
        // The band follows the top panel's height on the island's screen.
        ScreenInfo::onAreasChanged(this, replace);
    }
    initRequests();
}

NotchController::~NotchController() {
    if (liveController == this) liveController = nullptr;
    // The QPointer is null if something else has already destroyed the panel, which avoids a
    // second delete.
    if (panel_) delete panel_.data();
}

NotchController* NotchController::current() { return liveController; }

void NotchController::setTab(NotchTab tab) {
    if (tab_ == tab) return;
    tab_ = tab;
    emit tabChanged();
}

void NotchController::setRequests(std::vector<Request> requests) {
    if (requests_ == requests) return;
    requests_ = std::move(requests);
    emit requestsChanged();
}

// Only the first request counts: one that needs room but waits second does not make the island
// tall until it moves to the front.
bool NotchController::isTall() const {
    return tab_ == NotchTab::inbox && !requests_.empty() && needsRoom(requests_.front());
}

double NotchController::expandedHeight() const { return geometry_.expandedHeight(isTall()); }

QRectF NotchController::expandedRect() const {
    const double h = expandedHeight();
    return QRectF(geometry_.notch.center().x() - kExpandedWidth / 2, geometry_.screenTop, kExpandedWidth, h);
}

// While the island is not expanded, the area is widened by 6 at each side and 2 above and below.
// Hidden, with a 200 by 30 notch at screen top 0, it is 212 by 34 and runs from y = -2 to 32.
QRectF NotchController::hoverRect() const {
    if (mode_ == NotchMode::expanded) return expandedRect();
    double w = geometry_.notch.width();
    double h = geometry_.notch.height();
    if (mode_ == NotchMode::compact) h += kCompactExtra;
    return QRectF(geometry_.notch.center().x() - w / 2, geometry_.screenTop, w, h).adjusted(-6, -2, 6, 2);
}

std::vector<AgentProcess> NotchController::frontAgents() const {
    return options_.frontAgents ? options_.frontAgents() : monitor_->agentsInFrontmostApp();
}

void NotchController::placePanel() {
    const auto g = NotchGeometry::current(*options_.screens);
    // Without a screen geometry_ keeps its last value, and this flag makes tick hold the mode at
    // hidden and setMode leave the panel unshown. Placing never shows the panel; that is left to
    // setMode.
    hasScreen_ = g.has_value();
    if (!g) {
        // Nowhere to draw: the island stays out of sight until a screen returns.
        if (panel_) panel_->hide();
        return;
    }
    geometry_ = *g;
    if (panel_) {
        panel_->setGeometry(geometry_.panelFrame().toRect());
        panel_->update();
    }
    emit geometryChanged();
}

void NotchController::tick() {
    if (menuOpen_) return;
    const Time now = options_.now();
    const std::optional<QPointF> pointer = options_.pointer->position();

    monitor_->rescan(false);

    ++tickCount_;
    // With the 0.2 s timer, requests are polled about every 0.4 s and keep-awake is updated about
    // once a second.
    if (tickCount_ % 2 == 0) pollRequests();
    if (tickCount_ % 5 == 0) options_.keepAwake(int(model_.liveTurns().size()), now);

    const auto agents = frontAgents();
    bool typingRecently = false;
    if (!agents.empty()) {
        const auto age = options_.keys->secondsSinceLastKeyPress();
        // The limit spans three ticks, so a key press is still noticed when a tick comes late.
        if (age && *age < 0.6) {
            // This compares with the previous typing time, so it must come before the assignment
            // below. Detection is refreshed on the first key after a pause of more than 2 s, not
            // on each key.
            if (secondsBetween(lastTyping_, now) > 2) updateDetection();
            lastTyping_ = now;
        }
        // If the last key is noticed at second 10, typing counts as recent until just before
        // second 18.
        typingRecently = secondsBetween(lastTyping_, now) < kTypingWindow;
    }

    // Polling, keep-awake and key tracking above go on without a screen; only the steps for the
    // visible island are skipped.
    if (!hasScreen_) {
        setMode(NotchMode::hidden);
        return;
    }

    const QRectF hover = hoverRect();
    // An unknown pointer position takes the other branch, like a pointer outside, so an open
    // island can still collapse.
    if (pointer && hover.contains(*pointer)) {
        outsideSince_.reset();
        if (mode_ != NotchMode::expanded) {
            if (!hoverSince_) hoverSince_ = now;
            if (secondsBetween(*hoverSince_, now) > kHoverDelay) setMode(NotchMode::expanded);
        }
    } else {
        hoverSince_.reset();
        // While a peek holds, a pointer outside does not start the collapse clock. If the clock is
        // not already running, it starts on the first tick past peekUntil_.
        if (mode_ == NotchMode::expanded && now > peekUntil_) {
            if (!outsideSince_) outsideSince_ = now;
            if (secondsBetween(*outsideSince_, now) > kCollapseDelay)
                setMode(compactWanted(typingRecently) ? NotchMode::compact : NotchMode::hidden);
        }
    }
    // Hidden and compact follow the content on each tick without a delay, unlike opening and
    // collapsing.
    if (mode_ != NotchMode::expanded)
        setMode(compactWanted(typingRecently) ? NotchMode::compact : NotchMode::hidden);

    // Uses the mode as just decided, so an island that opened on this tick takes clicks at once.
    const bool overIsland = mode_ == NotchMode::expanded && pointer && expandedRect().contains(*pointer);
    setIgnoresMouse(!overIsland);

    // Typing and settings move the compact content without publishing anything else.
    if (const CompactContent c = compactContent(); c != lastCompact_) {
        lastCompact_ = c;
        emit compactContentChanged();
    }
}

void NotchController::setIgnoresMouse(bool ignores) {
    if (ignoresMouse_ == ignores) return;
    ignoresMouse_ = ignores;
    // The native window may not exist yet; then only the stored state and the signal change.
    if (panel_ && panel_->windowHandle()) panel_->windowHandle()->setFlag(Qt::WindowTransparentForInput, ignores);
    emit ignoresMouseChanged(ignores);
}

void NotchController::placeAlert(QWidget& alert) {
    // Its size as it will show: a message box settles its size as it is shown.
    alert.setAttribute(Qt::WA_DontShowOnScreen, true);
    alert.show();
    alert.hide();
    alert.setAttribute(Qt::WA_DontShowOnScreen, false);
    // The window manager's frame is not known before it is shown: a generous title bar.
    QMargins frame(2, 32, 2, 2);
    // Null margins mean the frame is still unknown, so the guess above stands.
    if (const QWindow* handle = alert.windowHandle(); handle && !handle->frameMargins().isNull())
        frame = handle->frameMargins();
    const QSize size = alert.size().expandedTo(alert.sizeHint());
    const QSizeF outer(size.width() + frame.left() + frame.right(), size.height() + frame.top() + frame.bottom());

    QRectF area;
    const QPointF centre = geometry_.notch.center();
    for (const auto& s : options_.screens->screens())
        if (s.frame.contains(centre)) area = s.visible;
    // If no screen contains the notch's centre, an area around it is made up, twice as wide and
    // four times as tall as the alert, to give the clamps below something to work with.
    if (area.isEmpty()) area = QRectF(centre.x() - outer.width(), geometry_.screenTop, 2 * outer.width(), 4 * outer.height());

    constexpr double gap = 8;
    // With the open island ending at 400 and an alert 300 high, the alert needs space down to 708:
    // an area ending at 800 has room, one ending at 700 does not.
    if (mode_ == NotchMode::expanded && expandedRect().bottom() + gap + outer.height() > area.bottom()) {
        // No room under the open island: it draws in to its band while the alert shows.
        setMode(compactWanted(false) ? NotchMode::compact : NotchMode::hidden);
        // The tick normally sets this, but it may be paused while the alert is open, so the change
        // is made here.
        setIgnoresMouse(true);
    }
    // Drawn in, the island is at most its compact band.
    const double islandBottom = mode_ == NotchMode::expanded
                                    ? expandedRect().bottom()
                                    : geometry_.screenTop + geometry_.notch.height() + kCompactExtra;
    // std::clamp needs its upper bound not to be below the lower one, which std::max ensures here
    // and for `left`. An alert taller than the area starts at the area's top edge.
    const double top = std::clamp(islandBottom + gap, area.top(), std::max(area.top(), area.bottom() - outer.height()));
    const double left = std::clamp(centre.x() - outer.width() / 2, area.left(),
                                   std::max(area.left(), area.right() - outer.width()));
    // Placed by its client area: window managers differ on where a moved window's frame goes.
    alert.setGeometry(QRect(QPointF(left + frame.left(), top + frame.top()).toPoint(), alert.size()));
}

// Waiting requests bring up the band whatever the settings say. The caller decides what counts as
// typing: placeAlert passes false, so recent typing alone does not keep the band there.
bool NotchController::compactWanted(bool typing) const {
    if (!requests_.empty()) return true;
    const auto& settings = AppSettings::shared();
    if (typing && settings.showTypingPrices() && model_.selectedSession()) return true;
    if (settings.showWorking() && model_.primaryLiveTurn()) return true;
    return false;
}

// Ranks requests over typing prices over working, as compactWanted does, but works out recent
// typing itself because it can be called outside a tick. Prices is also the fallback when nothing
// claims the band, so that result alone does not mean the band is wanted.
CompactContent NotchController::compactContent() const {
    if (!requests_.empty()) return CompactContent::requests;
    const auto& settings = AppSettings::shared();
    if (settings.showTypingPrices() && secondsBetween(lastTyping_, options_.now()) < kTypingWindow &&
        !frontAgents().empty())
        return CompactContent::prices;
    if (!settings.showWorking()) return CompactContent::prices;
    return model_.primaryLiveTurn() ? CompactContent::working : CompactContent::prices;
}

// The new time replaces that of an earlier peek, even if it is sooner. Without a screen, the next
// tick that runs sets the mode back to hidden.
void NotchController::peek(Time until) {
    peekUntil_ = until;
    setMode(NotchMode::expanded);
}

void NotchController::setMode(NotchMode m) {
    if (m == mode_) return;
    // Stopped first, so a hide left pending by an earlier change cannot act on the new mode.
    hideWork_->stop();
    if (m != NotchMode::hidden) {
        if (panel_ && !panel_->isVisible() && hasScreen_) panel_->show();
    } else {
        hideWork_->start();
    }
    // Stored before the signal, so slots that call mode() already see the new value.
    mode_ = m;
    emit modeChanged();
    model_.setPopoverVisible(m == NotchMode::expanded);
}

void NotchController::updateDetection() {
    std::set<std::string> running;
    for (const auto& p : monitor_->hosted()) {
        // Each process is looked up in a list of its own, so every hosted agent can contribute a
        // session; two that match the same session leave one id in the set.
        if (auto s = model_.session(std::vector<AgentProcess>{p})) running.insert(s->id);
    }
    if (running != model_.runningSessionIds()) model_.setRunningSessionIds(std::move(running));
    const auto agents = frontAgents();
    std::optional<std::string> detected;
    if (auto s = model_.session(agents)) detected = s->id;
    if (detected != model_.detectedSessionId()) model_.setDetectedSessionId(std::move(detected));
    std::optional<std::string> host;
    // Only the first agent in front names the host. With no agent, or no host process id, the
    // value stays empty and clears the name the model held.
    if (!agents.empty() && agents.front().hostPid) host = options_.appName(*agents.front().hostPid);
    if (host != model_.detectedHost()) model_.setDetectedHost(std::move(host));
}

}  // namespace Tollbeam
