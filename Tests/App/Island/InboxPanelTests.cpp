// The island's inbox as the pointer meets it: a card that has just come where
// the pointer rests takes no answer for a moment, however it came there, and an
// answer only ever goes to the request whose card is drawn.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <QAbstractButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include "AppTestSupport.hpp"
#include "Controls/CardControls.hpp"
#include "Island/InboxPanel.hpp"

using namespace Tollbeam;
using namespace std::chrono;
using RozuVadi::Bridge::Kind;
using RozuVadi::Bridge::Request;
using RozuVadi::Bridge::Response;

namespace {

Request permission(const std::string& id) {
    Request r(id, "Claude Code", Kind::permission, std::string("s1"), std::string("/w/webapp"), "Run a shell command",
              "make " + id, {}, std::nullopt);
    r.toolName = "Bash";
    return r;
}

// An island-sized window holding the inbox, answering as the island does: an
// answered request leaves the list at once.
struct Inbox {
    QWidget window;
    InboxPanel* panel = nullptr;
    std::vector<Request> list;
    std::vector<std::string> answered;  // "<id> <decision>"
    steady_clock::time_point t;

    explicit Inbox(std::vector<Request> requests) : list(std::move(requests)) {
        RequestActions a;
        a.respond = [this](const Response& r) {
            answered.push_back(r.id + " " + std::string(RozuVadi::Bridge::toString(r.decision)));
            std::erase_if(list, [&](const Request& x) { return x.id == r.id; });
            panel->setRequests(list);
        };
        auto* box = new QVBoxLayout(&window);
        box->setContentsMargins(20, 8, 20, 14);
        panel = new InboxPanel(list, a, &window);
        panel->setAnswerClock([this] { return t; });
        box->addWidget(panel);
        window.resize(480, 238);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    QAbstractButton* allow() const { return panel->card()->findChild<QAbstractButton*>("allow"); }
    // Where the pointer rests: the middle of the shown card's Allow, in the window.
    QPoint onAllow() const { return allow()->mapTo(&window, allow()->rect().center()); }
    void click(QPoint at) { QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, at); }
};

}  // namespace

TEST(InboxPanel, ACardJustComeUnderThePointerTakesNoAnswerForAMoment) {
    struct Case {
        const char* how;
        std::function<void(Inbox&)> bring;  // brings a card under the pointer; empty: the island just opened
        const char* drawn;                   // the request then drawn
    };
    const Case cases[] = {
        {"the island opens on it", {}, "a"},
        {"the page is turned", [](Inbox& in) { in.panel->pager()->nextButton()->click(); }, "b"},
        {"the card's request is answered in the terminal",
         [](Inbox& in) {
             std::erase_if(in.list, [](const Request& r) { return r.id == "a"; });
             in.panel->setRequests(in.list);
         },
         "b"},
        {"the island is shown again",
         [](Inbox& in) {
             in.window.hide();
             in.window.show();
             EXPECT_TRUE(QTest::qWaitForWindowExposed(&in.window));
         },
         "a"},
        {"the island grows under it", [](Inbox& in) { in.window.resize(480, 268); }, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        Inbox in({permission("a"), permission("b"), permission("c")});
        if (c.bring) {
            in.t += InboxPanel::answerDelay;
            ASSERT_TRUE(in.panel->takesAnswers()) << "read for a while";
            c.bring(in);
        }
        ASSERT_EQ(in.panel->shownId(), c.drawn);
        const QPoint at = in.onAllow();

        // A click, a double click, Return or Space in the first moments: nothing.
        const std::function<void()> tries[] = {
            [&] { in.click(at); },
            [&] { QTest::mouseDClick(in.window.windowHandle(), Qt::LeftButton, {}, at); },
            [&] { QTest::keyClick(in.allow(), Qt::Key_Return); },
            [&] { QTest::keyClick(in.allow(), Qt::Key_Space); },
            [&] {
                in.t += InboxPanel::answerDelay - milliseconds(1);
                in.click(at);
            },
        };
        for (const auto& attempt : tries) {
            attempt();
            ASSERT_TRUE(in.answered.empty()) << in.answered.front();
            ASSERT_EQ(in.panel->shownId(), c.drawn);
            EXPECT_FALSE(in.allow()->isDown()) << "the press never took";
        }

        // Once it has been there the whole moment, the click answers the card drawn.
        in.t += milliseconds(1);
        EXPECT_TRUE(in.panel->takesAnswers());
        in.click(at);
        EXPECT_EQ(in.answered, std::vector<std::string>{std::string(c.drawn) + " allow"});
    }
}

TEST(InboxPanel, ACardThatGoesBetweenPressAndReleaseAnswersNothing) {
    Inbox in({permission("a"), permission("b")});
    in.t += InboxPanel::answerDelay;
    const QPoint at = in.onAllow();
    QTest::mousePress(in.window.windowHandle(), Qt::LeftButton, {}, at);
    // Answered in its terminal while the button is held: "b" slides into place.
    in.list.erase(in.list.begin());
    in.panel->setRequests(in.list);
    ASSERT_EQ(in.panel->shownId(), "b");
    in.t += InboxPanel::answerDelay;  // held down a while
    QTest::mouseRelease(in.window.windowHandle(), Qt::LeftButton, {}, at);
    EXPECT_TRUE(in.answered.empty()) << "neither the card pressed, now gone, nor the one never pressed";
}
