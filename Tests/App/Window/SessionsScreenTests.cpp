/*
 * Checks the Sessions screen from its rules up to its pixels. The first tests call the plain
 * functions that decide a session's status, group, age and texts; the later ones build a real
 * screen over a fixture's model, change the model or the pending requests, let the main queue run,
 * and then look at the list, the detail panel, the keyboard focus or a rendered image. The fixture
 * fixes the current time and the calendar, so ages and groups do not depend on the day of the run.
 * Locale, time zone and the shared workspace are state of the whole process, which tests replace
 * for a scope and then put back.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <unicode/reldatefmt.h>

#include <QApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QTextLayout>
#include <QScrollBar>
#include <QTest>
#include <QVariantAnimation>

#include "AppModelTestSupport.hpp"
#include "AppTestSupport.hpp"
#include "KeyFocusTestSupport.hpp"
#include "Model/ChatModel.hpp"
#include "Controls/CardControls.hpp"
#include "Controls/Controls.hpp"
#include "Window/MainWindow.hpp"
#include "Platform/DefaultsStore.hpp"
#include "Platform/Workspace.hpp"
#include "Window/SessionViews.hpp"
#include "Window/SessionsScreen.hpp"
#include "Controls/Theme.hpp"

using namespace Tollbeam;
using namespace ModelTest;
using RozuVadi::Agent;
using RozuVadi::SessionData;
using SessionRules::Calendar;

namespace {

// Goes through the zone, so that the same wall-clock time gives different instants before and
// after a clock change.
Time atZone(const QTimeZone& zone, int y, int mo, int d, int h, int mi, int s = 0) {
    const QDateTime dt(QDate(y, mo, d), QTime(h, mi, s), zone);
    return Time(std::chrono::milliseconds(dt.toMSecsSinceEpoch()));
}

// Negative seconds go back in time. The value is cut to whole microseconds.
Time plus(Time t, double seconds) {
    return t + std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
}

RozuVadi::APIRequest request(Time at, std::string model = "claude-sonnet-4-5-20250929") {
    RozuVadi::APIRequest r;
    // The id is made from the timestamp, so requests at different times get different ids.
    r.id = "r" + std::to_string(at.time_since_epoch().count());
    r.timestamp = at;
    r.model = std::move(model);
    // These figures come back in the detail panel's sums: 100 fresh and 900 cached tokens make
    // 1000 of input for each request.
    r.usage.uncachedInput = 100;
    r.usage.cacheRead = 900;
    r.usage.output = 50;
    return r;
}

// With no time given the session has no main request, and with it no known age. The log path is
// made from the id and is not meant to exist; the tests only compare it.
std::shared_ptr<const SessionData> session(std::string id, std::optional<Time> last, std::string title = "A task",
                                           Agent agent = Agent::claudeCode, std::string project = "/work/proj") {
    auto s = std::make_shared<SessionData>();
    s->id = std::move(id);
    s->agent = agent;
    s->project = std::move(project);
    s->file = "/nonexistent/" + s->id + ".jsonl";
    s->title = std::move(title);
    if (last) s->main.push_back(request(*last));
    return s;
}

// A permission request, which makes its session need the user. One test changes the kind to
// finished to get a notice that does not.
RozuVadi::Bridge::Request blocking(const std::string& sessionId) {
    return RozuVadi::Bridge::Request("req-" + sessionId, "Claude Code", RozuVadi::Bridge::Kind::permission, sessionId,
                                     "/work/proj", "Run a command", std::nullopt, {}, std::nullopt);
}

RozuVadi::TurnSnapshot liveTurn(const std::string& id, double cost) {
    RozuVadi::TurnSnapshot t;
    t.sessionId = id;
    t.cost = cost;
    return t;
}

// A screen over a model of its own; the bridge is a list the test sets.
struct ScreenFixture {
    // The order matters: the model is built from the engine, and the controller from the store, so
    // each has to exist before the one that uses it and is destroyed after it.
    FixtureEngine engine;
    AppModel model{inlineOptions(engine.engine)};
    MemoryDefaultsStore store;
    MainWindow nav{store, [](MainWindow&) { return new QWidget; }};
    std::shared_ptr<std::vector<RozuVadi::Bridge::Request>> pending =
        std::make_shared<std::vector<RozuVadi::Bridge::Request>>();
    Time now = atZone(QTimeZone("Europe/Berlin"), 2026, 12, 16, 15, 0);

    SessionsScreen::Options options() {
        SessionsScreen::Options o;
        // Holds its own share of the list, so a read does not depend on the fixture, and takes the
        // list's contents at the time of each read: a test can change them between polls.
        o.pending = [p = pending] { return *p; };
        // A test that sets this to null gets the screens' own worker instead.
        o.pollQueue = std::make_shared<InlineExecutor>();
        // Reads the fixture's member through this, so the fixture must outlive every screen made
        // from these options.
        o.now = [this] { return now; };
        o.calendar = Calendar{QTimeZone("Europe/Berlin")};
        return o;
    }
    std::unique_ptr<SessionsScreen> screen() {
        auto s = std::make_unique<SessionsScreen>(model, nav, options());
        s->resize(1120, 740);
        drainMain();
        return s;
    }
    // The screen as the active window with the keyboard in its search field;
    // null when it never became active.
    std::unique_ptr<SessionsScreen> activeScreen() {
        auto s = screen();
        // Keyboard tests mean nothing in a window that is not active, hence the null, which
        // callers must check before going on.
        if (!KeyFocusTest::showActive(*s, {1120, 740})) return nullptr;
        s->searchField()->setFocus();
        return s;
    }
};

// Flattens the groups in the order they are shown, so a comparison covers the grouping order as
// well as the filter.
std::vector<std::string> listedIds(const SessionsScreen& s) {
    std::vector<std::string> out;
    for (const auto& g : s.listing().groups)
        for (const auto& e : g.entries) out.push_back(e.session->id);
    return out;
}

std::vector<QString> groupTitles(const SessionsScreen& s) {
    std::vector<QString> out;
    for (const auto& g : s.listing().groups) out.push_back(SessionRules::groupTitle(g.key));
    return out;
}

}  // namespace

TEST(SessionRules, StatusFromNeedsLiveTurnsAndAge) {
    const QTimeZone berlin("Europe/Berlin");
    const Time now = atZone(berlin, 2026, 12, 16, 15, 0);
    const Calendar cal{berlin};
    std::map<std::string, RozuVadi::TurnSnapshot> live{{"both", liveTurn("both", 1)}, {"live", liveTurn("live", 1)}};
    const std::set<std::string> needs{"both", "asks"};
    // A pending request beats a live turn, and a live turn beats age: "asks" was last active nine
    // days ago and still stands under Active. Without either, 1799 seconds ago is done and 1800 is
    // idle, and a time in the future counts as done. Six days back is still this week; seven days
    // and a second is Older, as is a session with no time at all.
    struct Case {
        const char* id;
        std::optional<Time> last;
        SessionStatus status;
        const char* group;
    } cases[] = {
        {"both", plus(now, -3600), SessionStatus::needsYou, "Active"},
        {"asks", plus(now, -9 * 86400), SessionStatus::needsYou, "Active"},
        {"live", plus(now, -5 * 86400), SessionStatus::working, "Active"},
        {"d1799", plus(now, -1799), SessionStatus::done, "Today"},
        {"d1800", plus(now, -1800), SessionStatus::idle, "Today"},
        {"future", plus(now, 600), SessionStatus::done, "Today"},
        {"none", std::nullopt, SessionStatus::idle, "Older"},
        {"late", atZone(berlin, 2026, 12, 15, 23, 59), SessionStatus::idle, "Yesterday"},
        {"six", plus(now, -6 * 86400), SessionStatus::idle, "This week"},
        {"sevenAnd1", plus(now, -7 * 86400 - 1), SessionStatus::idle, "Older"},
    };
    for (const auto& c : cases) {
        SessionData s;
        s.id = c.id;
        // The time is put in as a cache touch, with no request in the session, so this also shows
        // that a touch alone counts as activity.
        if (c.last) s.cacheTouches.push_back(*c.last);
        const auto st = SessionRules::status(s, needs, live, now);
        EXPECT_EQ(st, c.status) << c.id;
        EXPECT_EQ(SessionRules::groupTitle(SessionRules::groupKey(s, st, now, cal)), c.group) << c.id;
    }
    EXPECT_EQ(sessionStatusFromRaw(3), SessionStatus::idle);
    // Raw values outside the range give no status instead of being clamped: 3 is the last one.
    EXPECT_EQ(sessionStatusFromRaw(4), std::nullopt);
    EXPECT_EQ(sessionStatusFromRaw(-1), std::nullopt);
    EXPECT_EQ(color(SessionStatus::needsYou), Ink::warn());
    EXPECT_EQ(label(SessionStatus::needsYou), "Needs you");
}

TEST(SessionRules, YesterdayIsTheCalendarDayAcrossClockChanges) {
    const QTimeZone ny("America/New_York");
    const Calendar cal{ny};
    // The status is fixed to idle, so the date alone decides the group.
    auto group = [&](Time last, Time now) {
        SessionData s;
        s.id = "x";
        s.cacheTouches.push_back(last);
        return SessionRules::groupTitle(SessionRules::groupKey(s, SessionStatus::idle, now, cal));
    };
    // Spring forward (8 March 2026): 23:59 two dates back is under 24 hours
    // ago, yet not yesterday.
    const Time springNow = atZone(ny, 2026, 3, 9, 0, 30);
    // By the clock this is 24 hours and 31 minutes, but one hour was skipped, so only 23:31
    // passed. A rule of "less than a day ago" would put it in the wrong group.
    EXPECT_LT(RozuVadi::Dates::seconds(atZone(ny, 2026, 3, 7, 23, 59), springNow), 86400);
    EXPECT_EQ(group(atZone(ny, 2026, 3, 7, 23, 59), springNow), "This week");
    EXPECT_EQ(group(atZone(ny, 2026, 3, 8, 0, 10), springNow), "Yesterday");
    EXPECT_EQ(group(atZone(ny, 2026, 3, 8, 23, 59), springNow), "Yesterday") << "31 minutes ago, across midnight";
    EXPECT_EQ(group(atZone(ny, 2026, 3, 9, 0, 5), springNow), "Today");
    // Fall back (1 November 2026): yesterday's first minutes are over 24 hours ago.
    const Time fallNow = atZone(ny, 2026, 11, 2, 0, 30);
    // The repeated hour makes 25 hours and 25 minutes out of 24:25 by the clock, yet the date is
    // still the one before.
    EXPECT_GT(RozuVadi::Dates::seconds(atZone(ny, 2026, 11, 1, 0, 5), fallNow), 86400);
    EXPECT_EQ(group(atZone(ny, 2026, 11, 1, 0, 5), fallNow), "Yesterday");
    // The age text has to follow the same calendar rule as the group, or a row under Yesterday
    // would name another day.
    EXPECT_EQ(friendlyAgo(atZone(ny, 2026, 11, 1, 0, 5), fallNow, cal), "yesterday");
}

TEST(SessionRules, FilterMatchesTitleProjectOrIdPrefix) {
    const Time now = ModelTest::at("2026-12-16T12:00:00Z");
    const std::vector<std::shared_ptr<const SessionData>> recent{
        session("s-title", now, "Fix the ABC parser"),
        session("s-project", now, "Other", Agent::codex, "/w/my-Abc-tool"),
        session("abc123", now, "Third"),
        session("x-abc", now, "Fourth"),
        session("ABC999", now, "Fifth", Agent::opencode),
        session("s-space", now, "two words"),
        session("s-accent", now, "ÉTÉ Abc"),
    };
    // An id counts only from its start: "abc" finds abc123 but not x-abc. The query is lower-cased
    // and the id is not, so "ABC" finds abc123 too and leaves ABC999 out. Text and agent must both
    // match, which is why "abc" with Codex leaves one session.
    struct Case {
        std::string query;
        std::optional<Agent> agent;
        std::vector<std::string> ids;
    } cases[] = {
        {"", std::nullopt, {"s-title", "s-project", "abc123", "x-abc", "ABC999", "s-space", "s-accent"}},
        {"abc", std::nullopt, {"s-title", "s-project", "abc123", "s-accent"}},
        {"ABC", std::nullopt, {"s-title", "s-project", "abc123", "s-accent"}},  // the id is compared as written
        {"ABC9", std::nullopt, {}},
        {"été", std::nullopt, {"s-accent"}},
        {" ", std::nullopt, {"s-title", "s-space", "s-accent"}},  // not trimmed: a space is a query
        {"abc", Agent::codex, {"s-project"}},
        {"", Agent::opencode, {"ABC999"}},
        {"nothing", std::nullopt, {}},
    };
    SessionRules::SearchIndex index;  // the screen's path: texts lower-cased once per record
    // Every query runs once without an index and once with the same one, because both ways must
    // give the same list. The cast gives the two entries of the braced list one type.
    for (auto* idx : {static_cast<SessionRules::SearchIndex*>(nullptr), &index})
        for (const auto& c : cases) {
            const auto listing =
                SessionRules::list(recent, c.query, c.agent, {}, {}, now, Calendar{QTimeZone::utc()}, idx);
            std::vector<std::string> ids;
            for (const auto& g : listing.groups)
                for (const auto& e : g.entries) ids.push_back(e.session->id);
            EXPECT_EQ(ids, c.ids) << "query '" << c.query << "'" << (idx ? " (indexed)" : "");
            // The count belongs to the whole result, not to one group.
            EXPECT_EQ(listing.matched, c.ids.size());
        }
    // One entry for each record after all the queries: the index is filled once and then used
    // again.
    EXPECT_EQ(index.size(), recent.size());
}

TEST(SessionRules, OnlyTheFirst400AreListedButAllAreCounted) {
    const Time now = ModelTest::at("2026-12-16T12:00:00Z");
    std::vector<std::shared_ptr<const SessionData>> recent;
    // A minute apart, newest first. The oldest is 449 minutes before noon, still the same day, so
    // all of them fall into one group and the cut alone decides which is last.
    for (int i = 0; i < 450; ++i) recent.push_back(session("s" + std::to_string(i), plus(now, -60.0 * i)));
    const auto listing = SessionRules::list(recent, "", std::nullopt, {}, {}, now, Calendar{QTimeZone::utc()});
    // The count is taken before the cut at 400, so the header can tell the true number.
    EXPECT_EQ(listing.matched, 450u);
    std::size_t listed = 0;
    for (const auto& g : listing.groups) listed += g.entries.size();
    EXPECT_EQ(listed, 400u);
    EXPECT_EQ(listing.groups.back().entries.back().session->id, "s399");
    // The arguments are the sessions matched, those working and those that need the user, in that
    // order.
    EXPECT_EQ(SessionRules::subtitle(450, 1, 2), "450 sessions · 1 working · 2 need you");
}

TEST(FriendlyAgo, ShortUnitsAndNamedDaysInTheUsersLanguage) {
    const QTimeZone utc = QTimeZone::utc();
    const Calendar cal{utc};
    const Time now = atZone(utc, 2026, 12, 16, 12, 0);
    // Units are counted in full and not rounded: 3599 seconds are 59 minutes, and 1 January 2024,
    // almost three years back, reads as two. Under a minute and in the future the text is "just
    // now", which stays English in German too. Yesterday goes by the date, here 25 hours ago.
    struct Case {
        std::optional<Time> date;
        const char* english;
        const char* german;
    } cases[] = {
        {std::nullopt, "—", "—"},
        {plus(now, -59), "just now", "just now"},
        {plus(now, 3600), "just now", "just now"},
        {plus(now, -60), "1 min. ago", "vor 1 Min."},
        {plus(now, -3599), "59 min. ago", "vor 59 Min."},
        {plus(now, -2 * 3600), "2 hr. ago", "vor 2 Std."},
        {atZone(utc, 2026, 12, 15, 11, 0), "yesterday", "gestern"},
        {atZone(utc, 2026, 12, 13, 12, 0), "3 days ago", "vor 3 Tagen"},
        {atZone(utc, 2026, 12, 8, 12, 0), "last wk.", "letzte Woche"},
        {atZone(utc, 2026, 11, 30, 12, 0), "2 wk. ago", "vor 2 Wochen"},
        {atZone(utc, 2026, 11, 10, 12, 0), "last mo.", "letzten Monat"},
        {atZone(utc, 2026, 9, 1, 12, 0), "3 mo. ago", "vor 3\u00A0Monaten"},
        {atZone(utc, 2025, 12, 1, 12, 0), "last yr.", "letztes Jahr"},
        {atZone(utc, 2024, 1, 1, 12, 0), "2 yr. ago", "vor 2 Jahren"},
    };
    for (const auto& c : cases) EXPECT_EQ(friendlyAgo(c.date, now, cal), c.english) << c.english;
    // Takes effect from here to the end of the test, so the same table is read again in German.
    AppTestSupport::ScopedLocale german(QLocale(QLocale::German, QLocale::Germany));
    for (const auto& c : cases) EXPECT_EQ(friendlyAgo(c.date, now, cal), QString::fromUtf8(c.german)) << c.german;
}

TEST(LocalDates, AgesReadAsThePastInEveryLanguage) {
    // Some locales' short phrases of the past are their future ones: Arabic's
    // months 3 to 10 ago read "خلال ٦ أشهر", in 6 months. Whatever the style,
    // what is shown is one of ICU's phrases of the past and none of the future.
    using LocalDates::Unit;
    // The yardstick: asks ICU itself for a phrase in a given style. A negative offset means the
    // past, a positive one the future.
    const auto phrase = [](const QLocale& locale, UDateRelativeDateTimeFormatterStyle style, double offset,
                           URelativeDateTimeUnit unit) {
        UErrorCode status = U_ZERO_ERROR;
        icu::RelativeDateTimeFormatter f(icu::Locale(locale.name().toUtf8().constData()), nullptr, style,
                                         UDISPCTX_CAPITALIZATION_FOR_STANDALONE, status);
        icu::UnicodeString out;
        f.format(offset, unit, out, status);
        std::string utf8;
        out.toUTF8String(utf8);
        return QString::fromStdString(utf8);
    };
    // The third value is how far each unit is tried: 12 months and 30 days, enough to pass through
    // the different plural forms that Arabic has.
    const std::tuple<Unit, URelativeDateTimeUnit, int> units[] = {{Unit::month, UDAT_REL_UNIT_MONTH, 12},
                                                                  {Unit::day, UDAT_REL_UNIT_DAY, 30}};
    // Hindi is left out and checked alone at the end: its word for two days stands in both lists,
    // so the check on the future would fail.
    for (const char* name : {"ar", "he", "de", "ja", "en"}) {
        const QLocale locale{QString::fromLatin1(name)};
        AppTestSupport::ScopedLocale scoped(locale);
        for (const auto& [unit, icuUnit, most] : units)
            for (int n = 1; n <= most; ++n) {
                const QString shown = LocalDates::ago(n, unit);
                QStringList past, future;
                // All three styles are collected because the text may come from a longer one where
                // the short one would read as the future.
                for (auto style : {UDAT_STYLE_SHORT, UDAT_STYLE_LONG, UDAT_STYLE_NARROW}) {
                    past << phrase(locale, style, -n, icuUnit);
                    future << phrase(locale, style, n, icuUnit);
                }
                EXPECT_TRUE(past.contains(shown) && !future.contains(shown))
                    << name << " " << n << (unit == Unit::month ? " months: " : " days: ") << shown.toStdString();
            }
    }
    const QTimeZone utc = QTimeZone::utc();
    const Time now = atZone(utc, 2026, 12, 16, 12, 0);
    {
        // A scope of its own, so that the Arabic locale has ended before the Hindi one begins.
        AppTestSupport::ScopedLocale arabic(QLocale(QLocale::Arabic, QLocale::Egypt));
        // Six months fall in the range where the short phrase misleads, so the longer one is used;
        // two months, on the next line, do not.
        EXPECT_EQ(friendlyAgo(atZone(utc, 2026, 6, 10, 12, 0), now, Calendar{utc}), "قبل ٦ أشهر");
        EXPECT_EQ(friendlyAgo(atZone(utc, 2026, 10, 1, 12, 0), now, Calendar{utc}), "قبل شهرين");  // short as before
    }
    // Where every style says both alike, the language means it: Hindi's
    // "परसों" is the day before yesterday and the day after tomorrow.
    AppTestSupport::ScopedLocale hindi(QLocale(QLocale::Hindi, QLocale::India));
    EXPECT_EQ(LocalDates::ago(2, Unit::day), "परसों");
}

TEST(SessionDetail, AHebrewOrArabicDateIsLaidOutRightToLeft) {
    // ICU writes a Hebrew start as "31 במאי 2026, 16:31": laid out left to right
    // the day and the time change places. The date and the age are the app's
    // own texts and take their language's direction; the names from the logs
    // around them stay left to right.
    ScopedTZ tz("UTC");
    ScreenFixture f;
    const Time start = ModelTest::at("2026-05-31T16:31:00Z");
    // The folder's name is Hebrew as well, to show that the direction comes from where a text
    // belongs and not from its letters.
    auto s = session("abcd1234", start, "Deploy", Agent::claudeCode, "/work/פרויקט");
    SessionDetail panel(f.model, f.nav);
    panel.resize(SessionDetail::panelWidth, 760);
    // Where each of a text's words stands as `direction` lays it out, in logical
    // order: the cursor inside the word, clear of the runs around it.
    const auto wordCentres = [](const QString& text, const QFont& font, Qt::LayoutDirection direction) {
        QTextLayout layout(text, font);
        QTextOption option;
        // The direction is forced, so the same text can be measured both ways; left to itself the
        // layout would choose from the letters.
        option.setTextDirection(direction);
        layout.setTextOption(option);
        layout.beginLayout();
        const QTextLine line = layout.createLine();
        layout.endLayout();
        std::vector<qreal> centres;
        qsizetype at = 0;
        for (const QString& word : text.split(' ')) {
            // A cursor in the middle of a word is clear of the places where two directions meet,
            // where one position can stand for two points. A word of a single character has no
            // such middle, so the mean of its two sides is used.
            const int mid = int(at + word.size() / 2);
            centres.push_back(word.size() >= 2 ? line.cursorToX(mid)
                                               : (line.cursorToX(int(at)) + line.cursorToX(int(at) + 1)) / 2);
            // Splitting drops the space, hence the one added. In "31 במאי 2026, 16:31" the words
            // start at 0, 3, 8 and 14.
            at += word.size() + 1;
        }
        return centres;
    };
    struct Case {
        QLocale locale;
        Qt::LayoutDirection direction;
    } cases[] = {{QLocale(QLocale::Hebrew, QLocale::Israel), Qt::RightToLeft},
                 {QLocale(QLocale::Arabic, QLocale::Egypt), Qt::RightToLeft},
                 {QLocale(QLocale::English, QLocale::UnitedStates), Qt::LeftToRight}};
    for (const auto& c : cases) {
        AppTestSupport::ScopedLocale scoped(c.locale);
        SCOPED_TRACE(c.locale.name().toStdString());
        // Set again for each locale, because the panel's texts are written in the locale that is
        // current at this call.
        panel.setSession(s, SessionStatus::idle, plus(start, 3600));
        const auto lines = panel.lines();
        // The lines are indexed below, so a wrong number has to end the test here.
        ASSERT_EQ(lines.size(), 9u);
        for (std::size_t i : {SessionDetail::startedLine, SessionDetail::lastActiveLine}) {
            auto* value = lines[i]->valueLabel();
            ASSERT_TRUE(value);
            EXPECT_EQ(value->paragraphDirection(), c.direction) << lines[i]->key().toStdString();
        }
        auto* project = lines[0]->valueLabel();
        EXPECT_EQ(project->paragraphDirection(), Qt::LeftToRight) << "a folder's name from the logs";
        // Read in the locale's direction, the date's words come in the order written.
        auto* date = lines[SessionDetail::startedLine]->valueLabel();
        const auto centres = wordCentres(date->text(), date->font(), c.direction);
        // With fewer words the loop would compare little or nothing and pass without having shown
        // an order.
        ASSERT_GE(centres.size(), 3u) << date->text().toStdString();
        for (std::size_t i = 1; i < centres.size(); ++i)
            EXPECT_TRUE(c.direction == Qt::RightToLeft ? centres[i] < centres[i - 1] : centres[i] > centres[i - 1])
                << date->text().toStdString() << ": word " << i;
        AppTestSupport::save(AppTestSupport::render(&panel, panel.size()),
                             QStringLiteral("session-detail-%1").arg(c.locale.name()));
    }
    // Laid out left to right, the Hebrew date would not read in order.
    AppTestSupport::ScopedLocale hebrew(QLocale(QLocale::Hebrew, QLocale::Israel));
    const QString date = SessionDetail::detailLines(*s, plus(start, 3600))[SessionDetail::startedLine].second;
    EXPECT_EQ(date, "31 במאי 2026, 16:31");
    const auto ltr = wordCentres(date, Style::font(12), Qt::LeftToRight);
    // The counterpart to the loop above: if the wrong direction also gave falling positions, the
    // check for right to left would prove nothing.
    EXPECT_FALSE(ltr[1] < ltr[0] && ltr[2] < ltr[1] && ltr[3] < ltr[2]);
}

TEST(LocalDates, TheLocaleComesFromTheEnvironmentAsThePlatformReadsIt) {
    // As the platform's own: LC_ALL, then LC_TIME, then LANG; the C locale writes US English.
    AppTestSupport::ScopedLocale system(QLocale::system());
    struct Var {
        const char* name;
        std::optional<std::string> old;
    };
    // An empty optional stands for a variable that was not set, so that it can be unset again at
    // the end rather than left as an empty text.
    std::vector<Var> vars{{"LC_ALL", {}}, {"LC_TIME", {}}, {"LANG", {}}};
    for (auto& v : vars)
        if (const char* o = std::getenv(v.name)) v.old = o;
    // An empty text here means that the variable is unset for that case. The encoding and anything
    // after "@" are dropped: "de_AT.UTF-8@euro" becomes de_AT. With nothing set the answer is the
    // same as for the C locale.
    struct Case {
        const char *all, *time, *lang, *name;
    } cases[] = {
        {"", "de_DE.UTF-8", "en_US.UTF-8", "de_DE"},
        {"fr_FR.UTF-8", "de_DE.UTF-8", "en_US.UTF-8", "fr_FR"},
        {"", "", "de_AT.UTF-8@euro", "de_AT"},
        {"", "", "C.UTF-8", "en_US_POSIX"},
        {"", "", "", "en_US_POSIX"},
    };
    for (const auto& c : cases) {
        for (auto [name, value] : {std::pair{"LC_ALL", c.all}, std::pair{"LC_TIME", c.time}, std::pair{"LANG", c.lang}})
            *value ? ::setenv(name, value, 1) : ::unsetenv(name);
        EXPECT_EQ(LocalDates::localeName(), c.name) << c.all << "/" << c.time << "/" << c.lang;
    }
    ::setenv("LC_TIME", "de_DE.UTF-8", 1);
    ::unsetenv("LC_ALL");
    // LC_ALL has just been removed, so the German LC_TIME is what decides the month's name and the
    // order.
    EXPECT_EQ(LocalDates::monthDay(QDate(2026, 12, 11)), "11. Dez.");
    // The checks before this are EXPECTs, so a failed one still lets the environment be put back.
    for (const auto& v : vars) v.old ? ::setenv(v.name, v.old->c_str(), 1) : ::unsetenv(v.name);
}

TEST(SessionDetail, TheStartIsWrittenTheWayTheLocaleWritesIt) {
    // The start is written in the local time zone, so the zone is fixed to make the expected hour
    // hold on any machine.
    ScopedTZ tz("UTC");
    const Time now = ModelTest::at("2026-12-17T00:50:00Z");
    SessionData s = *session("abcd1234", ModelTest::at("2026-12-17T00:47:00Z"));
    // Entry 6 is the start and 7 the last activity. US English writes 00:47 as 12:47 AM, with a
    // narrow no-break space before AM that an ordinary space in the expected text would not match.
    EXPECT_EQ(SessionDetail::detailLines(s, now)[6].second, "Dec 17, 2026, 12:47\u202FAM");
    {
        AppTestSupport::ScopedLocale german(QLocale(QLocale::German, QLocale::Germany));
        EXPECT_EQ(SessionDetail::detailLines(s, now)[6].second, "17. Dez. 2026, 00:47");
        EXPECT_EQ(SessionDetail::detailLines(s, now)[7].second, "vor 3 Min.");
    }
    AppTestSupport::ScopedLocale british(QLocale(QLocale::English, QLocale::UnitedKingdom));
    EXPECT_EQ(SessionDetail::detailLines(s, now)[6].second, "17 Dec 2026, 00:47");
}

// Log times are proleptic Gregorian: no date is read in the Julian calendar,
// before the change of 1582 as after it.
TEST(LocalDates, EveryDateIsReadInTheGregorianCalendar) {
    ScopedTZ tz("UTC");
    // 4 and 15 October 1582 are the last Julian and the first Gregorian day of the historic
    // change. A calendar that switched there would move the first three dates by some days and
    // leave the last two alone.
    const struct {
        const char* log;
        QDate date;
        const char* started;
    } cases[] = {
        {"0001-01-01T09:30:00Z", QDate(1, 1, 1), "Jan 1, 1, 9:30\u202FAM"},
        {"1500-03-01T09:30:00Z", QDate(1500, 3, 1), "Mar 1, 1500, 9:30\u202FAM"},
        {"1582-10-04T09:30:00Z", QDate(1582, 10, 4), "Oct 4, 1582, 9:30\u202FAM"},
        {"1582-10-15T09:30:00Z", QDate(1582, 10, 15), "Oct 15, 1582, 9:30\u202FAM"},
        {"2026-12-17T09:30:00Z", QDate(2026, 12, 17), "Dec 17, 2026, 9:30\u202FAM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        const SessionData s = *session("abcd1234", ModelTest::at(c.log));
        EXPECT_EQ(SessionDetail::detailLines(s, ModelTest::at("2026-12-17T10:00:00Z"))[6].second, c.started);
        // Takes the part before the first comma, such as "Dec 17" from "Dec 17, 2026, 9:30 AM", so
        // that one column serves both checks.
        EXPECT_EQ(LocalDates::monthDay(c.date), QString::fromUtf8(c.started).section(QStringLiteral(", "), 0, 0));
        // The year is added as a plain number, so year 1 is expected as "1" with no zeros in
        // front.
        EXPECT_EQ(LocalDates::monthYear(c.date),
                  QLocale(QLocale::English).toString(c.date, QStringLiteral("MMM ")) + QString::number(c.date.year()));
    }
}

TEST(SessionRow, StatusTextAndCostOrAge) {
    ScreenFixture f;
    const Time now = f.now;
    auto s = session("s1", plus(now, -7200));
    // The turn stays live for the whole test, which shows that the text for a done session leaves
    // its cost out.
    f.model.setLiveTurns({{"s1", liveTurn("s1", 0.42)}});
    EXPECT_EQ(SessionRow::statusText(f.model, *s, SessionStatus::working), "Working · $0.420");
    EXPECT_EQ(SessionRow::statusText(f.model, *s, SessionStatus::done), "Done");

    // Today's cost is worth showing only when it differs from the total. 0.40 out of 2.00 does;
    // 1.996 is 0.004 short of 2.00, under half a cent, and counts as equal. When either amount is
    // missing the age is shown.
    struct Case {
        std::optional<double> today, total;
        bool money;
    } cases[] = {
        {0.40, 2.00, true},
        {2.00, 2.00, false},     // all of it today: the age
        {1.996, 2.00, false},    // within half a cent
        {std::nullopt, 2.0, false},
        {std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        std::map<std::string, double> today, total;
        if (c.today) today["s1"] = *c.today;
        if (c.total) total["s1"] = *c.total;
        // The whole map is replaced for each case, so an amount from the case before cannot
        // remain.
        f.model.setSessionToday(today);
        f.model.setSessionTotal(total);
        const auto line = SessionRow::costOrAge(f.model, *s, now);
        EXPECT_EQ(line.money, c.money);
        EXPECT_EQ(line.text, c.money ? QString("$0.400 today") : QString("2 hr. ago"));
        EXPECT_EQ(SessionRow::totalText(f.model, *s), c.total ? QString("$2.00") : QString("$0"));
    }
}

TEST(SessionRow, TheTitleIsOneLineCutToWhatARowCanShow) {
    // Each control character becomes one space and runs are not joined: the return and the tab in
    // the second title leave two spaces. A joiner has no effect on order and is kept, since some
    // scripts and emoji need it.
    struct Case {
        std::string title;
        QString shown;
    } cases[] = {
        {"Fix login", "Fix login"},
        {"Fix\nlogin\r\tnow", "Fix login  now"},
        // Direction controls would reorder the rest of the row's line; joiners stay.
        {"abc\u202Edef\u2067x\u2069", "abc def x "},
        {"\u200Dok\u200F", "\u200Dok "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SessionRow::titleText(*session("s", std::nullopt, c.title)), c.shown) << c.title;
    // About a million characters. Only the first 1000 are kept, so the cost of measuring a row
    // does not grow with the length of a prompt.
    const std::string huge(1 << 20, 'x');
    EXPECT_EQ(SessionRow::titleText(*session("s", std::nullopt, huge)).size(), 1000) << "cut before it is measured";
}

TEST(SessionDetail, NineLinesWithCutIdAndDashesForMissingValues) {
    const Time now = ModelTest::at("2026-12-16T12:00:00Z");
    SessionData s = *session("abcd1234", plus(now, -120));
    // A side request adds to the sums but not to the activity: the last line checked reads 2
    // minutes, from the main request 120 seconds ago, where 100 seconds would read as 1 minute.
    s.side.push_back(request(plus(now, -100)));
    const auto lines = SessionDetail::detailLines(s, now);
    ASSERT_EQ(lines.size(), 9u);
    const std::vector<QString> keys{"Project", "Model",        "Requests", "Input tokens", "Cache reads",
                                    "Output tokens", "Started", "Last active", "Session ID"};
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(lines[i].first, keys[i]);
    EXPECT_EQ(lines[0].second, "proj");
    EXPECT_EQ(lines[1].second, "Sonnet 4.5.20250929");
    EXPECT_EQ(lines[2].second, "2");
    // Two requests of 1000 input tokens each; the cached 1800 on the next line are part of this
    // figure and not added to it.
    EXPECT_EQ(lines[3].second, "2.0k");
    EXPECT_EQ(lines[4].second, "1.8k");
    EXPECT_EQ(lines[5].second, "100");
    EXPECT_EQ(lines[7].second, "2 min. ago");
    // The dots are there even though this id was short enough to be shown whole.
    EXPECT_EQ(lines[8].second, "abcd1234…");

    SessionData empty;
    empty.id = "0123456789abcdefXYZ";
    const auto none = SessionDetail::detailLines(empty, now);
    EXPECT_EQ(none[1].second, "—");
    EXPECT_EQ(none[6].second, "—");
    EXPECT_EQ(none[7].second, "—");
    // Longer ids are cut after 13 characters.
    EXPECT_EQ(none[8].second, "0123456789abc…");
}

TEST(SessionsScreen, EmptyTextsWhileLoadingAndWhenNothingMatches) {
    ScreenFixture f;
    auto screen = f.screen();
    EXPECT_EQ(screen->list()->emptyText(), "Reading your agent logs…");
    EXPECT_TRUE(screen->header()->subtitleLabel()->text().startsWith("0 sessions"));
    // Whole in the smallest window.
    screen->show();
    // 703 is what the sidebar and its rule, 237 together, leave of the narrowest window, 940.
    const QImage small = AppTestSupport::render(screen.get(), QSize(940 - 237, 600));
    AppTestSupport::save(small, "sessions-reading-703");
    const QStringList cut = AppTestSupport::cutTexts(screen.get());
    EXPECT_TRUE(cut.isEmpty()) << cut.join(" | ").toStdString();

    // The sessions are set before loading ends, so the list does not pass through a state that is
    // loaded and empty.
    f.model.setSessions({session("s1", plus(f.now, -60), "Alpha"), session("s2", plus(f.now, -120), "Beta")});
    f.model.setLoading(false);
    drainMain();
    EXPECT_EQ(screen->list()->emptyText(), "");
    screen->searchField()->setText("zzz");
    // Nothing is drained after the text is set: the filter is applied within that call.
    EXPECT_EQ(screen->list()->emptyText(), "No sessions match.");
    EXPECT_TRUE(screen->listing().groups.empty());
    screen->searchField()->clear();
    EXPECT_EQ(listedIds(*screen), (std::vector<std::string>{"s1", "s2"}));
}

TEST(SessionsScreen, NeedsSetIsPolledAndCountsEverySession) {
    ScreenFixture f;
    f.model.setSessions({session("s1", plus(f.now, -3 * 86400), "Alpha"),
                         session("s2", plus(f.now, -60), "Beta", Agent::codex),
                         session("s3", plus(f.now, -9 * 86400), "Gamma")});
    // The turn named "gone" belongs to no session in the list and is still counted, so the header
    // says 2 working for the 3 sessions.
    f.model.setLiveTurns({{"s3", liveTurn("s3", 0.5)}, {"gone", liveTurn("gone", 0.1)}});
    f.model.setLoading(false);
    auto screen = f.screen();
    EXPECT_EQ(screen->header()->subtitleLabel()->text(), "3 sessions · 2 working · 0 need you");
    // A live turn lifts s3 from nine days ago to Active, s2 is from a minute ago, and s1 from
    // three days ago falls under This week.
    EXPECT_EQ(groupTitles(*screen), (std::vector<QString>{"Active", "Today", "This week"}));

    auto notice = blocking("s2");
    // A notice that a session has finished asks nothing of the user, so s2 must stay out of the
    // set below.
    notice.kind = RozuVadi::Bridge::Kind::finished;
    *f.pending = {blocking("s1"), notice, blocking("other")};
    screen->pollNeeds();
    drainMain();
    // "other" has no session here and still belongs to the set, and so to the count.
    EXPECT_EQ(screen->needs(), (std::set<std::string>{"s1", "other"}));
    EXPECT_EQ(screen->listing().groups.front().entries.size(), 2u) << "s1 joins s3 under Active";

    screen->setAgent(Agent::codex);
    // The agent filter narrows the first number only; working and waiting sessions are counted
    // over all agents.
    EXPECT_EQ(screen->header()->subtitleLabel()->text(), "1 sessions · 2 working · 2 need you");
    // The chips stand in the order All, Claude Code, Codex, OpenCode, and just one is on.
    EXPECT_TRUE(screen->chips()[2]->on());
    EXPECT_FALSE(screen->chips()[0]->on());
}

TEST(SessionsScreen, LeavingWhileABridgeReadHangsNeverWaitsForIt) {
    ScreenFixture f;
    // A read that stays blocked until the test lets it go (or a watchdog does,
    // so a screen that waited for it fails the test instead of hanging it).
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        // All four are read and written under m. entered tells that the read has begun, open lets
        // it return, done tells the watchdog that the screen has gone, and openedByWatchdog
        // records that the time ran out first.
        bool entered = false, open = false, done = false, openedByWatchdog = false;
    };
    // Shared, because the read and the watchdog each keep a copy on a thread of their own, and the
    // read may still be finishing when the test moves on.
    auto gate = std::make_shared<Gate>();
    SessionsScreen::Options o = f.options();
    o.pollQueue = nullptr;  // the screens' own worker
    o.pending = [gate] {
        std::unique_lock lock(gate->m);
        gate->entered = true;
        gate->cv.notify_all();
        // The condition is tested again after each wake-up, so a notice meant for another waiter
        // does not let the read through.
        gate->cv.wait(lock, [&] { return gate->open; });
        return std::vector<RozuVadi::Bridge::Request>{blocking("s1")};
    };
    // Building the screen is enough to start a read; the test does not poll by hand.
    auto screen = std::make_unique<SessionsScreen>(f.model, f.nav, o);
    {
        std::unique_lock lock(gate->m);
        // Stands before the watchdog is started, because a failed ASSERT returns from the test,
        // and destroying a std::thread that was not joined ends the whole program.
        ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered; }));
    }
    std::thread watchdog([gate] {
        std::unique_lock lock(gate->m);
        // False means that five seconds passed without done. The read is then released, so that a
        // destructor waiting for it can return and the test can report the failure.
        if (!gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->done; })) {
            gate->openedByWatchdog = true;
            gate->open = true;
            gate->cv.notify_all();
        }
    });

    // The read is known to be blocked at this point, so a destructor that waited for it would be
    // stuck until the watchdog acts.
    screen.reset();  // the user switches to another section
    {
        std::lock_guard lock(gate->m);
        EXPECT_FALSE(gate->openedByWatchdog) << "the screen waited for the bridge read";
        gate->done = gate->open = true;
        // One condition variable serves both the watchdog and the read, so both have to be woken.
        gate->cv.notify_all();
    }
    watchdog.join();
    // The read's result arrives for a screen that is gone and is dropped; the
    // next screen reads on the same worker.
    *f.pending = {blocking("s2")};
    auto o2 = f.options();
    o2.pollQueue = nullptr;
    auto next = std::make_unique<SessionsScreen>(f.model, f.nav, o2);
    // The first read returns s1 to a screen that no longer exists. The new screen must end up with
    // s2 alone, read after the worker came free.
    EXPECT_TRUE(QTest::qWaitFor([&] { return next->needs() == std::set<std::string>{"s2"}; }, 5000));
}

TEST(SessionsScreen, RowClickShowsDetailThatOutlivesTheFilter) {
    ScreenFixture f;
    f.model.setSessions({session("s1", plus(f.now, -60), "Alpha"), session("s2", plus(f.now, -120), "Beta")});
    f.model.setLoading(false);
    auto screen = f.screen();
    screen->show();
    drainMain();
    EXPECT_FALSE(screen->detail()->isVisible());

    // Row rectangles are in the coordinates of the whole list; taking off the scroll position
    // gives the place in the viewport, where the click goes.
    const QRect row = screen->list()->rowRect("s2").translated(0, -screen->list()->verticalScrollBar()->value());
    ASSERT_FALSE(row.isNull());
    QTest::mouseClick(screen->list()->viewport(), Qt::LeftButton, {}, row.center());
    EXPECT_EQ(screen->selected(), std::optional<std::string>("s2"));
    EXPECT_TRUE(screen->detail()->isVisible());
    EXPECT_EQ(screen->detail()->width(), 320);

    screen->setQuery("Alpha");
    // The selected row is no longer listed, yet the panel must stay, because its session still
    // exists.
    EXPECT_EQ(listedIds(*screen), std::vector<std::string>{"s1"});
    EXPECT_TRUE(screen->detail()->isVisible()) << "the panel looks the id up among all sessions";

    QTest::mouseClick(screen->detail()->closeButton(), Qt::LeftButton);
    EXPECT_EQ(screen->selected(), std::nullopt);
    EXPECT_FALSE(screen->detail()->isVisible());
}

TEST(SessionsScreen, FocusRequestIsConsumedOnce) {
    ScreenFixture f;
    std::vector<std::shared_ptr<const SessionData>> all;
    // One session a minute, 60 in all: enough rows above and below s40 for the list to be able to
    // bring it to the middle.
    for (int i = 0; i < 60; ++i) all.push_back(session("s" + std::to_string(i), plus(f.now, -60.0 * (i + 1))));
    auto bare = std::make_shared<SessionData>();  // no main request: not among the recent ones
    bare->id = "bare";
    bare->title = "Side only";
    all.push_back(bare);
    f.model.setSessions(all);
    f.model.setLoading(false);

    // Set before the screen exists, as when another part of the app opens this section on a given
    // session.
    f.nav.setFocusSessionId("s40");
    auto screen = f.screen();
    EXPECT_EQ(screen->selected(), std::nullopt) << "consumed when the list comes on screen";
    screen->show();
    drainMain();
    EXPECT_EQ(screen->selected(), std::optional<std::string>("s40"));
    EXPECT_EQ(f.nav.focusSessionId(), std::nullopt);
    const QRect row = screen->list()->rowRect("s40");
    const int centre = row.center().y() - screen->list()->verticalScrollBar()->value();
    // Two points of tolerance allow for the rounding of halves in the row's and the viewport's
    // heights.
    EXPECT_NEAR(centre, screen->list()->viewport()->height() / 2, 2);
    screen.reset();

    // A second screen over the same controller selects nothing, because the first one cleared the
    // request when it took it.
    auto again = f.screen();
    again->show();
    drainMain();
    EXPECT_EQ(again->selected(), std::nullopt);
    again.reset();

    f.nav.setFocusSessionId("bare");
    auto third = f.screen();
    third->show();
    drainMain();
    EXPECT_EQ(third->selected(), std::optional<std::string>("bare"));
    EXPECT_TRUE(third->detail()->isVisible());
    // The session has only its title and id and no row of its own. The panel opens for it all the
    // same, and the list is left unscrolled since there is no row to go to.
    EXPECT_TRUE(third->list()->rowRect("bare").isNull());
    EXPECT_EQ(third->list()->verticalScrollBar()->value(), 0);
}

namespace {
// Writes down each call in order instead of opening anything on the desktop.
struct RecordingWorkspace final : Workspace {
    std::vector<std::string> calls;
    void openFolder(const std::filesystem::path& p) override { calls.push_back("open " + p.string()); }
    void revealFile(const std::filesystem::path& p) override { calls.push_back("reveal " + p.string()); }
};
}  // namespace

TEST(SessionsScreen, DetailActionsPerAgent) {
    ScreenFixture f;
    auto ws = std::make_shared<RecordingWorkspace>();
    Workspace::setSharedForTesting(ws);
    f.model.setSessions({session("cc", plus(f.now, -60), "Claude task"),
                         session("oc", plus(f.now, -60), "Open task", Agent::opencode, "/w/oc")});
    f.model.setLoading(false);
    auto screen = f.screen();
    screen->show();

    // Asks the panel for its buttons anew at each call, since they change with the selected
    // session.
    auto titles = [&] {
        std::vector<QString> out;
        for (auto* b : screen->detail()->actions()) out.push_back(b->text());
        return out;
    };
    screen->setSelected("oc");
    EXPECT_EQ(titles(), (std::vector<QString>{"Open project folder", "Show session log"}));
    for (auto* b : screen->detail()->actions()) QTest::mouseClick(b, Qt::LeftButton);
    // The folder comes from the session's project and the log from its file, the path that
    // session() made from the id.
    EXPECT_EQ(ws->calls, (std::vector<std::string>{"open /w/oc", "reveal /nonexistent/oc.jsonl"}));

    screen->setSelected("cc");
    EXPECT_EQ(titles(), (std::vector<QString>{"Continue in Chat", "Open project folder", "Show session log"}));
    // The controller starts on chat, so without this step the check that the button leads there
    // could not fail.
    f.nav.setSection(MainSection::sessions);
    QTest::mouseClick(screen->detail()->actions().front(), Qt::LeftButton);
    EXPECT_EQ(f.nav.section(), MainSection::chat);
    auto chat = ChatStore::shared().selected();
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->sessionId(), std::optional<std::string>("cc"));
    Workspace::setSharedForTesting(nullptr);
}

TEST(SessionsScreen, RendersGroupsRowsAndDetail) {
    ScreenFixture f;
    const QTimeZone berlin("Europe/Berlin");
    auto s1 = session("7f3a9c2e-1111", plus(f.now, -30), "Refactor the billing module");
    auto s2 = session("b2", plus(f.now, -600), "Write release notes", Agent::codex, "/w/site");
    auto s3 = session("c3", atZone(berlin, 2026, 12, 15, 18, 0), "Investigate flaky test", Agent::opencode, "/w/api");
    auto s4 = session("d4", plus(f.now, -4 * 86400), "Upgrade dependencies");
    auto s5 = session("e5", plus(f.now, -40 * 86400), "Old experiment", Agent::codex, "/w/lab");
    f.model.setSessions({s1, s2, s3, s4, s5});
    f.model.setSessionTotal({{s1->id, 4.12}, {"b2", 0.87}, {"c3", 12.5}, {"d4", 2.2}});
    f.model.setSessionToday({{s1->id, 1.05}, {"b2", 0.87}});
    f.model.setLiveTurns({{s1->id, liveTurn(s1->id, 0.31)}});
    f.model.setLoading(false);
    *f.pending = {blocking("b2")};
    auto screen = f.screen();
    screen->pollNeeds();
    drainMain();
    screen->setSelected(s1->id);

    screen->show();  // laid out as on screen: scroll areas and the chart size themselves on resize
    drainMain();
    const QImage image = AppTestSupport::render(screen.get(), QSize(1120, 740));
    AppTestSupport::save(image, "sessions-screen");
    // The live s1 and the waiting b2 both move up to Active. That leaves nothing for Today, and a
    // group without sessions gets no heading.
    EXPECT_EQ(groupTitles(*screen), (std::vector<QString>{"Active", "Yesterday", "This week", "Older"}));
    EXPECT_EQ(screen->header()->subtitleLabel()->text(), "5 sessions · 1 working · 1 need you");
    const QString texts = AppTestSupport::visibleTexts(screen.get());
    for (const char* t : {"Sessions", "All", "Claude Code", "Codex", "OpenCode", "Continue in Chat", "Session ID",
                          "7f3a9c2e-1111…", "$1.05 today · API prices"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(t))) << t;
    // The canvas left of the list and the panel's rule.
    EXPECT_EQ(AppTestSupport::pixelAt(image, QPointF(4, 400)), Win::canvas());
    // The panel is 320 wide and sits at the right edge, so it begins at x 800.
    EXPECT_EQ(screen->detail()->geometry().left(), 1120 - 320);

    // In German, the dates and ages are German (the rest of the app stays English).
    AppTestSupport::ScopedLocale german(QLocale(QLocale::German, QLocale::Germany));
    // A new screen, so that every text in it is written after the locale has changed.
    auto de = f.screen();
    de->pollNeeds();
    drainMain();
    de->setSelected(s1->id);
    de->show();
    drainMain();
    AppTestSupport::save(AppTestSupport::render(de.get(), QSize(1120, 740)), "sessions-screen-de");
    const QString deTexts = AppTestSupport::visibleTexts(de.get());
    EXPECT_TRUE(deTexts.contains("Dez. 2026")) << deTexts.toStdString();
    EXPECT_FALSE(deTexts.contains("Dec ")) << deTexts.toStdString();
}

namespace {

// Where the keyboard is: a session row by its id, else the control's object name.
QString stopName(QWidget* w) {
    if (!w) return QStringLiteral("(nothing)");
    // The list is one widget that takes the focus for all its rows, so its object name could not
    // tell one row from another.
    if (auto* list = qobject_cast<SessionListView*>(w))
        return QStringLiteral("row:") + QString::fromStdString(list->focusedRow().value_or("(none)"));
    return w->objectName();
}

}  // namespace

TEST(SessionsScreen, TheKeyboardGoesThroughBarRowsAndPanelInReadingOrder) {
    ScreenFixture f;
    f.model.setSessions({session("s1", plus(f.now, -60), "Alpha"), session("s2", plus(f.now, -120), "Beta"),
                         session("s3", plus(f.now, -180), "Gamma", Agent::opencode)});
    f.model.setLoading(false);
    auto screen = f.activeScreen();
    ASSERT_TRUE(screen);
    const std::vector<QString> bar{"chip:All", "chip:Claude Code", "chip:Codex", "chip:OpenCode"};
    std::vector<QString> order = bar;
    for (const char* row : {"row:s1", "row:s2", "row:s3", "sessionSearch", "chip:All"}) order.push_back(row);
    // Starts in the search field. Nine steps pass four chips and three rows, come round to the
    // search field and end on the first chip, which shows that the ring is closed.
    EXPECT_EQ(KeyFocusTest::tabThrough(*screen, int(order.size()), stopName), order);
    // The last argument turns the direction round. From the first chip it goes back over the
    // search field into the rows from below, and stops on s2.
    EXPECT_EQ(KeyFocusTest::tabThrough(*screen, 3, stopName, false),
              (std::vector<QString>{"sessionSearch", "row:s3", "row:s2"}));

    // Return opens the row the keyboard is on; Tab then goes on into its panel.
    QTest::keyClick(screen->list(), Qt::Key_Return);
    EXPECT_EQ(screen->selected(), std::optional<std::string>("s2"));
    ASSERT_TRUE(screen->detail()->isVisible());
    // The panel comes after the remaining row: s3 is still between s2 and the close button.
    EXPECT_EQ(KeyFocusTest::tabThrough(*screen, 3, stopName),
              (std::vector<QString>{"row:s3", "closeDetail", "continueInChat"}));
    EXPECT_TRUE(screen->detail()->actions().front()->hasFocus());

    // Space turns a chip on.
    screen->searchField()->setFocus();
    // The fourth step from the search field is the last of the four chips.
    KeyFocusTest::tabThrough(*screen, 4, stopName);  // to OpenCode
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_EQ(screen->agent(), std::optional<Agent>(Agent::opencode));
    EXPECT_EQ(listedIds(*screen), std::vector<std::string>{"s3"});
}

TEST(SessionsScreen, TabReachesEveryControlTheMouseCanUseWithTheDetailOpen) {
    ScreenFixture f;
    f.model.setSessions({session("s1", plus(f.now, -60), "Alpha"), session("s2", plus(f.now, -120), "Beta")});
    f.model.setLoading(false);
    auto screen = f.activeScreen();
    ASSERT_TRUE(screen);
    // Checked with the panel closed and again with it open, since the panel brings controls of its
    // own that have to join the order.
    EXPECT_TRUE(KeyFocusTest::tabReachesEveryControl(*screen));
    QTest::keyClick(screen->list(), Qt::Key_Return);  // the keyboard is on a row: open it
    ASSERT_TRUE(screen->detail()->isVisible());
    screen->searchField()->setFocus();
    EXPECT_TRUE(KeyFocusTest::tabReachesEveryControl(*screen));
}

TEST(SessionsScreen, TheFocusedRowAndChipShowTheRingOnlyFromTheKeyboard) {
    ScreenFixture f;
    f.model.setSessions({session("s1", plus(f.now, -60), "Alpha"), session("s2", plus(f.now, -120), "Beta")});
    f.model.setLoading(false);
    auto screen = f.activeScreen();
    ASSERT_TRUE(screen);
    FilterChip* all = screen->chips().front();
    // The baseline: a chip without the focus draws no ring, so the pixels counted after Tab come
    // from the ring.
    EXPECT_EQ(KeyFocusTest::ringPixels(all), 0);
    QTest::keyClick(screen->searchField(), Qt::Key_Tab);
    ASSERT_TRUE(all->hasFocus());
    EXPECT_GT(KeyFocusTest::ringPixels(all), 100);

    // Into the rows: the ring runs round the focused row only.
    for (int i = 0; i < 5; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // Five steps on from the first chip: the three other chips, s1, then s2.
    ASSERT_EQ(stopName(QApplication::focusWidget()), "row:s2");
    SessionListView* list = screen->list();
    const QImage image = AppTestSupport::render(screen.get(), screen->size());
    AppTestSupport::save(image, "sessions-row-focus-ring");
    // Carries a position in the whole list over to the rendered screen: the viewport's place in
    // the screen, less what has been scrolled away.
    const QPoint origin = list->viewport()->mapTo(screen.get(), QPoint(0, -list->verticalScrollBar()->value()));
    const QRect s1 = list->rowRect("s1").translated(origin), s2 = list->rowRect("s2").translated(origin);
    // Sampled half a point inside the top edge, and on the next line the left one, where the
    // ring's stroke runs. The same spot on s1 must not have the ring's colour.
    EXPECT_EQ(AppTestSupport::pixelAt(image, QPointF(s2.center().x(), s2.top() + 0.5)).name(), Ink::accent().name());
    EXPECT_EQ(AppTestSupport::pixelAt(image, QPointF(s2.left() + 0.5, s2.center().y())).name(), Ink::accent().name());
    EXPECT_NE(AppTestSupport::pixelAt(image, QPointF(s1.center().x(), s1.top() + 0.5)).name(), Ink::accent().name());

    // A click on a row opens it and puts the ring away.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->rowRect("s1").translated(0, -list->verticalScrollBar()->value()).center());
    EXPECT_EQ(screen->selected(), std::optional<std::string>("s1"));
    EXPECT_EQ(KeyFocusTest::ringPixels(screen.get()), 0);
}

TEST(SessionsScreen, TheFilterBarNeverOverlapsAtAnyWidth) {
    ScreenFixture f;
    f.model.setSessions({session("s1", plus(f.now, -60), "Alpha")});
    f.model.setLoading(false);
    auto screen = f.screen();
    screen->show();
    QWidget* box = screen->searchField()->parentWidget();
    QWidget* bar = box->parentWidget();
    // The window's narrowest is 940, of which the sidebar and its rule take 237.
    for (bool panel : {false, true})
        for (int width : {703, 720, 763, 800, 883, 1000, 1200}) {
            screen->setSelected(panel ? std::optional<std::string>("s1") : std::nullopt);
            const QImage image = AppTestSupport::render(screen.get(), QSize(width, 740), 1);
            if (width == 703) AppTestSupport::save(image, panel ? "sessions-bar-narrowest-panel" : "sessions-bar-narrowest");
            SCOPED_TRACE(QStringLiteral("%1 wide, panel %2").arg(width).arg(panel).toStdString());
            EXPECT_EQ(screen->detail()->isVisible(), panel);
            // The bar's inner space: 24 points free at both sides and 12 at the bottom.
            const QRect inside = bar->rect().adjusted(24, 0, -24, -12);
            EXPECT_TRUE(inside.contains(box->geometry())) << "search box outside the bar";
            EXPECT_LE(box->width(), 300);
            EXPECT_GE(box->width(), 160) << "wide enough to type in";
            QRect previous;
            for (FilterChip* chip : screen->chips()) {
                const QRect r = chip->geometry();
                EXPECT_FALSE(r.intersects(box->geometry())) << chip->text().toStdString();
                EXPECT_TRUE(inside.contains(r)) << chip->text().toStdString();
                // A chip keeps its full size. When room is short it is the box that narrows,
                // between 300 and 160, or the chips that move to another row.
                EXPECT_EQ(r.size(), chip->sizeHint());
                if (!previous.isNull()) EXPECT_FALSE(r.intersects(previous)) << chip->text().toStdString();
                previous = r;
            }
            // The search text is not under a chip.
            const QRect text = screen->searchField()->geometry().translated(box->pos());
            for (FilterChip* chip : screen->chips()) EXPECT_FALSE(chip->geometry().intersects(text));
        }
    // Wide enough, the chips follow the box on its row; at the narrowest with the panel they go beneath it.
    screen->setSelected(std::nullopt);
    AppTestSupport::render(screen.get(), QSize(703, 740), 1);
    EXPECT_EQ(box->width(), 300);
    // QRect::right() is the last column inside the box, one less than its edge: one is added to
    // reach the edge, then the gap of 8.
    EXPECT_EQ(screen->chips().front()->geometry().left(), box->geometry().right() + 1 + 8);
    screen->setSelected("s1");
    AppTestSupport::render(screen.get(), QSize(703, 740), 1);
    // The open panel takes 320 of the 703, which leaves at most 383 for the bar, and 48 of those
    // are its margins.
    EXPECT_GT(screen->chips().front()->geometry().top(), box->geometry().bottom());
    EXPECT_EQ(screen->chips().front()->geometry().left(), box->geometry().left());
}

TEST(SessionsScreen, TheKeyboardStaysOnAPanelButtonWhenThePanelIsMadeAnew) {
    ScreenFixture f;
    f.model.setSessions({session("s1", plus(f.now, -60), "Alpha")});
    f.model.setLoading(false);
    auto screen = f.screen();
    screen->setSelected("s1");
    ASSERT_TRUE(KeyFocusTest::showActive(*screen, {1120, 740}));
    screen->searchField()->setFocus();
    // Search, four chips, the row, the close button, then "Continue in Chat" and "Open project folder".
    const auto names = KeyFocusTest::tabThrough(*screen, 8, stopName);
    ASSERT_EQ(names.back(), "openProjectFolder");
    // A QPointer turns null when the old button is deleted, so the comparison below cannot be
    // misled by a new button that was given the same address.
    const QPointer<QWidget> before = QApplication::focusWidget();
    f.model.setSessionTotal({{"s1", 2.5}});  // new figures: the panel's body is made again
    drainMain();
    QWidget* now = QApplication::focusWidget();
    ASSERT_EQ(stopName(now), "openProjectFolder");
    EXPECT_NE(now, before.data()) << "a button of the new body";
    // Moving the focus from code must not lose the ring, or a keyboard user would no longer see
    // where they are.
    EXPECT_TRUE(KeyFocus::of(now)->ringShown());
    // The new button has to stand at the same place in the order, with the log button next.
    EXPECT_EQ(KeyFocusTest::tabThrough(*screen, 1, stopName), std::vector<QString>{"showSessionLog"});
}

TEST(SessionsScreen, OnlyAWorkingRowPulsesAndAStepRepaintsOnlyItsDot) {
    ScreenFixture f;
    std::vector<std::shared_ptr<const SessionData>> all;
    for (int i = 0; i < 15; ++i)
        all.push_back(session("s" + std::to_string(i), plus(f.now, -300.0 * (i + 1)), "Task " + std::to_string(i)));
    f.model.setSessions(all);
    f.model.setLoading(false);
    auto screen = f.screen();
    screen->show();
    // Qt does not paint a window before it is exposed, and the paint checks below would have
    // nothing to see.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
    drainMain();
    SessionListView* list = screen->list();
    // Counts over the whole screen and not just the list, so that an animation left running
    // anywhere in it is noticed.
    auto running = [&] {
        int n = 0;
        for (auto* a : screen->findChildren<QAbstractAnimation*>()) n += a->state() == QAbstractAnimation::Running;
        return n;
    };
    // Coming on screen with nothing working animates nothing.
    EXPECT_EQ(running(), 0);
    EXPECT_TRUE(list->pulseRegion().isEmpty());

    // One session starts working: its dot pulses, and a step repaints the ring's square only.
    f.model.setLiveTurns({{"s4", liveTurn("s4", 0.25)}});
    drainMain();
    ASSERT_EQ(list->pulse()->state(), QAbstractAnimation::Running);
    const QRect row = list->rowRect("s4").translated(0, -list->verticalScrollBar()->value());
    const QRect ring = PulseDot::ringBounds(SessionRow::dotCentre(row));
    EXPECT_EQ(list->pulseRegion(), QRegion(ring));
    EXPECT_LE(ring.width(), 25);
    EXPECT_LE(ring.height(), 25);
    // Only the ring's width is tested here: its top and height are replaced by the row's own, so
    // the check says that it does not run out at the sides.
    EXPECT_TRUE(row.contains(QRect(ring.left(), row.top(), ring.width(), row.height()))) << "inside its row";
    const QRegion allowed = QRegion(ring).translated(list->viewport()->mapTo(screen.get(), QPoint(0, 0)));
    AppTestSupport::PaintProbe probe(screen.get());
    // Paints still due from showing the screen and from the model change must be over first, or
    // they would be taken for part of the step.
    probe.settle();
    // Moves the animation by hand to a fixed time, so the step does not depend on how fast the
    // test runs.
    list->pulse()->setCurrentTime(700);
    ASSERT_TRUE(probe.waitForPaint());
    EXPECT_TRUE(probe.outside(allowed).isEmpty()) << probe.outside(allowed).boundingRect().width() << "×"
                                                  << probe.outside(allowed).boundingRect().height();

    // A step draws over the kept rows exactly what a whole paint draws.
    for (int ms : {0, 300, 1000}) {
        list->pulse()->setCurrentTime(ms);
        QImage whole(list->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
        list->viewport()->render(&whole);
        QImage step(whole.size(), QImage::Format_ARGB32_Premultiplied);
        // A colour the list does not use: a pixel that the partial paint leaves out stays magenta
        // and is counted as different.
        step.fill(Qt::magenta);
        // Draws only the ring's square, and at its own position, so the loop can compare both
        // images at the same coordinates.
        list->viewport()->render(&step, ring.topLeft(), QRegion(ring));
        int differ = 0;
        for (int y = ring.top(); y <= ring.bottom(); ++y)
            for (int x = ring.left(); x <= ring.right(); ++x) differ += whole.pixel(x, y) != step.pixel(x, y);
        EXPECT_EQ(differ, 0) << ms;
    }

    // The ring looks as before: at rest a halo around the dot, gone after three pulses.
    const QPointF dot = SessionRow::dotCentre(row) + QPointF(list->viewport()->mapTo(screen.get(), QPoint(0, 0)));
    list->pulse()->stop();
    list->pulse()->setCurrentTime(0);
    const QImage rest = AppTestSupport::render(screen.get(), screen->size());
    // The end of the last repetition, where the ring has faded out.
    list->pulse()->setCurrentTime(list->pulse()->totalDuration());
    const QImage gone = AppTestSupport::render(screen.get(), screen->size());
    AppTestSupport::save(rest, "sessions-pulse-rest");
    // Four points beside the centre: outside the dot itself but within the halo, so the ring alone
    // decides the colour there.
    const QPointF halo = dot + QPointF(4, 0);
    EXPECT_EQ(AppTestSupport::pixelAt(rest, dot), Ink::thisChat());
    EXPECT_NE(AppTestSupport::pixelAt(rest, halo), AppTestSupport::pixelAt(gone, halo));
    EXPECT_EQ(AppTestSupport::pixelAt(gone, halo), Win::canvas());

    // Off screen, or once the session stops working, nothing runs.
    screen->hide();
    EXPECT_EQ(running(), 0);
    screen->show();
    EXPECT_EQ(list->pulse()->state(), QAbstractAnimation::Running) << "shown anew, the dot pulses again";
    f.model.setLiveTurns({});
    drainMain();
    // With no live turn left the animation must stop by itself, while the screen is still showing.
    EXPECT_EQ(running(), 0);
    EXPECT_TRUE(list->pulseRegion().isEmpty());
}

namespace {
// A row on the window's canvas, drawn by a painter set to `direction`.
QImage drawnRow(const AppModel& model, const SessionData& session, Time now,
                Qt::LayoutDirection direction = Qt::LeftToRight) {
    // Two pixels for each point, matched by the ratio set on the next line, so the painter still
    // works in points.
    QImage out(QSize(700, SessionRow::height()) * 2, QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(2);
    // A fresh QImage holds undefined pixels, and the images are compared whole, so it is filled
    // first.
    out.fill(Win::canvas());
    QPainter p(&out);
    p.setLayoutDirection(direction);
    SessionRow::paint(p, QRectF(0, 0, 700, SessionRow::height()), model, session, SessionStatus::done, false, false, 0,
                      now);
    return out;
}
}  // namespace

TEST(SessionsScreen, TheDetailTitleShowsWhatTheRowShows) {
    struct Case {
        const char* name;
        std::string prompt;
        std::u16string shown;
    } cases[] = {
        {"a reversed file name", "Rename invoice\u202E" "fdp.exe\tfile and\nupdate docs",
         u"Rename invoice fdp.exe file and update docs"},
        {"a right-to-left first word", "\u05E9\u05DC\u05D5\u05DD \u2067" "fix\u2069 the \u200Flogin",
         u"\u05E9\u05DC\u05D5\u05DD  fix  the  login"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The table holds UTF-16 text, so it is converted with its length rather than read up to a
        // terminator.
        const QString expected = QString::fromUtf16(c.shown.data(), qsizetype(c.shown.size()));
        ScreenFixture f;
        auto s = session("s1", plus(f.now, -60), c.prompt);
        f.model.setSessions({s});
        f.model.setLoading(false);
        auto screen = f.screen();
        screen->show();
        drainMain();
        screen->setSelected("s1");
        drainMain();
        EXPECT_EQ(SessionRow::titleText(*s), expected);
        // Null when the panel has no such child, hence the ASSERT before it is used.
        auto* title = screen->detail()->findChild<ClampedText*>("detailTitle");
        ASSERT_TRUE(title);
        EXPECT_EQ(title->text(), expected);

        const QImage image = AppTestSupport::render(screen.get(), QSize(1120, 740));
        // The position in the table, 0 or 1, gives each image its own name. It works because c
        // refers to the element itself and is not a copy.
        AppTestSupport::save(image, QStringLiteral("sessions-spoofed-title-%1").arg(&c - cases));
        // The panel draws the title as it is written, from the left, on as many lines as it takes.
        const QRect area(title->mapTo(screen.get(), QPoint(0, 0)) * 2, title->size() * 2);
        // The expected picture is drawn apart with the label's own font and colour, on the
        // background read from the area's corner, so any difference comes from the order or the
        // place of the letters.
        EXPECT_EQ(image.copy(area), AppTestSupport::textInLogicalOrder(title->size(), expected, title->font(),
                                                                       title->color(), image.pixelColor(area.topLeft())));

        // The row too lays its title out from the left, whatever the painter it is handed.
        const QImage leftToRight = drawnRow(f.model, *s, f.now);
        // Mirroring that came from the painter would move the title to the other side; the
        // pictures must be equal to the last pixel.
        EXPECT_EQ(drawnRow(f.model, *s, f.now, Qt::RightToLeft), leftToRight);
        EXPECT_EQ(drawnRow(f.model, *s, f.now, Qt::LayoutDirectionAuto), leftToRight);
    }
}

TEST(SessionRow, ControlsInTheFolderAndModelNamesDrawAsSpaces) {
    ScreenFixture f;
    // Copied, because session() gives out a pointer to a const record and the model's name is
    // changed afterwards.
    auto spoofed = std::make_shared<SessionData>(*session("s1", plus(f.now, -60), "Fix login", Agent::codex,
                                                          "/work/\u202E" "ppa.exe"));
    spoofed->main[0].model = "gpt-\u2067" "5\u2069";
    auto plain = std::make_shared<SessionData>(*session("s1", plus(f.now, -60), "Fix login", Agent::codex,
                                                        "/work/ ppa.exe"));
    // Has a space at each place where the other record has a control character, both before and
    // after the 5.
    plain->main[0].model = "gpt- 5 ";
    const QImage image = drawnRow(f.model, *spoofed, f.now);
    AppTestSupport::save(image, "session-row-spoofed-folder");
    // Equal pictures show that each control took up exactly the room of one space and moved none
    // of the letters around it.
    EXPECT_EQ(image, drawnRow(f.model, *plain, f.now));
}
