/*
 * Checks how the main window is opened, hidden, placed and restored, and the geometry that decides
 * its place. The window tests put a made-up screen list in place of the system's, keep settings in
 * memory, and drive a MainWindow through show, close and show again. That list is shared state, so
 * it is set before a window is shown and taken away only after the window has been used. The
 * ScreenFit tests need no window: they pass rectangles straight to the calculations and compare
 * exact results. The last test shows a plain dialog under a ScreenKeeper instead of a MainWindow.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QScrollArea>
#include <QWindow>

#include "Window/MainWindow.hpp"
#include "Platform/ScreenInfo.hpp"
#include "Platform/DefaultsStore.hpp"
#include "Model/Settings.hpp"

using namespace Tollbeam;

namespace {

// Screens of given frames and available areas; the first is the main one.
class Screens final : public ScreenInfo {
public:
    explicit Screens(std::vector<ScreenDescription> list = {}) : list_(std::move(list)) {}
    std::vector<ScreenDescription> screens() const override { return list_; }
    // An empty list has no main screen, which is told by -1; ScreenFit::screenFor takes the same
    // value to mean that there is none.
    int mainScreen() const override { return list_.empty() ? -1 : 0; }
    // Open to the tests, so that one of them can swap the screens while a window is up.
    std::vector<ScreenDescription> list_;
};

ScreenDescription screenOf(QRect frame, int topPanel) {
    ScreenDescription d;
    d.frame = frame;
    // Only the top edge moves down. A 1920 × 1080 frame at the origin with a panel of 32 leaves
    // (0, 32) with 1920 × 1048.
    d.visible = frame.adjusted(0, topPanel, 0, 0);
    return d;
}

// Puts `screens` in place of the system's for one test.
struct UseScreens {
    explicit UseScreens(std::vector<ScreenDescription> list) : info(std::make_shared<Screens>(std::move(list))) {
        ScreenInfo::setSharedForTesting(info);
    }
    // Ending the substitution in the destructor makes it happen also when a failed ASSERT returns
    // early from the test.
    ~UseScreens() { ScreenInfo::setSharedForTesting(nullptr); }
    // Kept here so that a test can reach the very list that ScreenInfo was given and change it
    // later.
    std::shared_ptr<Screens> info;
};

// A controller whose window holds a bare widget (the real view is tested with the
// sidebar), on one 1920 × 1080 screen under a 32-point panel.
struct Fixture {
    // Declared first on purpose: members are built in this order and destroyed in reverse, so the
    // made-up screen is in place for the whole life of nav, and store too outlives the controller
    // that was handed it.
    UseScreens screens{{screenOf(QRect(0, 0, 1920, 1080), 32)}};
    MemoryDefaultsStore store;
    MainWindow nav{store, [](MainWindow&) { return new QWidget; }};
};

// The window's frame (title bar and borders included) as the window manager draws it.
QRect frameOf(const QWidget& w) {
    // A widget has no window handle until its native window is made. Until then the margins are
    // empty and the result is the bare geometry.
    const QMargins m = w.windowHandle() ? w.windowHandle()->frameMargins() : QMargins();
    return w.geometry().marginsAdded(m);
}

}  // namespace

// The title serves three ends at once: it is the text shown, the raw value that parses back to the
// section, and what the section's hash is made from. Changing a title therefore changes the other
// two as well.
TEST(MainSectionTable, TitlesSymbolsAndParsing) {
    struct Row {
        MainSection section;
        const char* title;
        const char* symbol;
    };
    const Row rows[] = {
        {MainSection::chat, "Chat", "bubble.left.and.text.bubble.right"},
        {MainSection::actions, "Actions", "bell.badge"},
        {MainSection::sessions, "Sessions", "square.stack.3d.up"},
        {MainSection::spend, "Spend", "chart.bar.xaxis"},
        {MainSection::extensions, "Skills & MCP", "puzzle.extension"},
        {MainSection::settings, "Settings", "gearshape"},
    };
    // An ASSERT rather than an EXPECT, because the loop indexes both tables with the same i and a
    // shorter allMainSections would be read past its end.
    ASSERT_EQ(std::size(rows), allMainSections.size());
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(allMainSections[i], rows[i].section) << "declaration order";
        EXPECT_EQ(rawValue(rows[i].section), rows[i].title);
        EXPECT_EQ(symbolName(rows[i].section), rows[i].symbol);
        EXPECT_EQ(mainSectionFrom(rows[i].title), rows[i].section);
        EXPECT_EQ(qHash(rows[i].section), qHash(QString(rows[i].title)));
    }
    // Parsing is an exact comparison. Another case, an escaped ampersand, a trailing space or a
    // trailing newline each give no section instead of the nearest one.
    for (const char* other : {"", "chat", "SETTINGS", "Skills &amp; MCP", "Skills & MCP ", "Spend\n"})
        EXPECT_FALSE(mainSectionFrom(other).has_value()) << other;
}

// Building the controller makes no window; window() stays null until the first show, so callers
// have to allow for null.
TEST(MainWindow, StartsOnChatWithoutAWindow) {
    Fixture f;
    EXPECT_EQ(f.nav.section(), MainSection::chat);
    EXPECT_FALSE(f.nav.focusSessionId().has_value());
    EXPECT_EQ(f.nav.window(), nullptr);
}

TEST(MainWindow, ShowSetsSectionFocusAndNewChatAndReusesOneWindow) {
    Fixture f;
    // Both spies are attached before the first show, otherwise the change from chat to spend would
    // be missing from the count at the end.
    QSignalSpy newChats(&f.nav, &MainWindow::newChatRequested);
    QSignalSpy sections(&f.nav, &MainWindow::sectionChanged);

    f.nav.show(MainSection::spend);
    // The pointer is kept across the close below. It stays valid only because closing hides the
    // window without deleting it, which the comparison after the bare show relies on.
    QWidget* window = f.nav.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Tollbeam");
    EXPECT_EQ(window->minimumSize(), QSize(940, 600));
    EXPECT_EQ(f.nav.section(), MainSection::spend);

    // Closing hides; a bare show brings back the same window on the section it last showed.
    window->close();
    EXPECT_FALSE(window->isVisible());
    f.nav.show();
    EXPECT_EQ(f.nav.window(), window) << "no second window";
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(f.nav.section(), MainSection::spend);
    EXPECT_EQ(newChats.count(), 0);

    f.nav.show(MainSection::sessions, std::string("s-42"));
    EXPECT_EQ(f.nav.section(), MainSection::sessions);
    EXPECT_EQ(f.nav.focusSessionId(), std::optional<std::string>("s-42"));
    // The Sessions screen consumes the focus; a later show without one does not bring it back.
    f.nav.setFocusSessionId(std::nullopt);
    f.nav.show(MainSection::sessions);
    EXPECT_FALSE(f.nav.focusSessionId().has_value());

    // The third argument asks for a new chat. Of the five calls to show in this test it is the
    // only one that sends newChatRequested.
    f.nav.show(MainSection::chat, std::nullopt, true);
    EXPECT_EQ(f.nav.section(), MainSection::chat);
    EXPECT_EQ(newChats.count(), 1);
    // Five shows, three signals: the bare show keeps spend and the second show of sessions finds
    // that section already set, so neither of them reports a change.
    EXPECT_EQ(sections.count(), 3) << "spend, sessions, chat";
    window->hide();
}

TEST(MainWindow, ShowBringsBackAMinimisedWindowKeepingItsOtherState) {
    Fixture f;
    f.nav.show();
    QWidget* window = f.nav.window();
    ASSERT_NE(window, nullptr);
    // Runs once from a normal window and once from a maximised one, since minimising adds a state
    // bit and restoring must clear that bit alone.
    for (Qt::WindowStates before : {Qt::WindowStates(Qt::WindowNoState), Qt::WindowStates(Qt::WindowMaximized)}) {
        window->setWindowState(before);
        window->showMinimized();
        // Without this the checks after the show could pass on a window that was not minimised in
        // the first place.
        ASSERT_TRUE(window->isMinimized());
        f.nav.show(MainSection::spend);  // "Open Tollbeam" and the status menu's entries
        EXPECT_FALSE(window->isMinimized());
        EXPECT_TRUE(window->isVisible());
        // Only the maximised bit is compared; other bits, such as the one for the active window,
        // may differ.
        EXPECT_EQ(window->windowState() & Qt::WindowMaximized, before & Qt::WindowMaximized);
    }
    window->hide();
}

TEST(MainWindow, FrameIsCentredFirstThenKeptAndRestored) {
    UseScreens one({screenOf(QRect(0, 0, 1920, 1080), 32)});
    MemoryDefaultsStore store;
    // The area under the panel: 1080 less 32 leaves 1048. A window of 1120 × 740 centred in it
    // starts at (400, 186).
    const QRect screen(0, 32, 1920, 1048);
    QRect moved;
    {
        MainWindow nav(store, [](MainWindow&) { return new QWidget; });
        nav.show();
        QWidget* w = nav.window();
        EXPECT_EQ(w->size(), QSize(1120, 740));
        // Integer centres can be off by a half in either direction, so a total distance of one
        // point is let through.
        EXPECT_LE((w->geometry().center() - screen.center()).manhattanLength(), 1) << "centred when none is kept";
        moved = QRect(w->geometry().topLeft() + QPoint(-37, 21), QSize(1000, 700));
        w->setGeometry(moved);
        // Lets the move and the resize be delivered before the geometry is read back. What is read
        // back, not what was asked for, is the value the store must hold.
        QApplication::processEvents();
        moved = w->geometry();
        w->close();  // kept at once when the window goes
        EXPECT_EQ(store.string(DefaultsKeys::mainWindowFrame), MainWindow::frameString(moved));
    }
    // The first controller is gone by now, so the store is the only thing that can carry the frame
    // over to this one.
    MainWindow next(store, [](MainWindow&) { return new QWidget; });
    next.show();
    EXPECT_EQ(next.window()->geometry(), moved) << "the next launch restores the kept frame";
    // It cannot be made smaller than the minimum.
    next.window()->resize(300, 200);
    // The resize to 300 × 200 is held at the minimum size in both directions.
    EXPECT_EQ(next.window()->size(), QSize(940, 600));
    next.window()->hide();
}

TEST(MainWindow, KeptFramesThatDoNotParseAreIgnored) {
    struct Case {
        const char* text;
        std::optional<QRect> frame;
    };
    // The text is x, y, width and height, parted by spaces. A negative position is fine, for a
    // screen may lie left of the main one, but a zero width, a missing or extra word, and a number
    // too large for an int (99999999999) each refuse the whole text.
    const Case cases[] = {
        {"10 20 1000 700", QRect(10, 20, 1000, 700)},
        {"-300 0 1200 800", QRect(-300, 0, 1200, 800)},
        {"", std::nullopt},
        {"10 20 1000", std::nullopt},
        {"10 20 0 700", std::nullopt},
        {"10 20 1000 700 extra", std::nullopt},
        {"a b c d", std::nullopt},
        {"1 1 99999999999 5", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MainWindow::parseFrame(c.text), c.frame) << c.text;

    // A broken value centres the window like a first launch; one below the minimum grows to it.
    UseScreens one({screenOf(QRect(0, 0, 1920, 1080), 32)});
    // The first text does not parse at all. The second does, but its 100 × 100 is under the
    // minimum, so the two reach a usable size by different ways and only lower bounds are checked.
    for (const char* kept : {"garbage", "5 6 100 100"}) {
        MemoryDefaultsStore store;
        store.set(DefaultsKeys::mainWindowFrame, std::string(kept));
        MainWindow nav(store, [](MainWindow&) { return new QWidget; });
        nav.show();
        EXPECT_GE(nav.window()->width(), 940) << kept;
        EXPECT_GE(nav.window()->height(), 600) << kept;
        nav.window()->hide();
    }
}

TEST(MainWindow, AKeptFrameMustShowAtLeastAHundredBySixtyPointsOnOneScreen) {
    // The two monitors share the edge at x 1920 and differ in height.
    const QRect left(0, 0, 1920, 1080), right(1920, 0, 1280, 1024);
    struct Case {
        const char* what;
        QRect frame;
        std::vector<QRect> screens;
        bool used;
    };
    // The overlap is measured on one screen at a time and not added up. At x 1820 a screen 1920
    // wide shows 100 points, at 1821 only 99. From x 1860 a width of 120 leaves 60 on each screen
    // and is refused, while 160 leaves 100 on the second and is accepted. At y -700 a height of
    // 740 shows just 40, under the 60 needed.
    const Case cases[] = {
        {"on the screen", QRect(100, 100, 1120, 740), {left}, true},
        {"on a monitor since unplugged", QRect(2100, 100, 1120, 740), {left}, false},
        {"on that monitor while it is there", QRect(2100, 100, 1120, 740), {left, right}, true},
        {"exactly 100 x 60 on the screen", QRect(1820, 1020, 1120, 740), {left}, true},
        {"99 points wide on the screen", QRect(1821, 100, 1120, 740), {left}, false},
        {"59 points high on the screen", QRect(100, 1021, 1120, 740), {left}, false},
        {"above the screen, its bottom edge showing", QRect(100, -700, 1120, 740), {left}, false},
        {"left of the screen by all but 100", QRect(-1020, 100, 1120, 740), {left}, true},
        {"60 points on each of two screens, 100 on neither", QRect(1860, 100, 120, 740), {left, right}, false},
        {"100 points on the second of two screens", QRect(1860, 100, 160, 740), {left, right}, true},
        {"no screen at all", QRect(100, 100, 1120, 740), {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(MainWindow::frameIsOnScreen(c.frame, c.screens), c.used) << c.what;

    // The window keeps a frame on a screen (its title bar clear of the panel) and
    // centres itself when the kept one is on none.
    UseScreens one({screenOf(QRect(0, 0, 1920, 1080), 32)});
    const QRect screen(0, 0, 1920, 1080);
    const QRect available(0, 32, 1920, 1048);
    // The first frame lies wholly on the screen. The second starts at x 1959, since topRight() is
    // 1919 and 40 is added, so no part of it shows.
    for (const QRect& kept : {QRect(screen.topLeft() + QPoint(10, 80), QSize(1000, 700)),
                              QRect(screen.topRight() + QPoint(40, 0), QSize(1000, 700))}) {
        MemoryDefaultsStore store;
        store.set(DefaultsKeys::mainWindowFrame, MainWindow::frameString(kept));
        MainWindow nav(store, [](MainWindow&) { return new QWidget; });
        nav.show();
        const QRect shown = nav.window()->geometry();
        if (screen.intersects(kept)) {
            EXPECT_EQ(shown, kept);
        } else {
            EXPECT_EQ(shown.size(), QSize(1120, 740));
            // Measured against the area under the panel, not the full screen, whose centre lies 16
            // points higher.
            EXPECT_LE((shown.center() - available.center()).manhattanLength(), 1) << "centred on the primary screen";
        }
        nav.window()->hide();
    }
}

TEST(ScreenFit, AFrameGoesInsideTheAreaAndShrinksOnlyWhereItMust) {
    const QRect area(0, 28, 1024, 740);
    // Left, top, right, bottom: a title bar of 24 and borders of 2, all of them outside the client
    // rectangle that is being fitted.
    const QMargins frame(2, 24, 2, 2);
    struct Case {
        const char* what;
        QRect client;
        QRect fitted;
    };
    // With these margins the client area starts at (2, 28 + 24) = (2, 52) and is at most 1024 - 4
    // = 1020 wide and 740 - 26 = 714 high. An 800 × 500 window may thus go no further right than
    // 1022 - 800 = 222 and no lower than 766 - 500 = 266. Each direction is handled alone: the
    // window from the removed screen keeps its y of 100.
    const Case cases[] = {
        {"inside already: stays", QRect(100, 100, 800, 500), QRect(100, 100, 800, 500)},
        {"title bar under the panel: comes down", QRect(100, 30, 800, 500), QRect(100, 52, 800, 500)},
        {"past the left edge", QRect(-48, 100, 800, 500), QRect(2, 100, 800, 500)},
        {"past the bottom right", QRect(600, 600, 800, 500), QRect(222, 266, 800, 500)},
        {"wider and taller than the area", QRect(-48, 10, 1120, 740), QRect(2, 52, 1020, 714)},
        {"on a screen since removed", QRect(2100, 100, 800, 500), QRect(222, 100, 800, 500)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScreenFit::fitInto(c.client, frame, area), c.fitted) << c.what;
        EXPECT_TRUE(ScreenFit::fits(c.fitted, frame, area)) << c.what;
    }

    const QRect left(0, 0, 1920, 1080), right(1920, 0, 1280, 1024);
    std::vector<ScreenDescription> two{screenOf(left, 0), screenOf(right, 0)};
    // The frame runs from 1800 to 2200, so 120 points lie on the first screen and 280 on the
    // second.
    EXPECT_EQ(ScreenFit::screenFor(QRect(1800, 0, 400, 300), two, 0), 1) << "the screen holding most of it";
    EXPECT_EQ(ScreenFit::screenFor(QRect(5000, 0, 400, 300), two, 1), 1) << "on none: the main screen";
    EXPECT_EQ(ScreenFit::screenFor(QRect(5000, 0, 400, 300), two, -1), 0) << "without one: the first";
    // With no screens the result is -1, so it must be checked before it is used as an index.
    EXPECT_EQ(ScreenFit::screenFor(QRect(0, 0, 400, 300), {}, -1), -1);
}

TEST(ScreenFit, APanelTakesItsEdgeOnlyFromTheMonitorsItLiesOn) {
    // Two monitors on a 2560 × 1024 display: A shrunk to 800 × 600 at the top
    // left, B 1280 × 1024 from x 1280.
    const QSize display(2560, 1024);
    const QRect a(0, 0, 800, 600), b(1280, 0, 1280, 1024);
    using S = ScreenFit::Strut;
    // The first four numbers are the depths taken from the left, right, top and bottom edges of
    // the display. Then come a first and a last coordinate for each edge in the same order, both
    // included: 0 to 2559 spans the full width of 2560.
    const S topAcross{0, 0, 27, 0, 0, 0, 0, 0, 0, 2559, 0, 0};
    const S topOfB{0, 0, 27, 0, 0, 0, 0, 0, 1280, 2559, 0, 0};
    // A bottom panel of A: reserved from the display's bottom edge up to A's bottom less 27.
    const S bottomOfA{0, 0, 0, 1024 - 573, 0, 0, 0, 0, 0, 0, 0, 799};
    const S leftOfA{48, 0, 0, 0, 0, 599, 0, 0, 0, 0, 0, 0};
    const S rightOfB{0, 30, 0, 0, 0, 0, 0, 1023, 0, 0, 0, 0};
    // As deep as A is high, so nothing of A would remain. The expected answer is then the whole
    // monitor instead of an empty area.
    const S wholeA{0, 0, 600, 0, 0, 0, 0, 0, 0, 799, 0, 0};
    struct Case {
        const char* what;
        std::vector<S> struts;
        QRect onA, onB;
    };
    // Depths count from the display's edges, so the span decides which monitor is meant. The
    // bottom panel is 451 deep and reaches up to y 573, rows that B has too, but its columns 0 to
    // 799 miss B. With panels on every side A keeps 48 to 800 by 27 to 573, which is 752 × 546.
    const Case cases[] = {
        {"no panel", {}, a, b},
        {"a top panel across the display", {topAcross}, QRect(0, 27, 800, 573), QRect(1280, 27, 1280, 997)},
        {"a top panel on B only", {topOfB}, a, QRect(1280, 27, 1280, 997)},
        {"a bottom panel on the shorter A", {bottomOfA}, QRect(0, 0, 800, 573), b},
        {"a left panel on A and a right one on B", {leftOfA, rightOfB}, QRect(48, 0, 752, 600),
         QRect(1280, 0, 1250, 1024)},
        {"panels on every side", {topAcross, bottomOfA, leftOfA, rightOfB}, QRect(48, 27, 752, 546),
         QRect(1280, 27, 1250, 997)},
        {"a panel that would leave nothing", {wholeA}, a, b},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScreenFit::availableArea(a, c.struts, display), c.onA) << c.what;
        EXPECT_EQ(ScreenFit::availableArea(b, c.struts, display), c.onB) << c.what;
    }
}

// Screens of common sizes, also as the app sees them at twice the scale: the
// window opens inside the area the panel leaves, title bar included, and where
// that area is smaller than its minimum the minimum gives way and the content scrolls.
TEST(MainWindow, OpensInsideTheAvailableAreaOfScreensOfEverySize) {
    struct Case {
        const char* what;
        QRect screen;
        int panel;
    };
    const Case cases[] = {
        {"1920 x 1080", QRect(0, 0, 1920, 1080), 28},   {"1280 x 720", QRect(0, 0, 1280, 720), 28},
        {"1024 x 768", QRect(0, 0, 1024, 768), 28},     {"1920 x 1080 at scale 2", QRect(0, 0, 960, 540), 14},
        {"1280 x 720 at scale 2", QRect(0, 0, 640, 360), 14}, {"1024 x 768 at scale 2", QRect(0, 0, 512, 384), 14},
    };
    for (const auto& c : cases) {
        // An empty text means that nothing was kept. The other two hang over the left edge and
        // over the bottom right of the smaller screens.
        for (const char* kept : {"", "-48 10 1120 740", "700 500 1120 740"}) {
            UseScreens use({screenOf(c.screen, c.panel)});
            const QRect area = c.screen.adjusted(0, c.panel, 0, 0);
            MemoryDefaultsStore store;
            if (*kept) store.set(DefaultsKeys::mainWindowFrame, std::string(kept));
            // The minimum sits on the content itself here, so a window smaller than that has to
            // scroll it rather than squeeze it.
            MainWindow nav(store, [](MainWindow&) {
                auto* content = new QWidget;
                content->setMinimumSize(940, 600);
                return content;
            });
            nav.show();
            QWidget* w = nav.window();
            // The frame margins come from the window system, so pending events are handled before
            // the whole frame is measured.
            QApplication::processEvents();
            EXPECT_TRUE(area.contains(frameOf(*w))) << c.what << ", kept " << kept;
            EXPECT_LE(w->minimumWidth(), 940);
            EXPECT_LE(w->minimumHeight(), 600);
            // The default 1120 × 740 with 4 points across and 26 down to spare for borders and
            // title bar. Of the screens listed only the 1920 × 1080 one at full scale has that
            // much: 1280 × 720 leaves a height of 692.
            if (area.width() >= 1124 && area.height() >= 766 && !*kept) {
                EXPECT_EQ(w->size(), QSize(1120, 740)) << c.what << ": room for the whole window";
            }
            const auto* scroller = w->findChild<QScrollArea*>("mainWindowScroller");
            ASSERT_NE(scroller, nullptr);
            EXPECT_GE(scroller->widget()->width(), 940) << c.what << ": the content keeps its own minimum";
            w->hide();
        }
    }
}

// A screen that goes or shrinks while the app runs: at the next re-open, and at
// once where the app follows the screens, the window comes back inside one that is there.
TEST(MainWindow, AReopenAfterTheScreensChangedBringsTheWindowBackOnAScreen) {
    const QRect left(0, 0, 1920, 1080), right(1920, 0, 1920, 1080);
    UseScreens use({screenOf(left, 28), screenOf(right, 28)});
    MemoryDefaultsStore store;
    store.set(DefaultsKeys::mainWindowFrame, std::string("2400 200 1120 740"));
    MainWindow nav(store, [](MainWindow&) { return new QWidget; });
    nav.show();
    QWidget* w = nav.window();
    EXPECT_EQ(w->geometry(), QRect(2400, 200, 1120, 740)) << "kept on the second screen";

    // The second screen is unplugged while the window is up.
    use.info->list_ = {screenOf(left, 28)};
    // Replacing the list sends no signal, so the fitting is asked for by hand. It moves the window
    // without a new show.
    ScreenKeeper::fitShownWindows();
    EXPECT_TRUE(QRect(0, 28, 1920, 1052).contains(frameOf(*w))) << "moved onto the screen that is left";
    EXPECT_EQ(w->size(), QSize(1120, 740));

    // Closed, the screen shrinks, and the window is opened again.
    w->close();
    // Under the panel 800 × 572 remain, less than the window's minimum of 940 × 600 in both
    // directions, so the minimum itself has to shrink.
    use.info->list_ = {screenOf(QRect(0, 0, 800, 600), 28)};
    nav.show();
    EXPECT_TRUE(QRect(0, 28, 800, 572).contains(frameOf(*w)));
    EXPECT_LT(w->minimumWidth(), 940) << "the minimum gave way";
    // And with room again, the minimum is the window's own once more.
    use.info->list_ = {screenOf(left, 28)};
    w->close();
    nav.show();
    // The smaller minimum must not stick: it is worked out anew from the window's own at each
    // opening.
    EXPECT_EQ(w->minimumSize(), QSize(940, 600));
    w->hide();
}

// Any dialog of the app, as it is shown: inside the area, its minimum giving way.
TEST(ScreenKeeper, ADialogOpensInsideASmallScreen) {
    UseScreens use({screenOf(QRect(0, 0, 512, 384), 14)});
    // Nothing below calls it; it only has to exist before the dialog is shown.
    ScreenKeeper keeper;
    QDialog dialog;
    dialog.setMinimumSize(700, 500);
    dialog.setGeometry(-30, 0, 700, 500);
    dialog.show();
    QApplication::processEvents();
    // The area is 384 - 14 = 370 high, so the dialog's 700 × 500 at x -30 has to both shrink and
    // move.
    EXPECT_TRUE(QRect(0, 14, 512, 370).contains(frameOf(dialog)));
    EXPECT_LT(dialog.minimumWidth(), 512);
    dialog.hide();
}

