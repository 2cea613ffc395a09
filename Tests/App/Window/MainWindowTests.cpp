#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QScreen>
#include <QSignalSpy>

#include "Window/MainWindow.hpp"
#include "Platform/DefaultsStore.hpp"
#include "Model/Settings.hpp"

using namespace Tollbeam;

namespace {

// A controller whose window holds a bare widget (the real view is tested with the sidebar).
struct Fixture {
    MemoryDefaultsStore store;
    MainWindow nav{store, [](MainWindow&) { return new QWidget; }};
};

}  // namespace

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
    ASSERT_EQ(std::size(rows), allMainSections.size());
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(allMainSections[i], rows[i].section) << "declaration order";
        EXPECT_EQ(rawValue(rows[i].section), rows[i].title);
        EXPECT_EQ(symbolName(rows[i].section), rows[i].symbol);
        EXPECT_EQ(mainSectionFrom(rows[i].title), rows[i].section);
        EXPECT_EQ(qHash(rows[i].section), qHash(QString(rows[i].title)));
    }
    for (const char* other : {"", "chat", "SETTINGS", "Skills &amp; MCP", "Skills & MCP ", "Spend\n"})
        EXPECT_FALSE(mainSectionFrom(other).has_value()) << other;
}

TEST(MainWindow, StartsOnChatWithoutAWindow) {
    Fixture f;
    EXPECT_EQ(f.nav.section(), MainSection::chat);
    EXPECT_FALSE(f.nav.focusSessionId().has_value());
    EXPECT_EQ(f.nav.window(), nullptr);
}

TEST(MainWindow, ShowSetsSectionFocusAndNewChatAndReusesOneWindow) {
    Fixture f;
    QSignalSpy newChats(&f.nav, &MainWindow::newChatRequested);
    QSignalSpy sections(&f.nav, &MainWindow::sectionChanged);

    f.nav.show(MainSection::spend);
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

    f.nav.show(MainSection::chat, std::nullopt, true);
    EXPECT_EQ(f.nav.section(), MainSection::chat);
    EXPECT_EQ(newChats.count(), 1);
    EXPECT_EQ(sections.count(), 3) << "spend, sessions, chat";
    window->hide();
}

TEST(MainWindow, ShowBringsBackAMinimisedWindowKeepingItsOtherState) {
    Fixture f;
    f.nav.show();
    QWidget* window = f.nav.window();
    ASSERT_NE(window, nullptr);
    for (Qt::WindowStates before : {Qt::WindowStates(Qt::WindowNoState), Qt::WindowStates(Qt::WindowMaximized)}) {
        window->setWindowState(before);
        window->showMinimized();
        ASSERT_TRUE(window->isMinimized());
        f.nav.show(MainSection::spend);  // "Open Tollbeam" and the status menu's entries
        EXPECT_FALSE(window->isMinimized());
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->windowState() & Qt::WindowMaximized, before & Qt::WindowMaximized);
    }
    window->hide();
}

TEST(MainWindow, FrameIsCentredFirstThenKeptAndRestored) {
    MemoryDefaultsStore store;
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QRect moved;
    {
        MainWindow nav(store, [](MainWindow&) { return new QWidget; });
        nav.show();
        QWidget* w = nav.window();
        EXPECT_EQ(w->size(), QSize(1120, 740));
        EXPECT_LE((w->geometry().center() - screen.center()).manhattanLength(), 1) << "centred when none is kept";
        moved = QRect(w->geometry().topLeft() + QPoint(-37, 21), QSize(1000, 700));
        w->setGeometry(moved);
        QApplication::processEvents();
        moved = w->geometry();
        w->close();  // kept at once when the window goes
        EXPECT_EQ(store.string(DefaultsKeys::mainWindowFrame), MainWindow::frameString(moved));
    }
    MainWindow next(store, [](MainWindow&) { return new QWidget; });
    next.show();
    EXPECT_EQ(next.window()->geometry(), moved) << "the next launch restores the kept frame";
    // It cannot be made smaller than the minimum.
    next.window()->resize(300, 200);
    EXPECT_EQ(next.window()->size(), QSize(940, 600));
    next.window()->hide();
}

TEST(MainWindow, KeptFramesThatDoNotParseAreIgnored) {
    struct Case {
        const char* text;
        std::optional<QRect> frame;
    };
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
    const QRect left(0, 0, 1920, 1080), right(1920, 0, 1280, 1024);
    struct Case {
        const char* what;
        QRect frame;
        std::vector<QRect> screens;
        bool used;
    };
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

    // The window keeps a frame on a screen and centres itself when the kept one is on none.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    for (const QRect& kept : {QRect(screen.topLeft() + QPoint(10, 10), QSize(1000, 700)),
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
            EXPECT_LE((shown.center() - available.center()).manhattanLength(), 1) << "centred on the primary screen";
        }
        nav.window()->hide();
    }
}
