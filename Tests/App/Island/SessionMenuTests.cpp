// The session header and its menu: follow the active session or pin one of the
// ten most recent, with cut titles and ages.
#include <gtest/gtest.h>

#include <QMenu>
#include <QTest>

#include "Island/CostPanel.hpp"
#include "Island/NotchController.hpp"
#include "Platform/KeyActivity.hpp"
#include "Platform/PointerSource.hpp"
#include "Platform/ScreenInfo.hpp"
#include "IslandPanelTestSupport.hpp"
#include "Island/PopupMenu.hpp"
#include "Island/SessionMenu.hpp"
#include "Controls/Theme.hpp"

using namespace Tollbeam;
using namespace PanelTest;

namespace {

// Separators are dropped, so indices here differ from menu.actions(): 0 is the follow item and 1
// the first session, which sits at index 2 in the raw list.
std::vector<QAction*> items(QMenu& menu) {
    std::vector<QAction*> out;
    for (auto* a : menu.actions())
        if (!a->isSeparator()) out.push_back(a);
    return out;
}

// Keeps menu order, so comparing the result with a one-element vector proves both which item is
// checked and that no second one is.
std::vector<QString> checked(QMenu& menu) {
    std::vector<QString> out;
    for (auto* a : menu.actions())
        if (a->isChecked()) out.push_back(a->text());
    return out;
}

// Runs on scope exit, even when an ASSERT returns early. The runners installed below capture test
// locals by reference, and a runner left behind would reach into a dead stack frame in a later
// test.
struct RunnerGuard {
    ~RunnerGuard() { PopupMenu::setRunnerForTesting({}); }
};

}  // namespace

TEST(SessionMenu, ItemsChecksAndOrder) {
    Model model;
    const Time now = seconds(100'000);
    RozuVadi::SessionList list;
    // Newest first: S0 was last active at 99,900 and S11 at 98,800. Two more than the menu takes,
    // so S10 and S11 must be missing.
    for (int i = 0; i < 12; ++i)
        list.push_back(session("S" + std::to_string(i), RozuVadi::Agent::claudeCode, seconds(100'000 - 100 * (i + 1)),
                               "/w/p" + std::to_string(i), "Session " + std::to_string(i)));
    model->setSessions(list);

    auto menu = SessionMenu::shared().build(*model, now);
    auto all = items(*menu);
    // Has to be an ASSERT, since a shorter list would make all[10] below read out of bounds.
    ASSERT_EQ(all.size(), 11u) << "the follow item and the first ten sessions";
    EXPECT_EQ(all[0]->text(), "Follow the active session");
    EXPECT_TRUE(menu->actions()[1]->isSeparator());
    EXPECT_EQ(all[1]->text(), "Session 0");
    // The id travels in the action's data, apart from the visible title, so titles need not be
    // unique.
    EXPECT_EQ(all[1]->data().toString(), "S0");
    EXPECT_EQ(all[10]->text(), "Session 9");
    EXPECT_EQ(checked(*menu), std::vector<QString>{"Follow the active session"});

    // Following wins over a remembered selection.
    model->setSelectedSessionId(std::string("S3"));
    EXPECT_EQ(checked(*SessionMenu::shared().build(*model, now)), std::vector<QString>{"Follow the active session"});
    // S3 was already remembered while following. Switching following off is enough to move the
    // check to it.
    model->setFollowLatest(false);
    EXPECT_EQ(checked(*SessionMenu::shared().build(*model, now)), std::vector<QString>{"Session 3"});
    // A pinned session beyond the first ten: no check at all.
    model->setSelectedSessionId(std::string("S11"));
    EXPECT_TRUE(checked(*SessionMenu::shared().build(*model, now)).empty());

    // Without sessions the follow item and its separator remain, so the menu is never blank.
    Model empty;
    auto bare = SessionMenu::shared().build(*empty, now);
    ASSERT_EQ(bare->actions().size(), 2);
    EXPECT_TRUE(bare->actions()[1]->isSeparator());
}

TEST(SessionMenu, FollowCarriesACheckMarkOnlyWhileOn) {
    Model model;
    model->setSessions({session("S", RozuVadi::Agent::claudeCode, seconds(99'000), "/w/p", "A session")});
    // Marks drawn in the check column of a row: pixels unlike the menu's own background there.
    auto marks = [](QMenu& menu, QAction* a) {
        // Scale 1.0 keeps image pixels equal to widget coordinates; otherwise actionGeometry would
        // point at the wrong place.
        const QImage image = AppTestSupport::render(&menu, {}, 1.0);
        const QRect row = menu.actionGeometry(a);
        // The reference pixel lies one row above the scanned area, which starts at top + 2, so a
        // mark cannot be mistaken for the ground colour.
        const QRgb ground = image.pixel(row.left() + 3, row.top() + 1);
        int n = 0;
        for (int y = row.top() + 2; y < row.bottom() - 1; ++y)
            for (int x = row.left() + 3; x < row.left() + 26; ++x) {
                const QRgb c = image.pixel(x, y);
                // The comparison adds 0 or 1 per pixel. Grey differences up to 6 are ignored, so
                // slight shading does not count as a mark.
                n += std::abs(qGray(c) - qGray(ground)) > 6;
            }
        return n;
    };
    for (const bool on : {false, true}) {
        model->setFollowLatest(on);
        // Built anew for each state, after the model is set, because the check is decided from the
        // model.
        auto menu = SessionMenu::shared().build(*model, seconds(100'000));
        QAction* follow = items(*menu)[0];
        ASSERT_EQ(follow->text(), "Follow the active session");
        EXPECT_EQ(follow->isChecked(), on);
        const int drawn = marks(*menu, follow);
        if (on) EXPECT_GT(drawn, 10) << "a check mark";
        else EXPECT_EQ(drawn, 0) << "no empty box beside the item while it is off";
        AppTestSupport::save(AppTestSupport::render(menu.get()), on ? "session-menu-following" : "session-menu-pinned");
    }
}

TEST(SessionMenu, TitlesCutAt46CharactersAndAges) {
    Model model;
    const Time now = seconds(100'000);
    // 50 characters, with accented letters built from combining marks near the cut.
    std::string title = "A very long session title about the toll gate ";
    // The plain part is 46 characters including its trailing space; two accented letters and "zz"
    // make 50. Counting code points would give 52, as each accent is a code point of its own.
    title += "e\u0301e\u0301";  // two characters, each a letter and a combining mark
    title += "zz";
    model->setSessions({session("L", RozuVadi::Agent::claudeCode, seconds(100'000 - 59), "/w/tollway", title)});
    auto menu = SessionMenu::shared().build(*model, now);
    auto* item = items(*menu)[1];
    // The action keeps the full title; the cut shows up in what richTitle returns. The cut adds no
    // ellipsis and leaves the trailing space in place.
    EXPECT_EQ(item->text().toStdString(), title);
    const QString shown = PopupMenu::richTitle(item);
    EXPECT_EQ(shown.toStdString(), "A very long session title about the toll gate ");
    EXPECT_EQ(RozuVadi::Text::characterCount(shown.toStdString()), 46);
    EXPECT_EQ(PopupMenu::richSubtitle(item), "tollway \u00b7 just now");
    // Checked and highlighted for the saved picture; no expectation below depends on it.
    item->setChecked(true);
    menu->setActiveAction(item);
    auto image = AppTestSupport::render(menu.get());
    AppTestSupport::save(image, "session-menu");

    struct Case {
        // Seconds before now; nullopt stands for a session without a known time, which shows a
        // dash.
        std::optional<double> ago;
        const char* subtitle;
    };
    // The minute boundary is tested from both sides: 59 s is "just now", 60 s is "1m ago". 3 *
    // 3600 + 300 = 11,100 s gives "3h5m ago".
    for (auto c : {Case{59, "p \u00b7 just now"}, Case{60, "p \u00b7 1m ago"}, Case{3 * 3600 + 300, "p \u00b7 3h5m ago"},
                   Case{std::nullopt, "p \u00b7 \u2014"}}) {
        auto s = session("X", RozuVadi::Agent::codex, c.ago ? std::optional(seconds(100'000 - *c.ago)) : std::nullopt,
                         "/w/p");
        EXPECT_EQ(SessionMenu::subtitle(*s, now), c.subtitle);
    }
}

TEST(SessionMenu, PickPinsAndFollowKeepsTheSelection) {
    Model model;
    model->setSessions({session("A", RozuVadi::Agent::claudeCode, seconds(2000)),
                        session("B", RozuVadi::Agent::claudeCode, seconds(1000))});
    auto menu = SessionMenu::shared().build(*model, seconds(3000));
    // Index 2 is B, after the follow item and A. B is the older session, so selecting it cannot be
    // confused with following the latest.
    items(*menu)[2]->trigger();
    EXPECT_EQ(model->selectedSessionId(), std::optional<std::string>("B"));
    EXPECT_FALSE(model->followLatest());
    EXPECT_EQ(model->selectedSession()->id, "B");

    menu = SessionMenu::shared().build(*model, seconds(3000));
    items(*menu)[0]->trigger();
    EXPECT_TRUE(model->followLatest());
    // Following leaves the pinned id in the model, so switching it off later returns to B.
    EXPECT_EQ(model->selectedSessionId(), std::optional<std::string>("B"));

    // An item whose represented object is no string does nothing.
    QAction odd;
    // A QVariant holding 42 converts readily to the text "42", so pick has to look at the stored
    // type; mere conversion could pin a session that does not exist.
    odd.setData(42);
    SessionMenu::shared().pick(&odd);
    EXPECT_TRUE(model->followLatest());
}

TEST(SessionHeader, ClickOpensTheMenuExceptInASnapshot) {
    RunnerGuard guard;
    Model model;
    auto s = session("A", RozuVadi::Agent::claudeCode, seconds(2000));
    model->setSessions({s});
    int shown = 0;
    QStringList seen;
    // Stands in for opening the menu, so the click returns at once and the test can read the
    // entries.
    PopupMenu::setRunnerForTesting([&](QMenu& menu) {
        ++shown;
        for (auto* a : menu.actions()) seen << a->text();
    });

    auto* content = new QLabel("Title");
    SessionHeader header(*model, s, content);
    // The header is never shown or laid out by a parent, so it needs a size before a click at (2,
    // 2) can land inside it.
    header.resize(header.sizeHint());
    EXPECT_EQ(header.toolTip(), "Switch session");
    QTest::mouseClick(&header, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(seen.contains("Follow the active session"));

    Style::setSnapshot(&header, true);
    QTest::mouseClick(&header, Qt::LeftButton, {}, QPoint(2, 2));
    // The count stays at 1: the second click was swallowed by the snapshot flag.
    EXPECT_EQ(shown, 1);
}

TEST(SessionHeader, HoverHighlightsOnlyWhileThePointerIsOver) {
    Model model;
    auto s = session("A", RozuVadi::Agent::claudeCode, seconds(2000));
    auto* header = new SessionHeader(*model, s, new QLabel("Title"));
    const QSize size = header->sizeHint();
    // Near the left edge at half height, away from the title, so the sample reads background and
    // not text.
    const QPointF corner{3, double(size.height()) / 2};
    auto plain = renderPanel(header, "session-header", size);
    EXPECT_FALSE(header->hover());
    EXPECT_EQ(AppTestSupport::pixelAt(plain, corner), QColor(Qt::black));
    // Sent by hand because no real pointer moves in the test; the three points are the local,
    // scene and global positions.
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QCoreApplication::sendEvent(header, &enter);
    EXPECT_TRUE(header->hover());
    auto lit = renderPanel(header, "session-header-hover", size);
    // 0.07 * 255 = 17.85 rounds to 18, so red may be 16 to 20 against 0 without hover.
    EXPECT_NEAR(AppTestSupport::pixelAt(lit, corner).red(), qRound(0.07 * 255), 2);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(header, &leave);
    EXPECT_FALSE(header->hover());
    // Both renders use this same header, so it has to outlive them and is deleted by hand.
    delete header;
}

TEST(PopupMenu, PausesTheIslandTickOnlyWhileOpen) {
    RunnerGuard guard;
    Model model;
    class NoScreens final : public ScreenInfo {
    public:
        std::vector<ScreenDescription> screens() const override { return {}; }
        int mainScreen() const override { return -1; }
    } screens;
    class NoPointer final : public PointerSource {
    public:
        std::optional<QPointF> position() const override { return std::nullopt; }
    } pointer;
    // Clock, screens, pointer and process probes are replaced, background work is dropped unrun
    // and the timer stays off. Ticks therefore come from the explicit tick() calls alone, which
    // makes the counts exact.
    NotchController::Options o;
    o.now = [] { return seconds(1000); };
    o.screens = &screens;
    o.pointer = &pointer;
    o.monitor.probe = [] { return std::vector<AgentProcess>{}; };
    o.monitor.background = [](std::function<void()>) {};
    o.frontAgents = [] { return std::vector<AgentProcess>{}; };
    o.heartbeat = [](Time) {};
    o.startTimer = false;
    NotchController notch(*model, o);
    // show() receives no controller, so the test first makes sure that the current one is its own.
    ASSERT_EQ(NotchController::current(), &notch);

    QMenu menu;
    // -1 means the runner was never called, while 0 means that it ran and its tick was not
    // counted.
    std::int64_t ticksWhileOpen = -1;
    PopupMenu::setRunnerForTesting([&](QMenu&) {
        const auto before = notch.tickCount();
        notch.tick();
        ticksWhileOpen = notch.tickCount() - before;
    });
    QWidget snap;
    Style::setSnapshot(&snap, true);
    // The snapshot flag on the anchor widget keeps the runner from being called, hence the
    // untouched -1.
    PopupMenu::show(menu, &snap);
    EXPECT_EQ(ticksWhileOpen, -1) << "nothing in an offscreen render";
    PopupMenu::show(menu, nullptr);
    EXPECT_EQ(ticksWhileOpen, 0);
    const auto before = notch.tickCount();
    notch.tick();
    EXPECT_EQ(notch.tickCount(), before + 1) << "the tick runs again once the menu closed";
}

TEST(SessionMenu, TitlesAndFoldersFromTheLogsAreOneLine) {
    Model model;
    model->setSessions(
        {session("A", RozuVadi::Agent::claudeCode, seconds(100'000 - 30), "/w/\u202Eppa.exe",
                 std::string("Rename invoice\u202Efdp.exe\tfile")),
         session("B", RozuVadi::Agent::codex, seconds(100'000 - 90), "/w/site",
                 std::string("\u05E9\u05DC\u05D5\u05DD \u2067fix\u2069 the login"))});
    auto menu = SessionMenu::shared().build(*model, seconds(100'000));
    const auto all = items(*menu);
    ASSERT_EQ(all.size(), 3u);
    // The right-to-left override and the tab each become one space, so text cannot be displayed in
    // reversed order or break the row.
    EXPECT_EQ(PopupMenu::richTitle(all[1]), "Rename invoice fdp.exe file");
    // The folder's override is replaced in the same way, and the leading space it leaves is not
    // trimmed.
    EXPECT_EQ(PopupMenu::richSubtitle(all[1]), " ppa.exe \u00b7 just now");
    // Both isolate marks turn into spaces beside existing ones, which explains the double spaces;
    // the Hebrew letters themselves stay.
    EXPECT_EQ(PopupMenu::richTitle(all[2]), QString::fromUtf16(u"\u05E9\u05DC\u05D5\u05DD  fix  the login"));
    AppTestSupport::save(AppTestSupport::render(menu.get()), "session-menu-agent-texts");
}
