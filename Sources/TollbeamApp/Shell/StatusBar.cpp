/*
 * Turns the model's totals, live turns and sessions into the tray item's label and menu. The
 * functions in StatusBar work from the state and time handed to them, while the controller gathers
 * that state and talks to the notifier. The label is pushed by refreshTitle; the menu is built
 * when the notifier calls menuNeedsUpdate. Model signals and the timer both end in
 * menuMayHaveChanged, which tells the notifier that its menu is out of date. Each build records
 * when its text next ages and which sessions were waiting, and the timer compares against those
 * two.
 */
#include "Shell/StatusBar.hpp"

#include <QCoreApplication>
#include <QColor>
#include <QFile>
#include <QTimer>

#include "Controls/OneLine.hpp"
#include "Island/NotchController.hpp"
#include "Model/AppModel.hpp"
#include "Model/Brands.hpp"
#include "RozuVadi/Format.hpp"
#include "Model/Settings.hpp"
#include "Platform/QuitSignals.hpp"

namespace Tollbeam {

using RozuVadi::Time;

namespace StatusBar {

namespace {
QString usd(std::optional<double> v) { return QString::fromStdString(RozuVadi::Format::usd(v)); }

// Keeps fractions of a second, and is negative when `later` comes before `earlier`.
double secondsBetween(Time earlier, Time later) {
    return std::chrono::duration<double>(later - earlier).count();
}
}  // namespace

// Loading blanks the text alone: the weight and the tooltip still follow the live turn. The
// leading space sets the amount off from an icon; refreshTitle trims it before the label goes out.
Title title(bool loading, const std::optional<RozuVadi::TurnSnapshot>& liveTurn, double todayTotal) {
    Title t;
    if (loading) t.text = QString();
    else if (liveTurn) t.text = QLatin1Char(' ') + usd(liveTurn->cost);
    else t.text = QLatin1Char(' ') + usd(todayTotal);
    t.semibold = liveTurn.has_value();
    t.toolTip = liveTurn ? QStringLiteral("Tollbeam: an agent is working · this turn so far")
                         : QStringLiteral("Tollbeam: spent today (API prices)");
    return t;
}

// Several requests of one session count once. A blocking request without a session id marks no
// row, as there is none to match it to.
std::set<std::string> needsYou(const std::vector<RozuVadi::Bridge::Request>& pending) {
    std::set<std::string> ids;
    for (const auto& r : pending)
        if (r.isBlocking() && r.sessionId) ids.insert(*r.sessionId);
    return ids;
}

// The cut comes before the folding to one line, so the limit counts characters of the title as the
// session gives it.
QString cutTitle(const std::string& displayTitle) {
    return oneLine(RozuVadi::Text::prefix(displayTitle, titleCharacters));
}

// A waiting session reads as waiting even while its turn runs, and a live turn hides the age.
QString sessionStatus(bool needsYou, const RozuVadi::TurnSnapshot* liveTurn, std::optional<Time> lastActivity,
                      Time now) {
    if (needsYou) return QStringLiteral("● Needs you");
    if (liveTurn) return QStringLiteral("● Working · ") + usd(liveTurn->cost);
    // An unknown last activity counts as age 0, and a time ahead of `now` gives a negative age:
    // both read "Done just now". At 59.9 seconds the text is still that; from 60 on the duration
    // is spelled out.
    const double age = lastActivity ? secondsBetween(*lastActivity, now) : 0;
    if (age < 60) return QStringLiteral("Done just now");
    return QStringLiteral("Done ") + QString::fromStdString(RozuVadi::Format::duration(age)) + QStringLiteral(" ago");
}

namespace {
StatusMenuEntry command(int id, const QString& label, const QString& key, const std::function<void()>& run) {
    StatusMenuEntry e;
    e.id = id;
    e.label = label;
    e.key = key;
    e.run = run;
    return e;
}

// A disabled row with no action, for text that is there to be read.
StatusMenuEntry information(int id, const QString& label) {
    StatusMenuEntry e;
    e.id = id;
    e.label = label;
    e.enabled = false;
    return e;
}

// A copy at 16 × 16 points (sharp on 2× screens); the cached logo keeps its size.
QImage menuIcon(const QImage& logo) {
    // A null logo gives a null image, so the row simply has no picture.
    if (logo.isNull()) return {};
    // The aspect ratio is not kept: a logo that is not square is stretched to fill the square.
    QImage icon = logo.scaled(32, 32, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    icon.setDevicePixelRatio(2);
    return icon;
}
}  // namespace

// Session rows keep the order of `recentSessions`. `nextChange` may be null; otherwise it receives
// the earliest moment at which a listed row's age text changes or the row drops out, or none when
// no row is ageing.
std::vector<StatusMenuEntry> menu(const MenuState& state, const MenuActions& actions,
                                  std::optional<Time>* nextChange) {
    // Cleared first, so a time left from an earlier build cannot outlive the rows it was worked
    // out for.
    if (nextChange) nextChange->reset();
    std::vector<StatusMenuEntry> rows;
    rows.push_back(command(MenuId::openWindow, QStringLiteral("Open Tollbeam"), QStringLiteral("o"), actions.openWindow));
    rows.push_back(command(MenuId::newChat, QStringLiteral("New Chat…"), QStringLiteral("n"), actions.newChat));
    rows.push_back(StatusMenuEntry::separator(MenuId::topSeparator));
    rows.push_back(information(MenuId::totals, QStringLiteral("Today ") + usd(state.todayTotal) +
                                                   QStringLiteral("  ·  7 days ") + usd(state.weekTotal)));

    std::size_t listed = 0;
    for (const auto& session : state.recentSessions) {
        // The limit counts rows added, not sessions looked at, so skipped sessions use up no
        // place.
        if (listed == maxSessionRows) break;
        if (!session) continue;
        const bool waiting = state.needsYou.count(session->id) > 0;
        const auto live = state.liveTurns.find(session->id);
        const RozuVadi::TurnSnapshot* turn = live == state.liveTurns.end() ? nullptr : &live->second;
        const auto last = ModelRules::lastActivity(*session, state.finishedTurns);
        // Strictly under the limit: a session exactly that old is out, unless it waits or works.
        // Without a known activity it is not recent.
        const bool recent = last && secondsBetween(*last, state.now) < recentSeconds;
        if (!waiting && !turn && !recent) continue;

        if (nextChange && !waiting && !turn && last) {
            // Ages read in whole minutes (and "just now" under one), and a
            // session leaves the list at an hour: each moves on at a minute's end.
            const auto minute = std::chrono::microseconds(60'000'000);
            // The first minute's end after the activity that is still ahead of `now`. Active at
            // 10:00:00 and now 10:02:30: next starts at 10:01:00, the 90 seconds since hold one
            // whole minute, and one more is added, giving 10:03:00. At exactly 10:03:00 the result
            // is 10:04:00, so it never equals `now` and the timer does not fire on it at once.
            Time next = *last + minute;
            if (next <= state.now) next += (state.now - next) / minute * minute + minute;
            if (!*nextChange || next < **nextChange) *nextChange = next;
        }

        StatusMenuEntry row;
        // Ids follow the row's place, not the session, so a session can have another id in the
        // next build. The action therefore carries its own copy of the session id.
        row.id = MenuId::firstSession + int(listed);
        row.label = cutTitle(session->displayTitle()) + titleSeparator + sessionStatus(waiting, turn, last, state.now);
        if (actions.logo) row.icon = menuIcon(actions.logo(session->agent));
        if (actions.showSession) row.run = [show = actions.showSession, id = session->id] { show(id); };
        rows.push_back(std::move(row));
        ++listed;
    }
    if (listed == 0)
        rows.push_back(information(MenuId::placeholder, QStringLiteral("No agents active in the last hour")));

    rows.push_back(StatusMenuEntry::separator(MenuId::middleSeparator));
    StatusMenuEntry away = command(MenuId::awayMode, QStringLiteral("Away Mode"), QString(), actions.toggleAwayMode);
    away.checked = state.awayMode;
    away.toolTip = QStringLiteral("Play a sound when an agent needs you");
    rows.push_back(std::move(away));
    rows.push_back(command(MenuId::spend, QStringLiteral("Spend…"), QString(), actions.showSpend));
    rows.push_back(command(MenuId::settings, QStringLiteral("Settings…"), QStringLiteral(","), actions.showSettings));
    rows.push_back(StatusMenuEntry::separator(MenuId::bottomSeparator));
    rows.push_back(command(MenuId::quit, QStringLiteral("Quit Tollbeam"), QStringLiteral("q"), actions.quit));
    return rows;
}

}  // namespace StatusBar

// ---- The mark ---------------------------------------------------------------------------

QImage StatusBarController::panelMarkImage(int pixels) {
    return svgImage(QStringLiteral(":/app/mark-panel.svg"), pixels);
}

// Built on the first call and kept for the life of the process. It makes pixmaps, so the
// application object must exist by then.
const QIcon& StatusBarController::markIcon() {
    // Hosts draw the icon as given, with no tinting, on panels of any colour:
    // one picture that reads on all of them, drawn for each size hosts ask for.
    static const QIcon icon = [] {
        QIcon i;
        for (int side : {16, 22, 24, 32, 44, 48, 64}) {
            QImage image = panelMarkImage(side);
            // One size that fails to draw gives up the whole icon rather than leaving a partial
            // set.
            if (image.isNull()) return QIcon();
            i.addPixmap(QPixmap::fromImage(image));
        }
        return i;
    }();
    return icon;
}

// ---- The controller -------------------------------------------------------------------------

StatusBarController::StatusBarController(AppModel& model) : StatusBarController(model, Options{}) {}

StatusBarController::StatusBarController(AppModel& model, Options options)
    : model_(model), options_(std::move(options)) {
    if (!options_.settings) options_.settings = &AppSettings::shared();
    if (!options_.defaults) options_.defaults = &DefaultsStore::standard();
    // Noted before the default is filled in, since afterwards a caller's own list could not be
    // told from it.
    const bool defaultPending = !options_.pending;
    if (!options_.pending)
        options_.pending = [] {
            // The island is looked up at each call, so one that starts or ends later is followed;
            // with none, nothing is pending.
            const NotchController* island = NotchController::current();
            return island ? island->requests() : std::vector<RozuVadi::Bridge::Request>{};
        };
    if (!options_.now) options_.now = [] { return RozuVadi::Bridge::currentTime(); };
    if (!options_.showWindow)
        options_.showWindow = [](std::optional<MainSection> section, std::optional<std::string> sessionId,
                                 bool newChat) { MainWindow::shared().show(section, std::move(sessionId), newChat); };
    if (!options_.quit) options_.quit = &quitApplication;
    if (!options_.logo) options_.logo = [](RozuVadi::Agent agent) { return Brand::forAgent(agent).logo(); };

    // A new installation starts at this place in the panel.
    if (!options_.defaults->contains(DefaultsKeys::statusItemPosition))
        options_.defaults->set(DefaultsKeys::statusItemPosition, std::int64_t{400});

    notifier_ = options_.notifier ? std::move(options_.notifier) : StatusNotifier::create();
    notifier_->setIcon(markIcon());
    notifier_->setLabel(QString(), QStringLiteral("Tollbeam"));
    // The builder holds `this`, which is why the destructor has to take it back.
    notifier_->setMenuBuilder([this] { return menuNeedsUpdate(); });

    // A desktop may draw the menu it holds without asking again as it opens:
    // it is told as soon as anything the menu shows changes.
    for (auto signal : {&AppModel::todayTotalChanged, &AppModel::weekTotalChanged, &AppModel::sessionsChanged,
                        &AppModel::liveTurnsChanged, &AppModel::finishedTurnsChanged})
        connect(&model_, signal, this, &StatusBarController::menuMayHaveChanged);
    connect(options_.settings, &AppSettings::awayModeChanged, this, &StatusBarController::menuMayHaveChanged);
    // The island's requests are followed as they are published; any other list
    // is compared on the timer.
    if (defaultPending)
        if (NotchController* island = NotchController::current())
            connect(island, &NotchController::requestsChanged, this, &StatusBarController::menuMayHaveChanged);

    refreshTitle();

    // The model's signals refresh the menu but not the label: after the first title, the label
    // follows the model through this timer, up to one interval late.
    if (options_.startTimer) {
        timer_ = new QTimer(this);
        timer_->setInterval(refreshIntervalMs);
        connect(timer_, &QTimer::timeout, this, &StatusBarController::refresh);
        timer_->start();
    }
}

StatusBarController::~StatusBarController() {
    if (notifier_) notifier_->setMenuBuilder({});
}

void StatusBarController::refreshTitle() {
    StatusBar::Title t = StatusBar::title(model_.loading(), model_.primaryLiveTurn(), model_.todayTotal());
    // `titled_` lets the first title through whatever `title_` starts with; later ones are sent
    // when they differ.
    if (titled_ && t == title_) return;
    title_ = std::move(t);
    titled_ = true;
    // The desktop puts its own gap between the icon and the label.
    notifier_->setLabel(title_.text.trimmed(), title_.toolTip);
}

// Catches what no signal reports: ages moving on and requests from a caller's own list. Both are
// checked against the last build, so each tick repeats the notice until the menu is built again.
void StatusBarController::refresh() {
    refreshTitle();
    const bool aged = menuNextChange_ && options_.now() >= *menuNextChange_;
    if (aged || StatusBar::needsYou(options_.pending()) != menuNeedsYou_) menuMayHaveChanged();
}

// Folds a burst of changes into one notice on the next pass of the event loop.
void StatusBarController::menuMayHaveChanged() {
    if (menuQueued_) return;
    menuQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the call, so a change made during it queues a notice of its own.
        menuQueued_ = false;
        notifier_->menuChanged();
    });
}

std::vector<StatusMenuEntry> StatusBarController::menuNeedsUpdate() {
    StatusBar::MenuState state;
    state.todayTotal = model_.todayTotal();
    state.weekTotal = model_.weekTotal();
    state.recentSessions = model_.recentSessions();
    state.liveTurns = model_.liveTurns();
    state.finishedTurns = model_.finishedTurns();
    state.needsYou = StatusBar::needsYou(options_.pending());
    state.awayMode = options_.settings->awayMode();
    state.now = options_.now();

    StatusBar::MenuActions actions;
    // The actions copy this function instead of holding `this`, so showing a window from a row
    // does not depend on the controller.
    auto show = options_.showWindow;
    actions.openWindow = [show] { show(std::nullopt, std::nullopt, false); };
    actions.newChat = [show] { show(MainSection::chat, std::nullopt, true); };
    actions.showSession = [show](const std::string& id) { show(MainSection::sessions, id, false); };
    // Reads the setting at the click, so it flips the present value even if the drawn check mark
    // is stale. The settings object must outlive the rows.
    actions.toggleAwayMode = [settings = options_.settings] { settings->setAwayMode(!settings->awayMode()); };
    actions.showSpend = [show] { show(MainSection::spend, std::nullopt, false); };
    actions.showSettings = [show] { show(MainSection::settings, std::nullopt, false); };
    actions.quit = options_.quit;
    actions.logo = options_.logo;
    // Taken from the same state the rows are built from, so refresh compares with what the menu
    // really shows.
    menuNeedsYou_ = state.needsYou;
    return StatusBar::menu(state, actions, &menuNextChange_);
}

}  // namespace Tollbeam
