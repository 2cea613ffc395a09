// A pulsing dot or a spinner repaints its own square and nothing else of the
// window it sits in, wherever it sits.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <QAbstractAnimation>
#include <QTest>
#include <QVariantAnimation>

#include "AppModelTestSupport.hpp"
#include "AppTestSupport.hpp"
#include "Chat/ConversationView.hpp"
#include "Controls/Controls.hpp"
#include "Controls/Spinner.hpp"
#include "Island/AgentsPanel.hpp"
#include "Model/ChatModel.hpp"
#include "Model/Settings.hpp"
#include "Platform/DefaultsStore.hpp"
#include "Window/MainWindow.hpp"
#include "Window/Sidebar.hpp"

using namespace Tollbeam;
using namespace ModelTest;

namespace {

std::shared_ptr<const RozuVadi::SessionData> workingSession() {
    auto s = std::make_shared<RozuVadi::SessionData>();
    s->id = "w1";
    s->project = "/w/proj";
    s->title = "Refactor the billing module";
    RozuVadi::APIRequest r;
    r.timestamp = RozuVadi::Bridge::currentTime() - std::chrono::minutes(2);
    r.model = "claude-sonnet-4-5-20250929";
    s->main.push_back(r);
    return s;
}

RozuVadi::TurnSnapshot turn(const std::string& id, double cost) {
    RozuVadi::TurnSnapshot t;
    t.sessionId = id;
    t.requests = 3;
    t.cost = cost;
    return t;
}

QPoint origin(QWidget* w, QWidget* window) { return w->mapTo(window, QPoint(0, 0)); }

}  // namespace

TEST(Pulses, EachStepRepaintsOnlyItsOwnSquare) {
    FixtureEngine engine;
    AppModel model{inlineOptions(engine.engine)};
    MemoryDefaultsStore store;
    AppSettings settings{store};
    MainWindow nav{store, [](MainWindow&) { return new QWidget; }};
    model.setSessions({workingSession()});
    model.setLiveTurns({{"w1", turn("w1", 0.42)}});
    auto thread = std::make_shared<ChatThread>(RozuVadi::Agent::claudeCode, "/w/proj", "Fix the cart", std::nullopt,
                                               PermissionMode::ask);
    thread->setRunning(true);

    struct Case {
        const char* name;
        QSize size;
        std::function<QWidget*()> make;                // the window
        std::function<QWidget*(QWidget*)> pulse;       // its pulsing dot or spinner
    };
    const Case cases[] = {
        {"sidebar: this turn", {236, 740}, [&] { return new Sidebar(nav, model, settings, store); },
         [](QWidget* w) { return static_cast<Sidebar*>(w)->spendCard()->findChild<PulseDot*>(); }},
        {"sidebar: a running chat", {236, 740},
         [&] {
             auto* s = new Sidebar(nav, model, settings, store);
             SidebarChat chat{"c1", QStringLiteral("Fix the cart"), QStringLiteral("/w/shop")};
             chat.running = true;
             s->setChats({chat});
             return s;
         },
         [](QWidget* w) { return static_cast<Sidebar*>(w)->chatRows().front()->findChild<PulseDot*>(); }},
        {"island: a working agent", {492, 238},
         [&] { return new AgentsPanel(model, {}, [](const std::string&) {}); },
         [](QWidget* w) { return static_cast<QWidget*>(w->findChild<AgentRow*>()->findChild<PulseDot*>()); }},
        {"chat: the working row", {760, 600}, [&] { return new ConversationView(thread, model); },
         [](QWidget* w) { return static_cast<QWidget*>(w->findChild<Spinner*>()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QWidget> window(c.make());
        window->resize(c.size);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        QWidget* pulse = c.pulse(window.get());
        ASSERT_NE(pulse, nullptr);
        ASSERT_TRUE(pulse->isVisible());
        auto* dot = qobject_cast<PulseDot*>(pulse);
        // Only this one moves: every other dot has pulsed its three times, and
        // whatever else animates at first (fades, rolls) is over.
        for (auto* other : window->findChildren<PulseDot*>())
            if (other != dot) other->animation()->setCurrentTime(other->animation()->totalDuration());
        const auto othersRest = [&] {
            for (auto* a : window->findChildren<QAbstractAnimation*>())
                if (a->state() == QAbstractAnimation::Running && (!dot || a != dot->animation())) return false;
            return true;
        };
        ASSERT_TRUE(QTest::qWaitFor(othersRest, 5000));

        const QRect own = dot ? PulseDot::ringBounds(QRectF(dot->rect()).center() + origin(dot, window.get()))
                              : QRect(origin(pulse, window.get()), pulse->size());
        AppTestSupport::PaintProbe probe(window.get());
        probe.settle();
        if (dot) {
            ASSERT_EQ(dot->animation()->state(), QAbstractAnimation::Running);
            dot->animation()->setCurrentTime(700);
        }  // a spinner steps on its own
        ASSERT_TRUE(probe.waitForPaint());
        const QRect outside = probe.outside(own).boundingRect();
        EXPECT_TRUE(outside.isEmpty()) << outside.x() << "," << outside.y() << " " << outside.width() << "×"
                                       << outside.height() << " painted beyond " << own.x() << "," << own.y();
        EXPECT_TRUE(probe.painted().intersects(own));
    }
}
