/*
 * Filters, sorts and draws the list of agent sessions and keeps a detail panel beside it. The pure
 * functions turn the model's records, the query, the chosen agent, the waiting requests and the
 * clock into a grouped listing. The screen holds that state, and a change in it ends in rebuild(),
 * which makes a new listing, hands the list view a pointer to it and refreshes the panel. The view
 * works out row positions once per listing and paints, hit-tests and steps through them, reporting
 * a click by session id. Waiting requests are read on a worker queue and come back to the main
 * thread before they touch the screen.
 */
#include "Window/SessionsScreen.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QtMath>

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "Model/AppModel.hpp"
#include "Controls/CardShape.hpp"
#include "Controls/Controls.hpp"
#include "Window/MainWindow.hpp"
#include "Controls/Icons.hpp"
#include "Platform/SerialExecutor.hpp"
#include "RozuVadi/JSONL.hpp"
#include "Window/SessionViews.hpp"
#include "Controls/Theme.hpp"

namespace Tollbeam {

using RozuVadi::Agent;
using RozuVadi::SessionData;
using RozuVadi::Time;

// Checked before the cast, because a number outside 0 to 3 would give an enum value that the
// switches below have no case for.
std::optional<SessionStatus> sessionStatusFromRaw(int raw) {
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<SessionStatus>(raw);
}

QColor color(SessionStatus s) {
    switch (s) {
    case SessionStatus::needsYou: return Ink::warn();
    case SessionStatus::working: return Ink::thisChat();
    case SessionStatus::done: return Ink::secondary();
    case SessionStatus::idle: break;
    }
    return Ink::tertiary();
}

QString label(SessionStatus s) {
    switch (s) {
    case SessionStatus::needsYou: return QStringLiteral("Needs you");
    case SessionStatus::working: return QStringLiteral("Working");
    case SessionStatus::done: return QStringLiteral("Done");
    case SessionStatus::idle: break;
    }
    return QStringLiteral("Idle");
}

namespace SessionRules {

// Without a zone of its own the calendar uses the system's local time, so day boundaries fall at
// the user's midnight.
QDateTime Calendar::at(Time t) const {
    const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return zone ? QDateTime::fromMSecsSinceEpoch(ms, *zone) : QDateTime::fromMSecsSinceEpoch(ms);
}

// A set, so three blocking requests from one session count once. Requests that do not block, or
// carry no session id, are left out.
std::set<std::string> needsSet(const std::vector<RozuVadi::Bridge::Request>& pending) {
    std::set<std::string> out;
    for (const auto& r : pending)
        if (r.isBlocking() && r.sessionId) out.insert(*r.sessionId);
    return out;
}

// The order of the tests is the priority: a session with a live turn that also waits for an answer
// reads as needing the user. Without either, the age decides, and an age of exactly doneWindow is
// already idle. A session with no activity date is idle too.
SessionStatus status(const SessionData& session, const std::set<std::string>& needs,
                     const std::map<std::string, RozuVadi::TurnSnapshot>& liveTurns, Time now) {
    if (needs.count(session.id)) return SessionStatus::needsYou;
    if (liveTurns.count(session.id)) return SessionStatus::working;
    const auto last = session.lastActivity();
    if (!last) return SessionStatus::idle;
    return RozuVadi::Dates::seconds(*last, now) < doneWindow ? SessionStatus::done : SessionStatus::idle;
}

namespace {
// The leading digit gives the groups their order, since the listing sorts by key as text;
// groupTitle cuts it off again. Today and yesterday are calendar days, not spans of 24 hours:
// activity at 23:50 seen at 00:10 lands in Yesterday although it is twenty minutes old. The caller
// passes `today` so that one listing works it out once.
std::string groupKeyOn(const SessionData& session, SessionStatus status, Time now, const Calendar& calendar,
                       const QDate& today) {
    if (status == SessionStatus::needsYou || status == SessionStatus::working) return "0 Active";
    const auto last = session.lastActivity();
    if (!last) return "4 Older";
    const QDate day = calendar.date(*last);
    if (day == today) return "1 Today";
    if (day == today.addDays(-1)) return "2 Yesterday";
    // From here on elapsed seconds count instead of calendar days, so a session can move to Older
    // in the middle of a day.
    if (RozuVadi::Dates::seconds(*last, now) < weekWindow) return "3 This week";
    return "4 Older";
}
}  // namespace

std::string groupKey(const SessionData& session, SessionStatus status, Time now, const Calendar& calendar) {
    return groupKeyOn(session, status, now, calendar, calendar.date(now));
}

// Drops the digit and the space: "1 Today" becomes "Today". A key must therefore keep its
// one-digit prefix.
QString groupTitle(const std::string& key) { return QString::fromStdString(key).mid(2); }

// Goes through QString because lowering the bytes one by one would leave letters outside ASCII
// unchanged.
std::string lowered(const std::string& query) { return QString::fromStdString(query).toLower().toStdString(); }

namespace {
// The bytes are read as unsigned: where char is signed, a byte of a UTF-8 sequence would be
// negative and pass for ASCII.
bool isAscii(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// Gives ASCII text the same result as lowered() without converting to QString and back.
std::string lowerAny(const std::string& text) {
    if (!isAscii(text)) return lowered(text);
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Folds the text alone, so the caller must hand in a query that went through lowered() already; a
// capital left in it would match nothing in ASCII text.
bool containsLowered(const std::string& text, const std::string& loweredQuery) {
    // Plain ASCII text (most titles and folder names) needs no trip through QString.
    bool ascii = true;
    for (unsigned char c : text)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (!ascii) return lowered(text).find(loweredQuery) != std::string::npos;
    // std::search passes the text's character first and the query's second, which is why the
    // folding is on `a` alone.
    auto it = std::search(text.begin(), text.end(), loweredQuery.begin(), loweredQuery.end(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
    });
    return it != text.end();
}
}  // namespace

// Used when there is no index: lowers the project name and title at each call. The id matches from
// its start only, so "ab" finds "ab12" but not "12ab", while project and title match anywhere.
bool passes(const SessionData& session, const std::optional<Agent>& agent, const std::string& loweredQuery) {
    if (agent && session.agent != *agent) return false;
    if (loweredQuery.empty()) return true;
    if (session.id.compare(0, loweredQuery.size(), loweredQuery) == 0) return true;
    if (containsLowered(session.projectName(), loweredQuery)) return true;
    return containsLowered(session.displayTitle(), loweredQuery);
}

// Texts are made at the first request for a record and found by its address afterwards, so typing
// one more letter searches strings that are already lowered. The address is the whole key, so the
// index has to be cleared when the model replaces its records.
const SearchIndex::Texts& SearchIndex::of(const Session& session) {
    auto it = texts_.find(session.get());
    if (it != texts_.end()) return it->second;
    return texts_
        .emplace(session.get(), Texts{lowerAny(session->displayTitle()), lowerAny(session->projectName()), session})
        .first->second;
}

// The same rules as the overload above, with the lowered strings taken from the index. Change both
// together, or a listing would depend on whether an index was given.
bool passes(const SessionData& session, const SearchIndex::Texts& texts, const std::optional<Agent>& agent,
            const std::string& loweredQuery) {
    if (agent && session.agent != *agent) return false;
    if (loweredQuery.empty()) return true;
    if (session.id.compare(0, loweredQuery.size(), loweredQuery) == 0) return true;
    return texts.project.find(loweredQuery) != std::string::npos ||
           texts.title.find(loweredQuery) != std::string::npos;
}

// Walks the sessions once in the order given, so rows within a group keep that order. The index is
// optional and changes the cost, not the rules.
Listing list(const std::vector<Session>& recent, const std::string& query, const std::optional<Agent>& agent,
             const std::set<std::string>& needs, const std::map<std::string, RozuVadi::TurnSnapshot>& liveTurns,
             Time now, const Calendar& calendar, SearchIndex* index) {
    const std::string q = lowered(query);
    Listing out;
    std::map<std::string, std::vector<Entry>> byKey;
    // One date for the whole pass, so that two rows cannot be grouped against different days.
    const QDate today = calendar.date(now);
    for (const auto& s : recent) {
        if (!s) continue;
        if (!(index ? passes(*s, index->of(s), agent, q) : passes(*s, agent, q))) continue;
        // Counts first and cuts after, so the subtitle reports every match while the list stays
        // bounded: with listLimit + 5 matches, `matched` holds them all and the last five get no
        // row.
        if (++out.matched > listLimit) continue;
        const SessionStatus st = status(*s, needs, liveTurns, now);
        byKey[groupKeyOn(*s, st, now, calendar, today)].push_back({s, st});
    }
    // The map yields its keys in order, which puts "0 Active" first and "4 Older" last. A group is
    // created by its first entry, so none is empty. The entries are moved out, leaving byKey
    // spent.
    for (auto& [key, entries] : byKey) out.groups.push_back({key, std::move(entries)});
    return out;
}

QString subtitle(std::size_t matched, std::size_t working, std::size_t needs) {
    return QStringLiteral("%1 sessions · %2 working · %3 need you").arg(matched).arg(working).arg(needs);
}

}  // namespace SessionRules

namespace {

// The filter bar: the search box takes what the chips leave, at most 300
// points, and the chips follow it. Where that would leave the box too narrow to
// type in (the detail panel open in a narrow window), the chips move to a row of
// their own beneath it. Nothing overlaps at any width.
class FilterBarLayout final : public QLayout {
public:
    static constexpr int gap = 8;
    static constexpr int searchMax = 300;
    // The least width the box accepts beside the chips; with less room the bar breaks into rows.
    static constexpr int searchMin = 160;

    explicit FilterBarLayout(QWidget* parent) : QLayout(parent) {}
    // A QLayout subclass owns its items and has to delete them itself. takeAt(0) removes the item
    // from the list before it is deleted and gives null once the list is empty, which ends the
    // loop.
    ~FilterBarLayout() override {
        while (QLayoutItem* item = takeAt(0)) delete item;
    }
    // The order of adding carries meaning: place() treats the first item as the search box and the
    // rest as chips.
    void addItem(QLayoutItem* item) override { items_.append(item); }
    int count() const override { return int(items_.size()); }
    // Qt walks a layout by raising the index until it gets null, so an index past the end must
    // answer null rather than fail.
    QLayoutItem* itemAt(int i) const override { return i >= 0 && i < items_.size() ? items_[i] : nullptr; }
    QLayoutItem* takeAt(int i) override { return i >= 0 && i < items_.size() ? items_.takeAt(i) : nullptr; }
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    bool hasHeightForWidth() const override { return true; }
    // Runs the same placement as setGeometry without recording it, so the height promised and the
    // height used cannot differ.
    int heightForWidth(int width) const override {
        const QMargins m = contentsMargins();
        return place(width - m.left() - m.right(), nullptr) + m.top() + m.bottom();
    }
    // The width at which the box has its full 300 points and the chips still fit beside it.
    QSize sizeHint() const override {
        const QMargins m = contentsMargins();
        int w = searchMax;
        for (int i = 1; i < count(); ++i) w += gap + items_[i]->sizeHint().width();
        return QSize(w + m.left() + m.right(), heightForWidth(w + m.left() + m.right()));
    }
    // The widest chip sets the limit, since the chips can wrap one to a row and the box can shrink
    // with the bar.
    QSize minimumSize() const override {
        const QMargins m = contentsMargins();
        int w = 0;
        for (int i = 1; i < count(); ++i) w = std::max(w, items_[i]->sizeHint().width());
        return QSize(w + m.left() + m.right(), heightForWidth(w + m.left() + m.right()));
    }
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        const QRect r = rect.marginsRemoved(contentsMargins());
        std::vector<QRect> at;
        place(r.width(), &at);
        // place() counts from a corner at 0,0; the shift moves the result inside the margins. It
        // records one rectangle per item in item order, so the indices agree.
        for (int i = 0; i < count(); ++i) items_[i]->setGeometry(at[size_t(i)].translated(r.topLeft()));
    }

private:
    // Places the box (item 0) and the chips in `width`; returns the height used.
    int place(int width, std::vector<QRect>* at) const {
        if (items_.isEmpty()) return 0;
        const int boxHeight = items_[0]->sizeHint().height();
        int chips = 0, chipHeight = 0;
        for (int i = 1; i < count(); ++i) {
            const QSize s = items_[i]->sizeHint();
            chips += (i > 1 ? gap : 0) + s.width();
            chipHeight = std::max(chipHeight, s.height());
        }
        // What is left for the box beside the chips. With chips of 400 in a width of 600 it is
        // 192, enough for one row. In a width of 500 it is 92, below 160, so the chips move down
        // and the box gets its full 300.
        const int room = width - chips - gap;
        const bool oneRow = count() == 1 || room >= searchMin;
        // A box alone, or on a row of its own, may use the whole width up to searchMax. The lower
        // bound of 0 keeps a very narrow bar from giving a negative width.
        const int box = std::clamp(oneRow && count() > 1 ? room : width, 0, searchMax);
        const int rowHeight = oneRow ? std::max(boxHeight, chipHeight) : chipHeight;
        // On a shared row the box is centred on the taller of box and chips; on its own row it
        // starts at the top.
        if (at) at->push_back(QRect(0, oneRow ? (rowHeight - boxHeight) / 2 : 0, box, boxHeight));
        int x = oneRow ? box + gap : 0;
        int y = oneRow ? 0 : boxHeight + gap;
        for (int i = 1; i < count(); ++i) {
            const QSize s = items_[i]->sizeHint();
            // Wraps in the broken layout when the next chip would pass the edge. The test for x >
            // 0 lets a chip wider than the bar stay at the start of a row instead of leaving an
            // empty row above it.
            if (x > 0 && x + s.width() > width && !oneRow) {
                x = 0;
                y += chipHeight + gap;
            }
            if (at) at->push_back(QRect(QPoint(x, y + (rowHeight - s.height()) / 2), s));
            x += s.width() + gap;
        }
        return y + rowHeight;
    }
    QList<QLayoutItem*> items_;
};

// The rounded field behind the search text.
class SearchBox : public QWidget {
public:
    explicit SearchBox(QWidget* parent = nullptr) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(Style::continuousRect(QRectF(rect()), 9), Win::card());
    }
};

}  // namespace

SessionsScreen::SessionsScreen(AppModel& model, MainWindow& nav, QWidget* parent)
    : SessionsScreen(model, nav, Options{}, parent) {}

// Builds the header, filter bar, list and hidden detail panel, then connects the model, and fills
// everything last: rebuild() uses the title, the list and the panel, so they must exist by then.
// The first listing is made with no waiting requests; the first poll adds them.
SessionsScreen::SessionsScreen(AppModel& model, MainWindow& nav, Options options, QWidget* parent)
    : QWidget(parent), model_(model), nav_(nav), options_(std::move(options)) {
    setObjectName(QStringLiteral("sessionsScreen"));
    // Read like the island reads it: a record is parsed once, not on every poll,
    // and a huge one is cut before it is kept.
    if (!options_.pending)
        options_.pending = [read = Cards::shapedInbox()] { return read(RozuVadi::Bridge::currentTime()); };
    // Screens without a queue of their own share one, so their bridge reads go to the same worker.
    if (!options_.pollQueue) options_.pollQueue = bridgeReads();

    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Win::canvas());
    setPalette(pal);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* column = new QWidget(this);
    auto* col = new QVBoxLayout(column);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    auto* header = new QWidget(column);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(24, 22, 24, 14);
    // The zeros are a placeholder until rebuild() at the end of the constructor sets the counts.
    title_ = new ScreenTitle(QStringLiteral("Sessions"), SessionRules::subtitle(0, 0, 0), header);
    headerRow->addWidget(title_, 1, Qt::AlignBottom);
    col->addWidget(header);

    auto* bar = new QWidget(column);
    auto* barRow = new FilterBarLayout(bar);
    barRow->setContentsMargins(24, 0, 24, 12);
    auto* box = new SearchBox(bar);
    box->setFixedHeight(30);
    auto* boxRow = new QHBoxLayout(box);
    boxRow->setContentsMargins(10, 0, 10, 0);
    boxRow->setSpacing(6);
    boxRow->addWidget(new SymbolView(QStringLiteral("magnifyingglass"), 11, Ink::tertiary(), box));
    search_ = new QLineEdit(box);
    search_->setObjectName(QStringLiteral("sessionSearch"));
    search_->setFrame(false);
    search_->setPlaceholderText(QStringLiteral("Search title, project or ID"));
    search_->setFont(Style::font(12.5));
    QPalette sp = search_->palette();
    sp.setColor(QPalette::Base, Qt::transparent);
    sp.setColor(QPalette::Text, Ink::primary());
    sp.setColor(QPalette::PlaceholderText, Ink::tertiary());
    search_->setPalette(sp);
    search_->setAttribute(Qt::WA_TranslucentBackground);
    KeyFocus::attach(search_, {KeyFocus::rounded(9), {}, {}, box});
    boxRow->addWidget(search_, 1);
    // Must come before the chips, because FilterBarLayout takes its first item for the search box.
    barRow->addWidget(box);
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& t) { setQuery(t); });

    // Adds to chips_ in the order of the bar. setAgent relies on that order to tell which agent a
    // chip stands for.
    auto addChip = [&](const QString& text, std::optional<Agent> a) {
        auto* chip = new FilterChip(text, agent_ == a, [this, a] { setAgent(a); }, bar);
        chip->setObjectName(QStringLiteral("chip:") + text);
        chips_.push_back(chip);
        barRow->addWidget(chip);
    };
    addChip(QStringLiteral("All"), std::nullopt);
    // "All" holds index 0, so the chip at index i belongs to allCases[i - 1].
    for (Agent a : RozuVadi::AgentInfo::allCases) addChip(QString::fromUtf8(RozuVadi::toString(a)), a);
    col->addWidget(bar);

    list_ = new SessionListView(model_, column);
    // A click comes back as an id; setSelected then rebuilds, and the view learns of its selected
    // row through setContent.
    connect(list_, &SessionListView::rowClicked, this, [this](const std::string& id) { setSelected(id); });
    col->addWidget(list_, 1);
    outer->addWidget(column, 1);

    rule_ = new QWidget(this);
    rule_->setFixedWidth(1);
    rule_->setAutoFillBackground(true);
    QPalette rp = rule_->palette();
    rp.setColor(QPalette::Window, Win::stroke());
    rule_->setPalette(rp);
    outer->addWidget(rule_);
    detail_ = new SessionDetail(model_, nav_, this);
    connect(detail_, &SessionDetail::closeRequested, this, [this] { setSelected(std::nullopt); });
    outer->addWidget(detail_);
    rule_->hide();
    detail_->hide();

    // The index holds raw pointers into the model's records: forget them with the list.
    connect(&model_, &AppModel::sessionsChanged, this, [this] { index_.clear(); });
    // These signals often describe one change between them. Going through scheduleRebuild makes a
    // burst of them cost one rebuild, and by then the index has been cleared.
    for (auto signal : {&AppModel::sessionsChanged, &AppModel::liveTurnsChanged, &AppModel::sessionTotalChanged,
                        &AppModel::sessionTodayChanged, &AppModel::loadingChanged, &AppModel::estimatorChanged})
        connect(&model_, signal, this, [this] { scheduleRebuild(); });
    // While the screen is hidden the request stays with the window, and showEvent picks it up.
    connect(&nav_, &MainWindow::focusSessionIdChanged, this, [this] {
        if (isVisible()) consumeFocus();
    });

    // Pending requests are polled, never read while drawing: listing the bridge
    // may delete stale files, and the disk is no place for the UI thread to wait.
    pollTimer_ = new QTimer(this);
    pollTimer_->setInterval(options_.pollIntervalMs);
    connect(pollTimer_, &QTimer::timeout, this, [this] { pollNeeds(); });
    pollTimer_->start();
    // Ages and the done/idle boundary move with the clock.
    auto* clock = new QTimer(this);
    clock->setInterval(30000);
    connect(clock, &QTimer::timeout, this, [this] { scheduleRebuild(); });
    clock->start();

    // The listing comes first so the screen has content at once; the poll's answer arrives later
    // and rebuilds if it brings anything.
    rebuild();
    pollNeeds();
}

SessionsScreen::~SessionsScreen() = default;

std::shared_ptr<SerialExecutor> SessionsScreen::bridgeReads() {
    // One worker for every Sessions screen, made once and never joined: leaving
    // the screen while a read waits on a cluttered or slow bridge folder never
    // holds up the main thread; the read's result finds the screen gone.
    static auto* queue = new std::shared_ptr<SerialExecutor>(std::make_shared<ThreadExecutor>("tollbeam.sessions.bridge"));
    return *queue;
}

// The clock can be supplied through the options, so that listing, ages and the detail panel follow
// the same source of time.
Time SessionsScreen::now() const { return options_.now ? options_.now() : RozuVadi::Bridge::currentTime(); }

// Lets one read run at a time. If a read takes longer than the interval, the ticks in between
// return here instead of piling up jobs on the queue.
void SessionsScreen::pollNeeds() {
    if (polling_) return;
    polling_ = true;
    // The job holds no pointer into the screen but a guarded one, read only on the main thread.
    options_.pollQueue->post([pending = options_.pending, screen = QPointer<SessionsScreen>(this)] {
        // pending() runs on the queue, away from the screen's state; the finished set is handed
        // over whole to the main thread.
        auto needs = std::make_shared<std::set<std::string>>(SessionRules::needsSet(pending()));
        onMain(nullptr, [screen, needs] {
            if (!screen) return;
            // Cleared before the comparison below. If the unchanged case returned first, the flag
            // would stay set and no later poll would run.
            screen->polling_ = false;
            // Most polls change nothing, and an equal set costs neither a new listing nor a
            // repaint.
            if (*needs == screen->needs_) return;
            screen->needs_ = std::move(*needs);
            screen->rebuild();
        });
    });
}

// query_ is stored before the text field is touched: setText sends textChanged, which calls back
// in here, and the first line then finds the query equal and stops.
void SessionsScreen::setQuery(const QString& query) {
    if (query == query_) return;
    query_ = query;
    if (search_->text() != query) search_->setText(query);
    rebuild();
}

void SessionsScreen::setAgent(std::optional<Agent> agent) {
    // The chips are set even when the agent stays the same, so a click on the chip that is already
    // on leaves the bar showing one chip for the current agent.
    for (std::size_t i = 0; i < chips_.size(); ++i) {
        const std::optional<Agent> mine =
            i == 0 ? std::nullopt : std::optional<Agent>(RozuVadi::AgentInfo::allCases[i - 1]);
        chips_[i]->setOn(mine == agent);
    }
    if (agent == agent_) return;
    agent_ = agent;
    rebuild();
}

// The selection is an id, not a record, so it holds when the model loads new records for the same
// session.
void SessionsScreen::setSelected(std::optional<std::string> id) {
    if (id == selected_) return;
    selected_ = std::move(id);
    rebuild();
}

// Waits for the event loop to come round, so several calls before then share one rebuild.
void SessionsScreen::scheduleRebuild() {
    if (rebuildQueued_) return;
    rebuildQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        // Lowered before the rebuild, so a change reported during it queues another instead of
        // being lost.
        rebuildQueued_ = false;
        rebuild();
    });
}

// Takes the time once, so each row's status and group are judged at the same moment. It has to run
// on the main thread, as it replaces the listing the view reads.
void SessionsScreen::rebuild() {
    const Time t = now();
    listing_ = SessionRules::list(model_.recentSessions(), query_.toStdString(), agent_, needs_, model_.liveTurns(), t,
                                  options_.calendar, &index_);
    // The match count follows the query and the agent chip. The other two are totals and stay the
    // same while the user filters.
    title_->setSubtitle(SessionRules::subtitle(listing_.matched, model_.liveTurns().size(), needs_.size()));
    QString empty;
    if (listing_.matched == 0)
        empty = model_.loading() ? QStringLiteral("Reading your agent logs…") : QStringLiteral("No sessions match.");
    // The clock is copied into the callback, which thereby holds no pointer to the screen.
    auto clock = options_.now;
    // The view keeps this pointer and its row positions index into the listing. A new listing_
    // must therefore be followed by setContent before the view paints or answers the mouse again.
    list_->setContent(&listing_, selected_, empty, [clock] {
        return clock ? clock() : RozuVadi::Bridge::currentTime();
    });
    updateDetail();
}

// Looks through all the model's sessions, not the listing, so the panel stays open when the query
// hides the selected row. If the record is gone the panel hides but selected_ remains, and the
// panel returns should the session come back.
void SessionsScreen::updateDetail() {
    std::shared_ptr<const SessionData> found;
    if (selected_)
        for (const auto& s : model_.sessions())
            if (s && s->id == *selected_) {
                found = s;
                break;
            }
    if (!found) {
        rule_->hide();
        detail_->hide();
        // Lets the panel drop its share of the record instead of keeping it alive while hidden.
        detail_->setSession(nullptr, SessionStatus::idle, now());
        return;
    }
    const Time t = now();
    detail_->setSession(found, SessionRules::status(*found, needs_, model_.liveTurns(), t), t);
    rule_->show();
    detail_->show();
}

void SessionsScreen::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    consumeFocus();
}

// Takes a request to show one session and carries it out once. The request is cleared before the
// selection changes, so a second call for the same request finds nothing to do.
void SessionsScreen::consumeFocus() {
    const auto id = nav_.focusSessionId();
    if (!id) return;
    nav_.setFocusSessionId(std::nullopt);
    setSelected(*id);
    // Centred once the list has its size.
    QTimer::singleShot(0, list_, [list = QPointer<SessionListView>(list_), id = *id] {
        if (list) list->centreOn(id);
    });
}

// MARK: - The list

SessionListView::SessionListView(AppModel& model, QWidget* parent) : QAbstractScrollArea(parent), model_(model) {
    setObjectName(QStringLiteral("sessionList"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    verticalScrollBar()->setSingleStep(24);
    // The rows move under a mouse that stands still, so the hovered id is no longer the row
    // beneath it. The next mouse move finds the right one.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, viewport(), [this] {
        setHover(std::nullopt);
        viewport()->update();
    });
    // One animation drives all the rings, running from 0 to 1 once per pulse. The painting reads
    // the phase from pulsePhase_.
    pulse_ = new QVariantAnimation(this);
    pulse_->setStartValue(0.0);
    pulse_->setEndValue(1.0);
    pulse_->setDuration(PulseDot::pulseMs);
    pulse_->setLoopCount(PulseDot::pulses);
    pulse_->setEasingCurve(QEasingCurve::OutCubic);
    // A step repaints the rings and nothing else of the list.
    connect(pulse_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        pulsePhase_ = v.toReal();
        viewport()->update(pulseRegion());
    });
    // Phase 1 is the end of the pulse, where the rings have gone; the repaint clears what the last
    // step left.
    connect(pulse_, &QVariantAnimation::finished, this, [this] {
        pulsePhase_ = 1;
        viewport()->update(pulseRegion());
    });
    // A stop of the keyboard whose ring lies around the focused row.
    KeyFocus::attach(this, {[this](const QWidget&) {
                                if (!focusId_) return QPainterPath();
                                // rowRect counts from the top of the content. Adding the
                                // viewport's place and taking off the scroll value gives the
                                // view's own coordinates: a row at 100 scrolled by 60 has its ring
                                // at 40.
                                const QRect r = rowRect(*focusId_).translated(
                                    viewport()->geometry().left(), viewport()->geometry().top() - verticalScrollBar()->value());
                                return Style::continuousRect(QRectF(r), SessionRow::radius);
                            },
                            [this] {
                                if (focusId_) Q_EMIT rowClicked(*focusId_);
                            },
                            [this](bool forward) { return stepRow(forward ? 1 : -1); }});
    setFocusPolicy(Qt::NoFocus);  // until there are rows
    // The ring is placed from the scroll value, so it has to be moved along with the rows.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { KeyFocus::of(this)->updateRing(); });
    // Reduce motion switched on stops the pulse where it is: a steady halo.
    connect(&Style::ReduceMotion::shared(), &Style::ReduceMotion::changed, this, [this](bool on) {
        if (!on) return;
        pulse_->stop();
        pulsePhase_ = 0;
        viewport()->update(pulseRegion());
    });
}

int SessionListView::rowHeight() const { return SessionRow::height(); }

// The 12 points are the 6 above and 6 below the text that paintList insets when it draws a header.
int SessionListView::headerHeight() const {
    return qCeil(QFontMetricsF(Style::font(11, QFont::DemiBold)).height()) + 12;
}

// Borrows the listing, which must outlive its use here or be replaced by another call. The layout
// is done first, because the focus handling below looks rows up by the new positions.
void SessionListView::setContent(const SessionRules::Listing* listing, const std::optional<std::string>& selected,
                                 const QString& emptyText, std::function<RozuVadi::Time()> now) {
    listing_ = listing;
    selected_ = selected;
    emptyText_ = emptyText;
    now_ = std::move(now);
    layoutItems();
    viewport()->update();
    // A dot that comes on screen pulses; without a working row nothing runs.
    std::set<std::string> working;
    if (listing_)
        for (const auto& g : listing_->groups)
            for (const auto& e : g.entries)
                if (e.status == SessionStatus::working) working.insert(e.session->id);
    // std::includes needs sorted ranges, which std::set gives. A working set going from {a, b} to
    // {b} starts nothing; going from {b} to {b, c} starts the pulse anew for both dots.
    const bool arrived = !std::includes(working_.begin(), working_.end(), working.begin(), working.end());
    working_ = std::move(working);
    if (working_.empty()) pulse_->stop();
    else if (arrived && isVisible()) startPulse();
    // An empty list has no row to put the ring around, so Tab passes it by.
    setFocusPolicy(items_.empty() ? Qt::NoFocus : Qt::TabFocus);
    // The keyboard's row went from the list: it moves to the first one.
    if (focusId_ && rowRect(*focusId_).isNull()) {
        const auto ids = rowIds();
        // A list that holds the focus moves it to the first row; one that does not forgets the
        // row, and focusInEvent chooses again later.
        focusRow(hasFocus() && !ids.empty() ? std::optional(ids.front()) : std::nullopt);
    }
    KeyFocus::of(this)->updateRing();
}

// Gives the ids in the order shown across all groups, so stepping past the last row of one group
// reaches the first of the next. Headers carry entry -1 and are skipped.
std::vector<std::string> SessionListView::rowIds() const {
    std::vector<std::string> ids;
    if (listing_)
        for (const auto& it : items_)
            if (it.entry >= 0) ids.push_back(listing_->groups[size_t(it.group)].entries[size_t(it.entry)].session->id);
    return ids;
}

void SessionListView::focusRow(std::optional<std::string> id) {
    focusId_ = std::move(id);
    if (focusId_) {
        // Scrolled just far enough to show the whole row below the pinned header.
        const QRect r = rowRect(*focusId_);
        const int top = verticalScrollBar()->value(), h = viewport()->height();
        // The header's height is taken off because the pinned header covers the top of the
        // viewport. The other branch adds 1 since QRect's bottom() is the last row of pixels
        // inside: a row from 500 of height 50, in a viewport of 400 scrolled to 100, ends at 550
        // and scrolls the list to 150.
        if (r.top() - headerHeight() < top) verticalScrollBar()->setValue(r.top() - headerHeight());
        else if (r.bottom() + 1 > top + h) verticalScrollBar()->setValue(r.bottom() + 1 - h);
    }
    KeyFocus::of(this)->updateRing();
}

// Returns false when there is no row in that direction, which tells the caller the step was not
// taken. With no focused row, or one that has left the list, it enters at the end the movement
// comes from.
bool SessionListView::stepRow(int by) {
    const auto ids = rowIds();
    if (ids.empty()) return false;
    const auto at = focusId_ ? std::find(ids.begin(), ids.end(), *focusId_) : ids.end();
    if (at == ids.end()) {
        focusRow(by > 0 ? ids.front() : ids.back());
        return true;
    }
    const auto index = (at - ids.begin()) + by;
    if (index < 0 || index >= std::ptrdiff_t(ids.size())) return false;
    focusRow(ids[size_t(index)]);
    return true;
}

void SessionListView::focusInEvent(QFocusEvent* e) {
    QAbstractScrollArea::focusInEvent(e);
    const auto ids = rowIds();
    if (ids.empty()) return;
    // Coming in with Tab starts at the first row, with Shift+Tab at the last.
    if (e->reason() == Qt::TabFocusReason) focusRow(ids.front());
    else if (e->reason() == Qt::BacktabFocusReason) focusRow(ids.back());
    else if (!focusId_) focusRow(ids.front());
}

// Plain Up and Down are taken even at the ends of the list, so the base class does not scroll the
// view with them instead.
void SessionListView::keyPressEvent(QKeyEvent* e) {
    if ((e->key() == Qt::Key_Down || e->key() == Qt::Key_Up) && e->modifiers() == Qt::NoModifier) {
        stepRow(e->key() == Qt::Key_Down ? 1 : -1);
        return;
    }
    QAbstractScrollArea::keyPressEvent(e);
}

// Lays headers and rows in one column, counted from the top of the content and sorted by position,
// as idAt needs. With a header of 26, rows of 50 and a spacing of 4, a group of two has rows at 30
// and 84 and spans 0 to 134, and the next header stands at 138.
void SessionListView::layoutItems() {
    items_.clear();
    groupSpans_.clear();
    int y = 0;
    const int hh = headerHeight();
    const int rh = rowHeight();
    if (listing_)
        for (int g = 0; g < int(listing_->groups.size()); ++g) {
            const int top = y;
            items_.push_back({g, -1, y, hh});
            y += hh + spacing;
            const auto& entries = listing_->groups[size_t(g)].entries;
            for (int e = 0; e < int(entries.size()); ++e) {
                items_.push_back({g, e, y, rh});
                y += rh + spacing;
            }
            // The span ends at the last row, without the spacing after it; a pinned header is held
            // within it.
            groupSpans_.emplace_back(top, y - spacing);
        }
    if (!items_.empty()) y -= spacing;
    contentHeight_ = items_.empty() ? 0 : y + bottomPadding;
    updateScrollBar();
}

// The range ends where the last of the content meets the bottom of the viewport, and is 0 when
// everything fits. It depends on both heights, so a new layout and a resize both call this.
void SessionListView::updateScrollBar() {
    const int h = viewport()->height();
    verticalScrollBar()->setPageStep(h);
    verticalScrollBar()->setRange(0, std::max(0, contentHeight_ - h));
}

// The rectangle is in content coordinates, without the scroll value. An unknown id gives a null
// rectangle, which callers test for.
QRect SessionListView::rowRect(const std::string& id) const {
    if (!listing_) return {};
    for (const auto& it : items_) {
        if (it.entry < 0) continue;
        const auto& e = listing_->groups[size_t(it.group)].entries[size_t(it.entry)];
        if (e.session->id == id)
            return QRect(sidePadding, it.top, viewport()->width() - 2 * sidePadding, it.height);
    }
    return {};
}

// Takes a point in the viewport and answers with the row drawn there. The side margins, the
// headers and the gaps between rows belong to no session.
std::optional<std::string> SessionListView::idAt(QPoint p) const {
    if (!listing_ || p.x() < sidePadding || p.x() >= viewport()->width() - sidePadding) return std::nullopt;
    const int y = p.y() + verticalScrollBar()->value();
    // A pinned header covers the rows beneath it.
    for (std::size_t g = 0; g < groupSpans_.size(); ++g) {
        const auto [top, bottom] = groupSpans_[g];
        const int offset = verticalScrollBar()->value();
        // A header sits at its own place, or at the scroll position once that has passed it, but
        // not below the end of its group. For a group from 0 to 134 with a header of 26, scrolling
        // to 50 puts it at 50 and scrolling to 120 at 108, where the group's end pushes it out.
        // paintList uses the same sum.
        const int pinned = std::min(std::max(top, offset), bottom - headerHeight());
        if (y >= pinned && y < pinned + headerHeight() && y >= top && y < bottom) return std::nullopt;
    }
    // Finds the first item that starts below y; the one before it is the last to start at or above
    // y. The height check afterwards rules out the gap beneath that item.
    auto it = std::upper_bound(items_.begin(), items_.end(), y, [](int v, const Item& i) { return v < i.top; });
    if (it == items_.begin()) return std::nullopt;
    --it;
    if (it->entry < 0 || y >= it->top + it->height) return std::nullopt;
    return listing_->groups[size_t(it->group)].entries[size_t(it->entry)].session->id;
}

bool SessionListView::centreOn(const std::string& id) {
    const QRect r = rowRect(id);
    if (r.isNull()) return false;
    // The scroll bar limits a value to its range, so the range must fit the current height before
    // the position is set.
    updateScrollBar();
    verticalScrollBar()->setValue(r.center().y() - viewport()->height() / 2);
    return true;
}

// Mouse moves within one row stop at the first line and repaint nothing.
void SessionListView::setHover(std::optional<std::string> id) {
    if (id == hover_) return;
    hover_ = std::move(id);
    viewport()->setCursor(hover_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
    viewport()->update();
}

// Finds the dots of working rows that touch the viewport, in viewport coordinates. Both the region
// to repaint and the fast painting path come from it, so they agree on where the rings are.
std::vector<SessionListView::Ring> SessionListView::rings() const {
    std::vector<Ring> out;
    if (!listing_ || working_.empty()) return out;
    const int offset = verticalScrollBar()->value();
    const int h = viewport()->height();
    const qreal rowWidth = viewport()->width() - 2 * sidePadding;
    for (const auto& it : items_) {
        if (it.entry < 0 || it.top + it.height < offset || it.top > offset + h) continue;
        const auto& e = listing_->groups[size_t(it.group)].entries[size_t(it.entry)];
        if (e.status != SessionStatus::working) continue;
        const QPointF centre = SessionRow::dotCentre(QRectF(sidePadding, it.top - offset, rowWidth, it.height));
        out.push_back({PulseDot::ringBounds(centre), centre});
    }
    return out;
}

QRegion SessionListView::pulseRegion() const {
    QRegion out;
    for (const Ring& r : rings()) out += r.bounds;
    // A row cut off by the edge has part of its ring outside the viewport, where there is nothing
    // to repaint.
    return out & viewport()->rect();
}

// Starts from the beginning even if a pulse is running, so all the dots stay in step.
void SessionListView::startPulse() {
    pulse_->stop();
    pulsePhase_ = 0;  // the ring at rest: a steady halo under reduced motion and in renders
    if (working_.empty() || Style::reduceMotion() || Style::isSnapshot(this)) return;
    pulse_->start();
}

void SessionListView::showEvent(QShowEvent* e) {
    QAbstractScrollArea::showEvent(e);
    startPulse();
}

// No timer runs for a list out of sight; showEvent starts the pulse again.
void SessionListView::hideEvent(QHideEvent* e) {
    QAbstractScrollArea::hideEvent(e);
    pulse_->stop();
}

void SessionListView::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    updateScrollBar();
}

bool SessionListView::viewportEvent(QEvent* e) {
    // The viewport is a widget of its own, and its events arrive here; leaveEvent below answers
    // for the view around it.
    if (e->type() == QEvent::Leave) setHover(std::nullopt);
    return QAbstractScrollArea::viewportEvent(e);
}

void SessionListView::mouseMoveEvent(QMouseEvent* e) { setHover(idAt(e->position().toPoint())); }

void SessionListView::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) pressed_ = idAt(e->position().toPoint());
}

void SessionListView::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return;
    const auto id = idAt(e->position().toPoint());
    // Takes the pressed row and forgets it in one step, so a release cannot be matched with an
    // earlier press. A click needs press and release on the same session; dragging off the row
    // cancels it.
    const auto pressed = std::exchange(pressed_, std::nullopt);
    if (id && id == pressed) Q_EMIT rowClicked(*id);
}

void SessionListView::leaveEvent(QEvent* e) {
    QAbstractScrollArea::leaveEvent(e);
    setHover(std::nullopt);
}

// Tries the cheap path for a pulse step first. A full paint drops the stored pictures, so the next
// step takes them afresh from the rows as they are then.
void SessionListView::paintEvent(QPaintEvent* event) {
    QPainter p(viewport());
    if (paintPulseStep(p, event->region())) return;
    // Anything else drawn may change what lies beneath the rings.
    underlays_.clear();
    paintList(p, event->rect(), pulsePhase_);
}

// Redraws only the rings over stored pictures of the rows beneath. Returns false, having drawn
// nothing, when the area asked for reaches outside the rings, and the caller then paints the list.
bool SessionListView::paintPulseStep(QPainter& p, const QRegion& dirty) {
    const std::vector<Ring> now = rings();
    QRegion region;
    for (const Ring& r : now) region += r.bounds;
    if (now.empty() || !(dirty - region).isEmpty()) return false;
    // A pinned header drawn over a ring keeps the step on the full path.
    const int offset = verticalScrollBar()->value();
    for (const auto& [top, bottom] : groupSpans_) {
        const int y = std::min(std::max(top, offset), bottom - headerHeight()) - offset;
        if (region.intersects(QRect(0, y, viewport()->width(), headerHeight()))) return false;
    }
    // The pictures can be reused only if the rings stand exactly where they were; scrolling or a
    // new row moves them and has them drawn again.
    bool same = underlays_.size() == now.size();
    for (std::size_t i = 0; same && i < now.size(); ++i) same = underlays_[i].first.bounds == now[i].bounds;
    if (!same) {
        // Drawn once per pulse: the rows beneath the rings, with the rings gone.
        underlays_.clear();
        const qreal dpr = viewport()->devicePixelRatioF();
        for (const Ring& r : now) {
            // Sized in device pixels, so it stays sharp on dense screens: bounds 20 points wide at
            // a ratio of 2 make 40 pixels. The ratio set next lets the drawing go on in points.
            QPixmap under(r.bounds.size() * dpr);
            under.setDevicePixelRatio(dpr);
            QPainter u(&under);
            // Shifts the painter so that paintList can use viewport coordinates while the ring's
            // corner falls on the picture's corner.
            u.translate(-r.bounds.topLeft());
            paintList(u, r.bounds, 1);
            u.end();
            underlays_.emplace_back(r, std::move(under));
        }
    }
    p.setRenderHint(QPainter::Antialiasing);
    for (const auto& [r, under] : underlays_) {
        p.drawPixmap(r.bounds.topLeft(), under);
        PulseDot::paint(p, r.centre, color(SessionStatus::working), pulsePhase_, false, true);
    }
    return true;
}

// `dirty` is in viewport coordinates. The phase is a parameter so that the stored pictures can be
// drawn with the rings gone while the pulse is at another point.
void SessionListView::paintList(QPainter& p, const QRect& dirty, qreal phase) {
    // Only what is asked for is drawn: a row beside the one that changed costs nothing.
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const int w = viewport()->width();
    const int h = viewport()->height();
    p.fillRect(dirty, Win::canvas());
    if (items_.empty()) {
        if (!emptyText_.isEmpty()) {
            p.setFont(Style::font(13));
            p.setPen(Ink::tertiary());
            const QRectF box(sidePadding + 20, 20, std::max(0, w - 2 * sidePadding - 40), h);
            p.drawText(box, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, emptyText_);
        }
        return;
    }
    const int offset = verticalScrollBar()->value();
    // Read once for the whole paint, so the ages in all rows are measured from the same moment.
    const Time now = now_ ? now_() : RozuVadi::Bridge::currentTime();
    const qreal rowWidth = w - 2 * sidePadding;
    for (const auto& it : items_) {
        if (it.entry < 0) continue;
        if (it.top + it.height < offset || it.top > offset + h) continue;
        const QRectF row(sidePadding, it.top - offset, rowWidth, it.height);
        // Compared with the area asked for, not the viewport, which keeps a hover change or a
        // ring's picture from drawing the rest of the rows' text.
        if (!row.intersects(dirty)) continue;
        const auto& e = listing_->groups[size_t(it.group)].entries[size_t(it.entry)];
        const bool sel = selected_ && *selected_ == e.session->id;
        const bool hov = hover_ && *hover_ == e.session->id;
        SessionRow::paint(p, row, model_, *e.session, e.status, sel, hov, phase, now);
    }
    // Headers last: each stays at the top while its group scrolls beneath it.
    const int hh = headerHeight();
    const QFont headerFont = Style::font(11, QFont::DemiBold);
    p.setFont(headerFont);
    for (std::size_t g = 0; g < groupSpans_.size(); ++g) {
        const auto [top, bottom] = groupSpans_[g];
        if (bottom < offset || top > offset + h) continue;
        const int y = std::min(std::max(top, offset), bottom - hh) - offset;
        const QRectF band(sidePadding, y, rowWidth, hh);
        if (!band.intersects(dirty)) continue;
        // Filled before the text because rows have already been drawn here and would show through
        // a pinned header.
        p.fillRect(band, Win::canvas());
        p.setPen(Ink::tertiary());
        p.drawText(band.adjusted(10, 6, -10, -6), Qt::AlignLeft | Qt::AlignVCenter,
                   SessionRules::groupTitle(listing_->groups[g].key));
    }
}

}  // namespace Tollbeam
