/*
 * Checks the sidebar and the main view around it: first the pure rules for badges, captions and
 * bar widths as tables of input and expected output, then real widgets driven by clicks, keys and
 * model changes. The widget tests push data in through the sidebar's setters, the model or the
 * settings, and read the result back from rows, badges, texts and the navigation object's section.
 * Chats and action counts are handed straight to the sidebar, while live turns and totals reach it
 * through the model. Animation and keyboard tests must put the widget on screen first, since
 * rolling digits, row transitions and focus depend on it being shown.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QShortcut>
#include <QTest>
#include <QSignalSpy>

#include "AppModelTestSupport.hpp"
#include "AppTestSupport.hpp"
#include "KeyFocusTestSupport.hpp"
#include "Controls/Controls.hpp"
#include "Window/MainWindow.hpp"
#include "Platform/DefaultsStore.hpp"
#include "Model/Settings.hpp"
#include "Window/Sidebar.hpp"
#include "Controls/Theme.hpp"

using namespace Tollbeam;
using namespace ModelTest;

namespace {

// A sidebar over a model of its own, settings and defaults in memory.
struct SidebarFixture {
    // Members are built in the order written and destroyed in reverse. The model needs the engine,
    // the settings and navigation need the store, and the sidebar refers to the rest, so it must
    // stay last.
    FixtureEngine engine;
    AppModel model{inlineOptions(engine.engine)};
    MemoryDefaultsStore store;
    AppSettings settings{store};
    // A blank widget stands for the window's content, because these tests look at the navigation
    // state and the sidebar itself.
    MainWindow nav{store, [](MainWindow&) { return new QWidget; }};
    Sidebar sidebar{nav, model, settings, store};

    // The size is fixed up front at 236 by 740, the same size the image checks render at.
    SidebarFixture() { sidebar.resize(236, 740); }

    // Ids, titles and paths share the index, so chats(3) gives "c0" to "c2" titled "Chat 0" to
    // "Chat 2". Running state and cost keep their defaults, and tests that need them set them on
    // the returned list.
    static std::vector<SidebarChat> chats(int n) {
        std::vector<SidebarChat> out;
        for (int i = 0; i < n; ++i)
            out.push_back({"c" + std::to_string(i), QStringLiteral("Chat %1").arg(i), QStringLiteral("/w/p%1").arg(i)});
        return out;
    }
    int rowCount() const { return int(sidebar.chatRows().size()); }
    // Without a button this gives an empty string, so a text comparison fails cleanly instead of
    // dereferencing null.
    QString showAllText() const { return sidebar.showAllButton() ? sidebar.showAllButton()->text() : QString(); }
};

// Fills in the session id and the cost and leaves the other fields at their defaults. The id
// repeats the key under which the tests put the turn in the live-turn map.
RozuVadi::TurnSnapshot turn(const char* id, double cost) {
    RozuVadi::TurnSnapshot t;
    t.sessionId = id;
    t.cost = cost;
    return t;
}

}  // namespace

TEST(SidebarRules, SubtitleBadgesAndChatCounts) {
    // With both flags true the away text wins over the working one. The widget test below shows
    // the same order when away mode is switched on during live turns.
    EXPECT_EQ(SidebarRules::subtitle(true, true), "Away · sound on");
    EXPECT_EQ(SidebarRules::subtitle(false, true), "Agent working");
    EXPECT_EQ(SidebarRules::subtitle(false, false), "All quiet");

    // Zero means no badge, not a badge reading "0".
    EXPECT_EQ(SidebarRules::countBadge(0), std::nullopt);
    EXPECT_EQ(SidebarRules::countBadge(12), (SidebarBadge{"12", false}));
    EXPECT_EQ(SidebarRules::countBadge(12345), (SidebarBadge{"12345", false})) << "no grouping";

    struct BadgeCase {
        long long blocking, yourTurn;
        std::optional<SidebarBadge> badge;
    };
    // The blocking count replaces the other count and is not added to it: 2 blocking and 3 waiting
    // give "2" with the flag set, not "5". The flag is set when the number shown is the blocking
    // one.
    for (const auto& c : std::vector<BadgeCase>{{2, 3, SidebarBadge{"2", true}},
                                                {0, 3, SidebarBadge{"3", false}},
                                                {1, 0, SidebarBadge{"1", true}},
                                                {0, 0, std::nullopt}})
        EXPECT_EQ(SidebarRules::actionsBadge(c.blocking, c.yourTurn), c.badge) << c.blocking << "/" << c.yourTurn;

    struct ChatCase {
        int total;
        bool showAll;
        int visible;
        std::optional<QString> button;
    };
    // The limit is eight rows. At exactly 8 there is nothing to hide, so no button appears and the
    // show-all choice makes no difference; from 9 on, the button text depends on that choice.
    for (const auto& c : std::vector<ChatCase>{{0, false, 0, std::nullopt},
                                               {8, false, 8, std::nullopt},
                                               {8, true, 8, std::nullopt},
                                               {9, false, 8, QString("Show all 9")},
                                               {9, true, 9, QString("Show less")},
                                               {12, false, 8, QString("Show all 12")}}) {
        EXPECT_EQ(SidebarRules::visibleChatCount(c.total, c.showAll), c.visible) << c.total;
        EXPECT_EQ(SidebarRules::showAllLabel(c.total, c.showAll), c.button) << c.total;
    }
}

TEST(SidebarRules, BudgetBarAndCaption) {
    struct Case {
        double today, budget;
        long long percent;
        qreal bar;  // of a 100-point track
    };
    const Case cases[] = {
        {0, 10, 0, 3},          // an unspent budget still shows a stub
        {13, 10, 130, 100},     // not capped; the bar is full
        {5, 10, 50, 50},
        {1, 200, 1, 3},         // 0.5 % rounds up
        {5, 200, 3, 3},         // 2.5 % rounds away from zero, not to even
        {3, 2, 150, 100},
        {0.001, 10, 0, 3},
        // A hand-edited budget far below a cent: clamped, never wrapped to the integer minimum.
        {14, 1e-300, 1000000000000000, 100},
        {1e300, 1e-300, 1000000000000000, 100},  // the ratio overflows to infinity
        {-14, 1e-300, -1000000000000000, 3},
    };
    for (const auto& c : cases) {
        // The last cases guard the conversion to an integer: 14 / 1e-300 is a finite double but
        // far beyond 64 bits, and 1e300 / 1e-300 is infinite. Both must be limited to 10^15 before
        // the cast, because casting an out-of-range double is undefined.
        EXPECT_EQ(SidebarRules::budgetPercent(c.today, c.budget), c.percent) << c.today << "/" << c.budget;
        // On a 100-point track the bar stays between 3 and 100 points: 130 % is cut to 100, while
        // 0.5 % and a negative spend are both raised to 3.
        EXPECT_DOUBLE_EQ(SidebarRules::budgetBarWidth(c.today, c.budget, 100), c.bar) << c.today << "/" << c.budget;
    }
    EXPECT_EQ(SidebarRules::budgetCaption(13, 10), "130% of $10.00 budget");
    EXPECT_EQ(SidebarRules::budgetCaption(0, 10), "0% of $10.00 budget");
    // Just the start is compared, since the wording of so small a budget amount is not the point
    // here.
    EXPECT_TRUE(SidebarRules::budgetCaption(14, 1e-300).startsWith("1000000000000000% of "));
    // The tooltip takes the last part of the path, "webapp", and drops the folders above it.
    EXPECT_EQ(SidebarRules::chatTooltip("Fix login", "/home/me/webapp"), "Fix login · webapp");
}

TEST(Sidebar, ShowsEightChatsAndTheShowAllButtonFromNine) {
    SidebarFixture f;
    EXPECT_EQ(f.rowCount(), 0);
    // The disclosure has three states: no value hides the chevron, true means open rows and false
    // means collapsed ones.
    EXPECT_EQ(f.sidebar.item(MainSection::chat)->disclosure(), std::nullopt) << "no chevron without chats";

    f.sidebar.setChats(SidebarFixture::chats(8));
    EXPECT_EQ(f.rowCount(), 8);
    EXPECT_EQ(f.sidebar.showAllButton(), nullptr);
    EXPECT_EQ(f.sidebar.item(MainSection::chat)->disclosure(), std::optional<bool>(true));

    auto nine = SidebarFixture::chats(9);
    // Index 8 is the ninth chat, which gets no row until "Show all" is pressed. The badge must
    // therefore be counted over the full list and not over the visible rows.
    nine[8].running = true;  // outside the first 8, still counted
    f.sidebar.setChats(nine);
    EXPECT_EQ(f.rowCount(), 8);
    EXPECT_EQ(f.showAllText(), "Show all 9");
    EXPECT_EQ(f.sidebar.item(MainSection::chat)->badge(), (SidebarBadge{"1", false}));
    f.sidebar.showAllButton()->click();
    // Runs whatever the click queued before the rows and the button are read again.
    QApplication::processEvents();
    EXPECT_EQ(f.rowCount(), 9);
    EXPECT_EQ(f.showAllText(), "Show less");
    f.sidebar.showAllButton()->click();
    EXPECT_EQ(f.rowCount(), 8);
}

// Walks the Chat item through its three meanings, which depend on the state before the click: with
// a chat selected it returns to the form, on the form it toggles the rows, and from another
// section it navigates and opens them. The steps build on each other, so their order matters.
TEST(Sidebar, ChatItemNewChatAndRows) {
    SidebarFixture f;
    QSignalSpy chosen(&f.sidebar, &Sidebar::chatChosen);
    // Starting away from Chat makes the row click prove two things at once: that the section
    // changes and that the chat is selected.
    f.nav.setSection(MainSection::spend);
    f.sidebar.setChats(SidebarFixture::chats(3));

    // A chat row selects that chat in the Chat section.
    f.sidebar.chatRows()[1]->click();
    EXPECT_EQ(f.nav.section(), MainSection::chat);
    EXPECT_EQ(f.sidebar.selectedChatId(), std::optional<std::string>("c1"));
    // The spy was attached before the click, so a count of one shows that a single click announces
    // the choice once.
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_TRUE(f.sidebar.chatRows()[1]->selected());
    EXPECT_FALSE(f.sidebar.item(MainSection::chat)->selected()) << "a chat is selected, not the form";

    // Chat while a chat is selected: back to the new-chat form, rows kept open.
    f.sidebar.item(MainSection::chat)->click();
    EXPECT_FALSE(f.sidebar.selectedChatId().has_value());
    EXPECT_TRUE(f.sidebar.item(MainSection::chat)->selected());
    EXPECT_TRUE(f.sidebar.chatsOpen());
    // Again: collapses the rows, and the choice is kept.
    f.sidebar.item(MainSection::chat)->click();
    EXPECT_FALSE(f.sidebar.chatsOpen());
    EXPECT_EQ(f.rowCount(), 0);
    // The collapsed state is read straight from the store, which shows it was written at the click
    // and not kept in the widget alone.
    EXPECT_EQ(f.store.boolean(DefaultsKeys::sidebarChatsOpen), std::optional<bool>(false));
    EXPECT_EQ(f.sidebar.item(MainSection::chat)->disclosure(), std::optional<bool>(false));
    // From another section, Chat opens the form and the rows again.
    f.nav.setSection(MainSection::actions);
    f.sidebar.item(MainSection::chat)->click();
    EXPECT_EQ(f.nav.section(), MainSection::chat);
    EXPECT_TRUE(f.sidebar.chatsOpen());
    EXPECT_EQ(f.rowCount(), 3);

    // Ctrl+N (and the button) from any section: the new-chat form.
    f.sidebar.chatRows()[0]->click();
    f.nav.setSection(MainSection::settings);
    QShortcut* shortcut = f.sidebar.newChatButton()->shortcut();
    EXPECT_EQ(shortcut->key(), QKeySequence(Qt::CTRL | Qt::Key_N));
    // The signal is emitted by hand because Qt delivers a shortcut's keys only in an active
    // window, and this sidebar has not been shown. The key combination is checked separately just
    // above.
    Q_EMIT shortcut->activated();
    EXPECT_EQ(f.nav.section(), MainSection::chat);
    EXPECT_FALSE(f.sidebar.selectedChatId().has_value());

    // The window's own new-chat request clears the selection too.
    f.sidebar.chatRows()[2]->click();
    f.nav.show(MainSection::chat, std::nullopt, true);
    EXPECT_FALSE(f.sidebar.selectedChatId().has_value());
    // Hides whatever the show request brought up before the fixture is torn down.
    f.nav.window()->hide();
}

TEST(Sidebar, NoChatsMeansNoRowsAndAQuietChatItem) {
    SidebarFixture f;
    f.store.set(DefaultsKeys::sidebarChatsOpen, true);
    f.sidebar.item(MainSection::chat)->click();
    // With chats present, a second click on the form would collapse the rows. Without them it must
    // leave the open state alone, or chats arriving later would start out hidden.
    f.sidebar.item(MainSection::chat)->click();
    EXPECT_EQ(f.nav.section(), MainSection::chat);
    EXPECT_TRUE(f.sidebar.chatsOpen()) << "nothing to collapse";
    EXPECT_EQ(f.sidebar.item(MainSection::chat)->badge(), std::nullopt);
}

TEST(Sidebar, BadgesNavigationAndSubtitle) {
    SidebarFixture f;
    f.sidebar.setActionCounts(2, 3);
    EXPECT_EQ(f.sidebar.item(MainSection::actions)->badge(), (SidebarBadge{"2", true}));
    f.sidebar.setActionCounts(0, 3);
    EXPECT_EQ(f.sidebar.item(MainSection::actions)->badge(), (SidebarBadge{"3", false}));
    f.sidebar.setActionCounts(0, 0);
    EXPECT_EQ(f.sidebar.item(MainSection::actions)->badge(), std::nullopt);

    EXPECT_EQ(f.sidebar.item(MainSection::sessions)->badge(), std::nullopt);
    EXPECT_EQ(f.sidebar.subtitle(), "All quiet");
    // The sessions badge counts the entries of this map, two here, and a non-empty map is also
    // what turns the subtitle to "Agent working".
    f.model.setLiveTurns({{"a", turn("a", 0.5)}, {"b", turn("b", 1)}});
    EXPECT_EQ(f.sidebar.item(MainSection::sessions)->badge(), (SidebarBadge{"2", false}));
    EXPECT_EQ(f.sidebar.subtitle(), "Agent working");
    f.settings.setAwayMode(true);
    EXPECT_EQ(f.sidebar.subtitle(), "Away · sound on");

    for (MainSection s : {MainSection::actions, MainSection::sessions, MainSection::spend, MainSection::extensions,
                          MainSection::settings}) {
        f.sidebar.item(s)->click();
        EXPECT_EQ(f.nav.section(), s) << rawValue(s).toStdString();
        // After each click the whole set of sections is compared, so a previous item that stayed
        // highlighted fails as surely as a new one that did not light up.
        for (MainSection other : allMainSections)
            EXPECT_EQ(f.sidebar.item(other)->selected(), other == s) << rawValue(other).toStdString();
    }

    f.nav.setSection(MainSection::chat);
    f.sidebar.spendCard()->click();
    EXPECT_EQ(f.nav.section(), MainSection::spend);

    auto* away = f.sidebar.findChild<AwayToggle*>();
    ASSERT_NE(away, nullptr);
    // Away mode was switched on through the settings earlier in this test, so this click has to
    // turn it off, both in the settings and in the store.
    away->click();
    EXPECT_FALSE(f.settings.awayMode());
    EXPECT_EQ(f.store.boolean(DefaultsKeys::awayMode), std::optional<bool>(false));
}

TEST(Sidebar, SpendCardTexts) {
    SidebarFixture f;
    SpendCard* card = f.sidebar.spendCard();
    f.model.setDailyBudget(0);  // whatever an earlier test in this process left
    f.model.setTodayTotal(13);
    f.model.setWeekTotal(12.4);
    // The order of the texts matters to the later checks: the caption comes last when there is a
    // budget, and today's amount sits at index 2 while no turn is live.
    EXPECT_EQ(card->texts(), QStringList({"TODAY", "7d $12.40", "$13.00"})) << "no budget: no bar, no caption";
    f.model.setDailyBudget(10);
    EXPECT_EQ(card->texts().last(), "130% of $10.00 budget");
    // Measured with the budget caption present and no live turn, so the two comparisons below
    // differ from it by the turn line alone.
    const int withoutTurn = card->sizeHint().height();
    f.model.setLiveTurns({{"a", turn("a", 0.42)}});
    EXPECT_EQ(card->texts().mid(0, 2), QStringList({"This turn", "$0.420"}));
    EXPECT_GT(card->sizeHint().height(), withoutTurn);
    f.model.setLiveTurns({});
    EXPECT_EQ(card->sizeHint().height(), withoutTurn) << "no gap left when the turn ends";

    // On screen, a new amount rolls its digits; the same amount does not.
    EXPECT_EQ(card->todayRoll()->transition(), nullptr) << "nothing rolls off screen";
    f.sidebar.resize(236, 740);
    f.sidebar.show();
    f.model.setTodayTotal(14.5);
    ASSERT_NE(card->todayRoll()->transition(), nullptr);
    EXPECT_EQ(card->todayRoll()->transition()->state(), QAbstractAnimation::Running);
    EXPECT_DOUBLE_EQ(card->todayRoll()->transition()->response(), 0.5);
    // Moves the animation to its end rather than waiting for it. It is then stopped, so a new roll
    // started by setting the same 14.5 again would show up as running.
    card->todayRoll()->transition()->setCurrentTime(card->todayRoll()->transition()->duration());
    f.model.setTodayTotal(14.5);
    EXPECT_EQ(card->todayRoll()->transition()->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(card->texts()[2], "$14.50");

    // A hand-edited budget far below a cent: a clamped percentage, the caption cut to the card.
    f.model.setDailyBudget(1e-300);
    EXPECT_TRUE(card->texts().last().startsWith("1000000000000000% of ")) << card->texts().last().toStdString();
    AppTestSupport::save(AppTestSupport::render(&f.sidebar, QSize(236, 740)), "sidebar-tiny-budget");
}

TEST(Sidebar, HostileTitlesStayPlainText) {
    SidebarFixture f;
    // The cases cover markup, a line break and a control character, then a title of 4000 emoji,
    // which is 8000 UTF-16 units because each one is a surrogate pair, and last an empty title and
    // path.
    std::vector<SidebarChat> chats{
        {"x", QStringLiteral("<b>bold</b>\n\x01<img src=x>"), QStringLiteral("/tmp/<i>dir</i>")},
        {"y", QString::fromUcs4(U"\U0001F600").repeated(4000), QStringLiteral("/p")},
        {"z", QString(), QString()},
    };
    f.sidebar.setChats(chats);
    auto rows = f.sidebar.chatRows();
    ASSERT_EQ(rows.size(), 3u);
    // Qt tooltips switch to rich text when the string looks like markup, so the title must be
    // escaped for the tags to show as typed characters.
    EXPECT_FALSE(rows[0]->toolTip().contains("<b>"));
    EXPECT_TRUE(rows[0]->toolTip().contains("&lt;b&gt;bold&lt;/b&gt;"));
    const QImage image = AppTestSupport::render(&f.sidebar, QSize(236, 740));
    AppTestSupport::save(image, "sidebar-hostile");
    EXPECT_FALSE(image.isNull());
}

TEST(MainView, RendersTheSidebarBesideAFreshScreenPerSection) {
    FixtureEngine engine;
    AppModel model{inlineOptions(engine.engine)};
    MemoryDefaultsStore store;
    AppSettings settings{store};
    MainWindow nav{store, [](MainWindow&) { return new QWidget; }};
    MainView view(nav, model, settings, store);

    QWidget* first = view.screen();
    EXPECT_EQ(first->objectName(), "emptyScreen.Chat");
    nav.setSection(MainSection::spend);
    // Just the address of the earlier screen is compared, since the switch may already have
    // destroyed that widget.
    EXPECT_NE(view.screen(), first);
    EXPECT_EQ(view.screen()->objectName(), "emptyScreen.Spend");
    QWidget* spend = view.screen();
    nav.setSection(MainSection::chat);
    nav.setSection(MainSection::spend);
    EXPECT_NE(view.screen(), spend) << "built anew on every switch";

    // A registered screen is hosted.
    MainWindow::setScreenFactory(MainSection::settings, [](MainWindow&) {
        auto* w = new QWidget;
        w->setObjectName("settingsStandIn");
        return w;
    });
    nav.setSection(MainSection::settings);
    EXPECT_EQ(view.screen()->objectName(), "settingsStandIn");
    MainWindow::setScreenFactory(MainSection::settings, {});
    nav.setSection(MainSection::chat);

    auto chats = SidebarFixture::chats(11);
    // The first row is made the running one because the pixel check below samples the sidebar's
    // edge beside row 0.
    chats[0].running = true;
    chats[1].cost = 2.35;
    chats[2].title = QStringLiteral("A very long chat title that cannot fit in the sidebar at all");
    view.sidebar()->setChats(chats);
    view.sidebar()->setActionCounts(2, 3);
    model.setLiveTurns({{"a", turn("a", 0.42)}});
    model.setTodayTotal(13);
    model.setWeekTotal(12.4);
    model.setDailyBudget(10);
    const QImage image = AppTestSupport::render(&view, QSize(1120, 740));
    AppTestSupport::save(image, "main-window");
    EXPECT_EQ(view.sidebar()->width(), 236);
    // With a sidebar 236 wide, x = 5 falls inside it and x = 800 lies well within the screen area.
    EXPECT_EQ(AppTestSupport::pixelAt(image, QPointF(5, 700)), Win::sidebar());
    EXPECT_EQ(AppTestSupport::pixelAt(image, QPointF(800, 400)), Win::canvas());
    // The pulsing dots' halos sit on their dots only: nothing at the sidebar's left
    // edge beside the running chat, nor at the spend card's rounded corner.
    const QPoint row = view.sidebar()->chatRows()[0]->mapTo(&view, QPoint(0, 13));
    for (int x = 0; x <= 8; ++x)
        EXPECT_EQ(AppTestSupport::pixelAt(image, QPointF(x, row.y())), Win::sidebar()) << x;
    // One point in from the card's corner is inside its rectangle but outside its rounded outline,
    // so the sidebar's colour has to show through.
    const QPoint corner = view.sidebar()->spendCard()->mapTo(&view, QPoint(1, 1));
    EXPECT_EQ(AppTestSupport::pixelAt(image, corner), Win::sidebar());
}

TEST(Sidebar, ChatRowsSpringOpenAndFadeAwayWhileShown) {
    SidebarFixture f;
    f.sidebar.setChats(SidebarFixture::chats(3));
    f.sidebar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.sidebar));
    // Makes sure the Chat section is current with no chat selected, the state in which a click on
    // the item collapses the rows instead of navigating.
    f.nav.setSection(MainSection::chat);
    auto* block = f.sidebar.findChild<QWidget*>("chatRows");
    ASSERT_NE(block, nullptr);

    // Collapsing: the rows are gone at once; their picture shrinks and leaves.
    f.sidebar.item(MainSection::chat)->click();
    EXPECT_EQ(f.rowCount(), 0);
    EXPECT_NE(f.sidebar.findChild<QLabel*>("chatRowsLeaving"), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !f.sidebar.findChild<QLabel*>("chatRowsLeaving"); }, 3000));

    // Opening: the block grows from nothing to its full height.
    f.sidebar.item(MainSection::chat)->click();
    EXPECT_EQ(f.rowCount(), 3);
    // Right after the click the height limit must still be below the natural height, which shows
    // that growth has begun. Lifting the limit to QWIDGETSIZE_MAX at the end lets the block follow
    // later changes of its rows.
    EXPECT_LT(block->maximumHeight(), block->sizeHint().height());
    EXPECT_TRUE(QTest::qWaitFor([&] { return block->maximumHeight() == QWIDGETSIZE_MAX; }, 3000));
    f.sidebar.hide();
}

TEST(Sidebar, TabGoesDownTheSidebarWithChatRowsMadeLaterInTheirPlace) {
    SidebarFixture f;
    ASSERT_TRUE(KeyFocusTest::showActive(f.sidebar, {236, 740}));
    // The chat rows are made after the items below them: they still come right after "Chat".
    f.sidebar.setChats(SidebarFixture::chats(2));
    // Chat rows are identified by their text because they are rebuilt, which makes pointers
    // useless for comparison. Other widgets go by object name, and a null focus gets a readable
    // word.
    const auto name = [](QWidget* w) -> QString {
        if (auto* row = qobject_cast<ChatChildRow*>(w)) return row->text();
        return w ? w->objectName() : QStringLiteral("(nothing)");
    };
    // Focus starts on the sidebar itself, so that the first Tab lands on the first stop.
    f.sidebar.setFocus();
    const std::vector<QString> order{"newChatButton", "sidebarItem.Chat", "Chat 0", "Chat 1",
                                      "sidebarItem.Actions", "sidebarItem.Sessions", "sidebarItem.Spend",
                                      "sidebarItem.Skills & MCP", "awayToggle", "sidebarItem.Settings", "spendCard"};
    EXPECT_EQ(KeyFocusTest::tabThrough(f.sidebar, int(order.size()), name), order);

    // Space on a chat row opens that chat; the rows are made anew and the keyboard stays on it, ring and all.
    f.sidebar.setFocus();
    // Four Tabs pass the new-chat button, the Chat item and "Chat 0" and end on "Chat 1", whose id
    // is "c1".
    KeyFocusTest::tabThrough(f.sidebar, 4, name);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_EQ(f.nav.section(), MainSection::chat);
    EXPECT_EQ(f.sidebar.selectedChatId(), std::optional<std::string>("c1"));
    ASSERT_EQ(name(QApplication::focusWidget()), "Chat 1");
    EXPECT_GT(KeyFocusTest::ringPixels(QApplication::focusWidget()), 100);
    // Return on an item goes to its section.
    KeyFocusTest::tabThrough(f.sidebar, 2, name);
    // Two Tabs on from "Chat 1" go past Actions to Sessions, which Return then opens.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(f.nav.section(), MainSection::sessions);
}
