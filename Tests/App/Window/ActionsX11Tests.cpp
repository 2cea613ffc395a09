// A real helper's permission request answered from the Actions screen with a
// pointer click on a virtual display. The outer test runs this binary again
// under xvfb-run with a window manager; the inner one does the work there.
#include <gtest/gtest.h>

#include "AppTestSupport.hpp"

#include <fstream>

#include <QAbstractButton>
#include <QApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include "Model/ActionsFeed.hpp"
#include "Window/ActionsScreen.hpp"
#include "AppModelTestSupport.hpp"
#include "Window/MainWindow.hpp"
#include "Platform/DefaultsStore.hpp"
#include "Platform/SerialExecutor.hpp"
#include "RozuVadi/Bridge.hpp"
#include "TestSupport.hpp"

using namespace Tollbeam;

namespace {
// A card's button by its title, whichever card draws it.
QAbstractButton* buttonTitled(QWidget* card, const QString& title) {
    for (auto* b : card->findChildren<QAbstractButton*>())
        if (b->text() == title) return b;
    return nullptr;
}
}  // namespace
namespace fs = std::filesystem;

TEST(ActionsX11, AnswerAHelpersRequestWithAClick) {
    if (QGuiApplication::platformName() == "xcb") GTEST_SKIP() << "this is the inner run";
    if (const auto tool = AppTestSupport::missingVirtualDisplayTool()) GTEST_SKIP() << *tool << " is not installed";
    const auto run = AppTestSupport::runUnderVirtualDisplay("ActionsX11.Inner", 60'000);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.rc, "0") << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
}

TEST(ActionsX11, Inner) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs inside AnswerAHelpersRequestWithAClick";
    // The test's own home holds the bridge; the helper shares it through HOME.
    ASSERT_TRUE(RozuVadi::Bridge::ensureDirs());
    RozuVadi::Bridge::touchHeartbeat();

    ModelTest::FixtureEngine engine;
    AppModel model{ModelTest::inlineOptions(engine.engine)};
    ActionsFeed::Options o;
    o.model = &model;
    o.island = [] { return nullptr; };
    o.reads = std::make_shared<ThreadExecutor>("test.actions");
    ActionsFeed feed(o);
    MemoryDefaultsStore store;
    MainWindow nav{store, [](MainWindow&) { return new QWidget; }};
    std::chrono::steady_clock::time_point answerTime;  // the tiles' answer delay, stepped by the test
    ActionsScreen::Options so;
    so.answerClock = [&answerTime] { return answerTime; };
    ActionsScreen screen(feed, model, nav, so);
    screen.resize(900, 640);
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen, 5000));

    QProcess helper;
    helper.start(TOLLBEAM_HELPER, {"hook"});
    ASSERT_TRUE(helper.waitForStarted(5000));
    helper.write(R"({"hook_event_name":"PermissionRequest","session_id":"sess-x11","cwd":"/tmp/webapp",)"
                 R"("tool_name":"Bash","tool_input":{"command":"npm test"}})");
    helper.closeWriteChannel();

    QAbstractButton* allow = nullptr;
    RequestTile* bash = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (auto* tile : screen.tiles())
                if (tile->request().toolName == std::optional<std::string>("Bash")) {
                    bash = tile;
                    allow = buttonTitled(tile->card(), "Allow");
                }
            return allow && allow->isVisible();
        },
        10'000));
    // Once the window manager has placed and activated the window, and the card
    // has been drawn where it is for a moment, click the button's middle.
    screen.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&screen, 5000));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            answerTime += AnswerGate::delay;
            return bash->takesAnswers();
        },
        5000));
    // Without --sync, which waits for the pointer to move and so never returns when
    // it is there already; the server takes the move and the click in order.
    const QPoint at = allow->mapToGlobal(allow->rect().center());
    ASSERT_EQ(QProcess::execute("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"}),
              0);

    ASSERT_TRUE(QTest::qWaitFor([&] { return helper.state() == QProcess::NotRunning; }, 10'000));
    const QString decision = QString::fromUtf8(helper.readAllStandardOutput());
    EXPECT_TRUE(decision.contains(R"("behavior":"allow")")) << decision.toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return screen.tiles().empty(); }, 3000)) << "the answered card leaves";
}
