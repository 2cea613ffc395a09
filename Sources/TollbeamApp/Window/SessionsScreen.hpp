#pragma once
// The Sessions section: every recent agent session with its status and cost,
// grouped by recency, narrowed by a search and an agent filter, with a detail
// panel for the selected one. The rules (status, filter, groups) live apart
// from the widgets so that they can be checked with a given now and calendar.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <QAbstractScrollArea>
#include <QColor>
#include <QDate>
#include <QDateTime>
#include <QPixmap>
#include <QPointer>
#include <QRegion>
#include <QTimeZone>
#include <QWidget>

#include "RozuVadi/Bridge.hpp"
#include "RozuVadi/LiveTurn.hpp"
#include "RozuVadi/Models.hpp"

class QLineEdit;
class QPainter;
class QTimer;
class QVariantAnimation;

namespace Tollbeam {

class AppModel;
class MainWindow;
class SerialExecutor;
class SessionDetail;
class ScreenTitle;
class FilterChip;
class SessionListView;

// What a session is doing, as the Sessions screen shows it.
enum class SessionStatus { needsYou = 0, working = 1, done = 2, idle = 3 };
std::optional<SessionStatus> sessionStatusFromRaw(int raw);
QColor color(SessionStatus s);
// "Needs you", "Working", "Done", "Idle".
QString label(SessionStatus s);

namespace SessionRules {
using Time = RozuVadi::Time;
using Session = std::shared_ptr<const RozuVadi::SessionData>;

// The calendar that days are counted in: a given time zone, or the local time
// of the process when none is given.
struct Calendar {
    std::optional<QTimeZone> zone;
    QDateTime at(Time t) const;
    QDate date(Time t) const { return at(t).date(); }
};

inline constexpr double doneWindow = 1800;     // seconds since the last activity that still count as done
inline constexpr double weekWindow = 604800;   // the rolling week of "This week"
inline constexpr std::size_t listLimit = 400;  // sessions grouped and listed

// The sessions that wait on the user: those with a pending permission or question.
std::set<std::string> needsSet(const std::vector<RozuVadi::Bridge::Request>& pending);

SessionStatus status(const RozuVadi::SessionData& session, const std::set<std::string>& needs,
                     const std::map<std::string, RozuVadi::TurnSnapshot>& liveTurns, Time now);

// "0 Active", "1 Today", "2 Yesterday", "3 This week" or "4 Older".
std::string groupKey(const RozuVadi::SessionData& session, SessionStatus status, Time now,
                     const Calendar& calendar);
// The header a key shows: the key without its first two characters.
QString groupTitle(const std::string& key);

// The query lower-cased once; the filter compares against it.
std::string lowered(const std::string& query);
// The agent filter and the lower-cased query: in the title or project name
// (lower-cased), or a prefix of the id (as written).
bool passes(const RozuVadi::SessionData& session, const std::optional<RozuVadi::Agent>& agent,
            const std::string& loweredQuery);

// The lower-cased title and project name of each session, made once per session
// record: records never change, so a keystroke only searches.
class SearchIndex {
public:
    struct Texts {
        std::string title;    // lower-cased displayTitle
        std::string project;  // lower-cased projectName
        Session keep;         // holds the record, so its address is never reused while indexed
    };
    const Texts& of(const Session& session);
    void clear() { texts_.clear(); }
    std::size_t size() const { return texts_.size(); }

private:
    std::unordered_map<const RozuVadi::SessionData*, Texts> texts_;
};
bool passes(const RozuVadi::SessionData& session, const SearchIndex::Texts& texts,
            const std::optional<RozuVadi::Agent>& agent, const std::string& loweredQuery);

struct Entry {
    Session session;
    SessionStatus status = SessionStatus::idle;
};
struct Group {
    std::string key;
    std::vector<Entry> entries;
};
struct Listing {
    std::size_t matched = 0;  // every session that passed, also beyond the listed ones
    std::vector<Group> groups;
};
// Filters `recent` (kept in its order), groups the first 400 that pass.
Listing list(const std::vector<Session>& recent, const std::string& query,
             const std::optional<RozuVadi::Agent>& agent, const std::set<std::string>& needs,
             const std::map<std::string, RozuVadi::TurnSnapshot>& liveTurns, Time now, const Calendar& calendar,
             SearchIndex* index = nullptr);

// "12 sessions · 1 working · 2 need you".
QString subtitle(std::size_t matched, std::size_t working, std::size_t needs);
}  // namespace SessionRules

class SessionsScreen : public QWidget {
    Q_OBJECT
public:
    using Status = SessionStatus;
    using Time = RozuVadi::Time;

    // The pieces a screen reads besides the model; tests give their own.
    struct Options {
        // Lists the bridge's pending requests (off the main thread).
        std::function<std::vector<RozuVadi::Bridge::Request>()> pending;
        std::shared_ptr<SerialExecutor> pollQueue;  // default: bridgeReads()
        std::function<Time()> now;                  // default: the system clock
        SessionRules::Calendar calendar;
        int pollIntervalMs = 1000;
    };
    SessionsScreen(AppModel& model, MainWindow& nav, QWidget* parent = nullptr);
    SessionsScreen(AppModel& model, MainWindow& nav, Options options, QWidget* parent = nullptr);
    ~SessionsScreen() override;
    // The worker every screen reads the bridge on by default; it lives for the process.
    static std::shared_ptr<SerialExecutor> bridgeReads();

    const QString& query() const { return query_; }
    void setQuery(const QString& query);
    const std::optional<RozuVadi::Agent>& agent() const { return agent_; }
    void setAgent(std::optional<RozuVadi::Agent> agent);
    const std::optional<std::string>& selected() const { return selected_; }
    void setSelected(std::optional<std::string> id);

    const std::set<std::string>& needs() const { return needs_; }
    const SessionRules::Listing& listing() const { return listing_; }
    // Polls the bridge now (the timer does so every second).
    void pollNeeds();

    // Pieces, for tests and the preview renderer.
    ScreenTitle* header() const { return title_; }
    QLineEdit* searchField() const { return search_; }
    SessionListView* list() const { return list_; }
    SessionDetail* detail() const { return detail_; }
    const std::vector<FilterChip*>& chips() const { return chips_; }

protected:
    void showEvent(QShowEvent* e) override;

private:
    void scheduleRebuild();
    void rebuild();
    void consumeFocus();
    void updateDetail();
    Time now() const;

    AppModel& model_;
    MainWindow& nav_;
    Options options_;
    QString query_;
    std::optional<RozuVadi::Agent> agent_;
    std::optional<std::string> selected_;

    std::set<std::string> needs_;
    SessionRules::Listing listing_;
    SessionRules::SearchIndex index_;
    bool rebuildQueued_ = false;
    bool polling_ = false;

    ScreenTitle* title_ = nullptr;
    QLineEdit* search_ = nullptr;
    std::vector<FilterChip*> chips_;
    SessionListView* list_ = nullptr;
    QWidget* rule_ = nullptr;
    SessionDetail* detail_ = nullptr;
    QTimer* pollTimer_ = nullptr;
};

// The list of the Sessions screen: the groups with pinned headers and one
// painted row per session. Rows are drawn only where they are on screen.
class SessionListView : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int sidePadding = 14;
    static constexpr int bottomPadding = 20;
    static constexpr int spacing = 4;

    SessionListView(AppModel& model, QWidget* parent = nullptr);

    void setContent(const SessionRules::Listing* listing, const std::optional<std::string>& selected,
                    const QString& emptyText, std::function<RozuVadi::Time()> now);
    // The row of a session id, in content coordinates; empty when not listed.
    QRect rowRect(const std::string& id) const;
    // The session of the row under a viewport point.
    std::optional<std::string> idAt(QPoint viewportPoint) const;
    // Scrolls so that the row of `id` is centred; false when it is not listed.
    bool centreOn(const std::string& id);
    const QString& emptyText() const { return emptyText_; }
    int contentHeight() const { return contentHeight_; }
    int rowHeight() const;
    int headerHeight() const;
    // The row the keyboard is on: Tab and Shift+Tab go from row to row, Space
    // and Return open it.
    const std::optional<std::string>& focusedRow() const { return focusId_; }
    // The pulse of the working rows' dots: it runs only while one is listed and
    // on screen, and each step repaints only pulseRegion().
    QVariantAnimation* pulse() const { return pulse_; }
    QRegion pulseRegion() const;

Q_SIGNALS:
    void rowClicked(const std::string& id);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void leaveEvent(QEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    bool viewportEvent(QEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    struct Item {
        int group;
        int entry;  // -1: the group's header
        int top;
        int height;
    };
    void layoutItems();
    void updateScrollBar();
    void setHover(std::optional<std::string> id);
    void startPulse();
    // The listed ids in order.
    std::vector<std::string> rowIds() const;
    // Puts the keyboard on the row `by` rows from the current one; false past either end.
    bool stepRow(int by);
    void focusRow(std::optional<std::string> id);
    // The rings of the working rows on screen, in viewport coordinates.
    struct Ring {
        QRect bounds;
        QPointF centre;
    };
    std::vector<Ring> rings() const;
    void paintList(QPainter& p, const QRect& dirty, qreal phase);
    // A pulse step: the rings over what lies beneath them, kept from the last full paint.
    bool paintPulseStep(QPainter& p, const QRegion& dirty);

    AppModel& model_;
    const SessionRules::Listing* listing_ = nullptr;
    std::optional<std::string> selected_;
    std::optional<std::string> hover_;
    std::optional<std::string> pressed_;
    std::optional<std::string> focusId_;
    QString emptyText_;
    std::function<RozuVadi::Time()> now_;
    std::vector<Item> items_;
    std::vector<std::pair<int, int>> groupSpans_;  // per group: top of header, bottom of last row
    int contentHeight_ = 0;
    QVariantAnimation* pulse_ = nullptr;
    qreal pulsePhase_ = 0;
    std::set<std::string> working_;  // the listed working sessions
    std::vector<std::pair<Ring, QPixmap>> underlays_;  // each ring's square without the ring
};

}  // namespace Tollbeam
