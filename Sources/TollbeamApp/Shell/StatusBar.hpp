#pragma once
// Tollbeam's status item: the mark with a dollar amount beside it (the running
// turn's cost, else today's spend) and a menu rebuilt each time it opens (and
// as what it shows changes, for desktops that hold it beforehand), with
// the day's and the week's totals, the sessions that need attention or were
// active in the last hour, and the app's commands.
//
// The title and the menu rows are built by the pure functions of the StatusBar
// namespace; the desktop's faces (the StatusNotifierItem and the tray icon)
// only show them.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QIcon>
#include <QImage>
#include <QObject>
#include <QString>

#include "Controls/BrandMark.hpp"
#include "Window/MainWindow.hpp"
#include "Shell/StatusNotifier.hpp"
#include "RozuVadi/Bridge.hpp"
#include "RozuVadi/LiveTurn.hpp"
#include "RozuVadi/Models.hpp"
#include "RozuVadi/Estimator.hpp"

class QTimer;

namespace Tollbeam {

class AppModel;
class AppSettings;
class DefaultsStore;

namespace StatusBar {

// What the item shows beside the mark.
struct Title {
    QString text;           // empty while loading, else one space and an amount
    bool semibold = false;  // while a turn is live
    QString toolTip;
    bool operator==(const Title&) const = default;
};

Title title(bool loading, const std::optional<RozuVadi::TurnSnapshot>& liveTurn, double todayTotal);

// The sessions that wait for an answer: those of the blocking requests.
std::set<std::string> needsYou(const std::vector<RozuVadi::Bridge::Request>& pending);

inline constexpr std::size_t maxSessionRows = 6;
inline constexpr std::int64_t titleCharacters = 38;
inline constexpr double recentSeconds = 3600;
inline const QString titleSeparator = QStringLiteral("  —  ");

// The first 38 characters of a session's title, whole characters only, on one line.
QString cutTitle(const std::string& displayTitle);

// "● Needs you", "● Working · $0.31", "Done just now", "Done 4m ago".
QString sessionStatus(bool needsYou, const RozuVadi::TurnSnapshot* liveTurn,
                      std::optional<RozuVadi::Time> lastActivity, RozuVadi::Time now);

// Everything one opening of the menu reads.
struct MenuState {
    double todayTotal = 0;
    double weekTotal = 0;
    RozuVadi::SessionList recentSessions;  // most recent activity first
    std::map<std::string, RozuVadi::TurnSnapshot> liveTurns;
    // A session's Done age counts from its finished turn's end when that is
    // later than its log's last activity as last refreshed.
    std::map<std::string, RozuVadi::TurnSnapshot> finishedTurns;
    std::set<std::string> needsYou;
    bool awayMode = false;
    RozuVadi::Time now{};
};

// What the menu's commands do.
struct MenuActions {
    std::function<void()> openWindow;
    std::function<void()> newChat;
    std::function<void(const std::string& sessionId)> showSession;
    std::function<void()> toggleAwayMode;
    std::function<void()> showSpend;
    std::function<void()> showSettings;
    std::function<void()> quit;
    // The agent's product logo, any size; null for none.
    std::function<QImage(RozuVadi::Agent)> logo;
};

// Stable row ids, so a host keeps its place across rebuilds.
namespace MenuId {
inline constexpr int openWindow = 1;
inline constexpr int newChat = 2;
inline constexpr int topSeparator = 3;
inline constexpr int totals = 4;
inline constexpr int placeholder = 5;
inline constexpr int firstSession = 10;  // up to 15
inline constexpr int middleSeparator = 20;
inline constexpr int awayMode = 21;
inline constexpr int spend = 22;
inline constexpr int settings = 23;
inline constexpr int bottomSeparator = 24;
inline constexpr int quit = 25;
}  // namespace MenuId

// `nextChange` (when given) is set to the first moment after `state.now` at
// which the passing of time alone changes a row (an age moves on, a session
// leaves the last hour), or to nothing when no row shows an age.
std::vector<StatusMenuEntry> menu(const MenuState& state, const MenuActions& actions,
                                  std::optional<RozuVadi::Time>* nextChange = nullptr);

}  // namespace StatusBar

class StatusBarController final : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::unique_ptr<StatusNotifier> notifier;  // default: the desktop's status item
        AppSettings* settings = nullptr;           // default: AppSettings::shared()
        DefaultsStore* defaults = nullptr;         // default: the standard user defaults
        // The requests waiting for an answer; default: the island's last published
        // list (the bridge is the island's to read, off the main thread).
        std::function<std::vector<RozuVadi::Bridge::Request>()> pending;
        std::function<RozuVadi::Time()> now;                              // default: the current time
        std::function<void(std::optional<MainSection>, std::optional<std::string>, bool)> showWindow;
        std::function<void()> quit;                  // default: ends the event loop
        std::function<QImage(RozuVadi::Agent)> logo;  // default: the product's logo
        bool startTimer = true;
    };

    static constexpr int refreshIntervalMs = 2000;

    explicit StatusBarController(AppModel& model);
    StatusBarController(AppModel& model, Options options);
    ~StatusBarController() override;

    // Sets the label and tool tip from the model; an unchanged title touches nothing.
    void refreshTitle();
    // One step of the 2 s timer: the title, and the menu when the requests that
    // need an answer or the time shown in a row moved on.
    void refresh();
    // The menu rows, as built each time the menu opens (or the desktop asks for it).
    std::vector<StatusMenuEntry> menuNeedsUpdate();

    const StatusBar::Title& title() const { return title_; }
    StatusNotifier& notifier() { return *notifier_; }

    using MarkInk = Tollbeam::MarkInk;
    static QImage markImage(MarkInk ink, int pixels) { return Tollbeam::markImage(ink, pixels); }
    // The mark as the panel shows it, `pixels` square: a white disc with a dark
    // edge and a dark letter, which reads on light and dark panels alike (hosts
    // draw the picture as given). Null when it does not decode.
    static QImage panelMarkImage(int pixels);
    // The mark for the desktop's panel, built once; null when it does not decode.
    static const QIcon& markIcon();

private:
    // Tells the face, once per burst of changes, that the menu may read differently.
    void menuMayHaveChanged();

    AppModel& model_;
    Options options_;
    std::unique_ptr<StatusNotifier> notifier_;
    QTimer* timer_ = nullptr;
    StatusBar::Title title_;
    bool titled_ = false;
    bool menuQueued_ = false;
    // What the last menu built depends on besides the model's signals.
    std::set<std::string> menuNeedsYou_;
    std::optional<RozuVadi::Time> menuNextChange_;
};

}  // namespace Tollbeam
