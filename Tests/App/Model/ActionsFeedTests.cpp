/*
 * Checks which sessions count as waiting for the user, and how the feed publishes that list
 * together with the pending requests. The first test calls the rules directly; the later ones
 * drive a feed through a fixture whose island, bridge callbacks and model the test controls. A
 * refresh pulls from those sources, and signal spies or the island's log show what followed. Card
 * actions run the other way, from the feed to the island, or to the bridge callbacks when there is
 * no island. The last test swaps the callbacks for a real bridge folder read on a worker thread.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <QSignalSpy>
#include <QTest>

#include "Model/ActionsFeed.hpp"
#include "ActionsTestSupport.hpp"
#include "AppModelTestSupport.hpp"
#include "Platform/SerialExecutor.hpp"

using namespace Tollbeam;
using namespace ModelTest;
using namespace ActionsTest;
using RozuVadi::Bridge::Kind;
using RozuVadi::Bridge::Request;
using RozuVadi::Bridge::Response;

TEST(ActionsRules, YourTurnKeepsIdleRunningSessionsOfTheLastSixHours) {
    const Time now = at("2026-03-10T12:00:00Z");
    // Going through microseconds keeps fractions of a second: 21599.5 becomes 21,599,500,000 µs. A
    // cast to whole seconds would lose the half that the last row relies on.
    const auto ago = [&](double s) { return now - std::chrono::microseconds(std::int64_t(s * 1e6)); };
    struct Case {
        const char* what;
        std::shared_ptr<const RozuVadi::SessionData> session;
        bool running, live, blocked, notice;
        bool kept;
    };
    // The first row meets every condition, and each rejected row breaks one of them. The last two
    // pin the age limit as exclusive: 6 × 3600 = 21600 s is already too old, while half a second
    // less still counts.
    const Case cases[] = {
        {"idle and running", session("a", ago(60)), true, false, false, false, true},
        {"no agent process", session("a", ago(60)), false, false, false, false, false},
        {"turn in progress", session("a", ago(60)), true, true, false, false, false},
        {"waits on a permission", session("a", ago(60)), true, false, true, false, false},
        {"a finished notice does not block", session("a", ago(60)), true, false, false, true, true},
        {"no activity time", session("a", std::nullopt), true, false, false, false, false},
        {"exactly six hours", session("a", ago(21600)), true, false, false, false, false},
        {"just under six hours", session("a", ago(21599.5)), true, false, false, false, true},
    };
    for (const auto& c : cases) {
        std::vector<Request> source;
        if (c.blocked) source.push_back(request("p", Kind::permission, "a"));
        if (c.notice) source.push_back(request("f", Kind::finished, "a"));
        source.push_back(request("q", Kind::question));  // a question without a session blocks no one
        const std::set<std::string> running = c.running ? std::set<std::string>{"a"} : std::set<std::string>{};
        const std::set<std::string> live = c.live ? std::set<std::string>{"a"} : std::set<std::string>{};
        const auto turn = ActionsRules::yourTurn({c.session}, running, live, source, now);
        EXPECT_EQ(turn.size(), c.kept ? 1u : 0u) << c.what;
    }

    // Thirteen qualifying sessions: the twelve most recent, in the list's order.
    RozuVadi::SessionList recent;
    // Ages run from 60 s for s0 to 72 s for s12, so the cap of twelve drops s12 and leaves s11
    // last.
    std::set<std::string> running;
    for (int i = 0; i < 13; ++i) {
        recent.push_back(session("s" + std::to_string(i), ago(60 + i)));
        running.insert("s" + std::to_string(i));
    }
    const auto turn = ActionsRules::yourTurn(recent, running, {}, {}, now);
    // This has to stop the test on a mismatch, because front() and back() on an empty list are
    // undefined.
    ASSERT_EQ(turn.size(), 12u);
    EXPECT_EQ(turn.front()->id, "s0");
    EXPECT_EQ(turn.back()->id, "s11");
}

TEST(ActionsFeed, PublishesOnlyWhenTheIdsChange) {
    FeedFixture f;
    QSignalSpy requests(f.feed.get(), &ActionsFeed::requestsChanged);
    QSignalSpy turn(f.feed.get(), &ActionsFeed::yourTurnChanged);

    // Only the permission counts as blocking; the finished request is listed among the notices
    // instead, hence one of each below.
    f.island.list = {request("a", Kind::permission, "s1"), request("b", Kind::finished)};
    f.feed->refresh();
    EXPECT_EQ(requests.count(), 1);
    EXPECT_EQ(f.feed->blockingCount(), 1);
    ASSERT_EQ(f.feed->notices().size(), 1u);
    EXPECT_EQ(f.feed->notices()[0].id, "b");

    // Same ids, a new title: the old copy stays and nobody is told.
    f.island.list[0].title = "changed";
    f.feed->refresh();
    EXPECT_EQ(requests.count(), 1);
    EXPECT_NE(f.feed->requests()[0].title, "changed");

    // Same ids in another order: published.
    std::swap(f.island.list[0], f.island.list[1]);
    f.feed->refresh();
    EXPECT_EQ(requests.count(), 2);
    EXPECT_EQ(f.feed->requests()[0].id, "b");

    // Your turn follows the model; an unchanged list is not republished.
    f.model.setSessions({session("s1", f.clock - std::chrono::minutes(5)), session("s2", f.clock - std::chrono::minutes(9))});
    f.model.setRunningSessionIds({"s1", "s2"});
    f.feed->refresh();
    ASSERT_EQ(f.feed->yourTurn().size(), 1u) << "s1 waits on a permission";
    EXPECT_EQ(f.feed->yourTurn()[0]->id, "s2");
    f.feed->refresh();
    // The single signal comes from the change from an empty list to s2. The earlier refreshes left
    // the list empty, and the one just above produced s2 again, so none of those signalled.
    EXPECT_EQ(turn.count(), 1);
    // Removing the permission also unblocks s1, so a change on the island alone alters the list of
    // sessions although the model stayed the same.
    f.island.list.clear();
    f.feed->refresh();
    EXPECT_EQ(f.feed->yourTurn().size(), 2u);
    EXPECT_EQ(turn.count(), 2);
}

TEST(ActionsFeed, CardActionsRouteThroughTheIsland) {
    FeedFixture f;
    f.island.list = {request("tollbeam.connect", Kind::notice), request("tollbeam.connected", Kind::notice),
                     request("p1", Kind::permission, "s1"), request("n1", Kind::finished)};
    f.feed->refresh();
    RequestActions actions = f.feed->cardActions();

    // The two local cards never reach the bridge.
    actions.respond(answer("tollbeam.connect", Response::Decision::allow));
    EXPECT_EQ(f.island.log, (std::vector<std::string>{"turnOnHooks"}));
    actions.respond(answer("tollbeam.connected", Response::Decision::allow));
    // The log accumulates, so "turnOnHooks" is still the entry from the first card; the second
    // answer added the last two.
    EXPECT_EQ(f.island.log, (std::vector<std::string>{"turnOnHooks", "clearLocalCards", "drop tollbeam.connected"}));
    EXPECT_TRUE(f.written.empty());

    // Any other answer goes to the bridge and leaves the island at once; the feed follows.
    f.island.log.clear();
    actions.respond(answer("p1", Response::Decision::allow));
    ASSERT_EQ(f.written.size(), 1u);
    EXPECT_EQ(f.written[0].id, "p1");
    // The order matters: the answer is recorded first and the card dropped after it, which lets a
    // failed write leave the card in place.
    EXPECT_EQ(f.island.log, (std::vector<std::string>{"answer p1", "drop p1"}));
    for (const auto& r : f.feed->requests()) EXPECT_NE(r.id, "p1");

    // An answer that could not be written keeps the card, so the user can try again.
    f.island.list.push_back(request("p2", Kind::permission));
    f.feed->refresh();
    f.island.log.clear();
    f.writeFails = true;
    actions.respond(answer("p2", Response::Decision::deny));
    // With the write failing, the log ends at the attempt and no "drop p2" follows.
    EXPECT_EQ(f.island.log, (std::vector<std::string>{"answer p2"}));
    EXPECT_EQ(f.feed->requests().back().id, "p2");

    f.island.log.clear();
    actions.dismiss(request("n1", Kind::finished));
    actions.openHost(request("n1", Kind::finished));
    f.feed->openHost(*session("s9", f.clock));
    EXPECT_EQ(f.island.log, (std::vector<std::string>{"dismiss n1", "drop n1", "openHost n1", "openHost local.open.s9"}));
    EXPECT_TRUE(f.dismissed.empty()) << "the island deletes what it dismisses itself";

    // The stand-in request of a session's "Open".
    const auto open = ActionsRules::openRequest(*session("s9", f.clock, RozuVadi::Agent::codex, "/w/api"));
    EXPECT_EQ(open.id, "local.open.s9");
    EXPECT_EQ(open.agent, "Codex");
    EXPECT_EQ(open.kind, Kind::finished);
    EXPECT_EQ(open.sessionId, std::optional<std::string>("s9"));
    EXPECT_EQ(open.cwd, std::optional<std::string>("/w/api"));
    EXPECT_FALSE(open.expiresAt.has_value());
}

TEST(ActionsFeed, WithoutAnIslandTheBridgeIsTheSourceAndTheSink) {
    FeedFixture f(false);
    f.pending = {request("p1", Kind::permission, "s1"), request("n1", Kind::finished)};
    f.feed->refresh();
    ASSERT_EQ(f.feed->requests().size(), 2u);
    // Comparing with an optional that holds false makes an empty one fail too, so "not known"
    // cannot pass for "no event seen".
    EXPECT_EQ(f.feed->hookEventSeen(), std::optional<bool>(false));

    RequestActions actions = f.feed->cardActions();
    actions.respond(answer("p1", Response::Decision::allow));
    // The fixture was built without an island, so the answer shows up in the bridge's write
    // callback and the feed has to remove the card from its own list.
    ASSERT_EQ(f.written.size(), 1u);
    ASSERT_EQ(f.feed->requests().size(), 1u) << "answered cards leave at once, before the hook picks the answer up";
    actions.dismiss(f.feed->requests()[0]);
    EXPECT_EQ(f.dismissed, (std::vector<std::string>{"n1"}));
    EXPECT_TRUE(f.feed->requests().empty());
    actions.openHost(request("x", Kind::finished));  // nothing to bring forward, nothing breaks
    f.feed->openHost(*session("s1", f.clock));

    // A failed write keeps the card.
    f.pending = {request("p2", Kind::permission)};
    f.feed->refresh();
    f.writeFails = true;
    actions.respond(answer("p2", Response::Decision::allow));
    ASSERT_EQ(f.feed->requests().size(), 1u);
}

TEST(ActionsFeed, SetPreviewStopsTheTimerForGood) {
    FeedFixture f(true, true);
    EXPECT_TRUE(f.feed->timerRunning());
    f.feed->setPreview({request("demo", Kind::question)}, {session("s1", f.clock)});
    EXPECT_FALSE(f.feed->timerRunning());
    ASSERT_EQ(f.feed->requests().size(), 1u);
    EXPECT_EQ(f.feed->yourTurn().size(), 1u);
    // The fixture's island holds no requests, so reading it replaces the preview's request with an
    // empty list.
    f.feed->refresh();  // an explicit refresh still reads the island
    EXPECT_TRUE(f.feed->requests().empty());
}

// The real bridge read on a worker: a folder full of unreadable records yields
// the valid ones, and the window's thread only ever takes the finished list.
TEST(ActionsFeed, ReadsAClutteredBridgeOffTheMainThread) {
    TestSupport::TempDir dir;
    const auto bridge = dir.path() / "bridge";
    ASSERT_TRUE(RozuVadi::Bridge::ensureDirs(bridge));
    const auto inbox = RozuVadi::Bridge::inboxURL(bridge);
    // Each file has the .json extension but breaks off after the key, so it gets picked up by name
    // and then fails to parse. The temporary stream closes at the end of the statement, so the
    // files are complete before the feed reads them.
    for (int i = 0; i < 200; ++i) std::ofstream(inbox / ("junk" + std::to_string(i) + ".json")) << "{\"id\":";
    std::ofstream(inbox / "notjson.txt") << "\x01\x02<b>";
    // The expiry lies five minutes past the bridge's own clock, so the request is still current
    // when the worker reads it.
    Request valid("real-1", "Claude Code", Kind::permission, std::string("s1"), std::string("/w/app"), "Bash", std::nullopt,
                  {}, RozuVadi::Bridge::currentTime() + std::chrono::minutes(5));
    ASSERT_TRUE(RozuVadi::Bridge::post(valid, bridge));

    FixtureEngine engine;
    // The feed keeps a pointer to this model, so the model is declared first and destroyed after
    // it.
    AppModel model{inlineOptions(engine.engine)};
    ActionsFeed::Options o;
    o.model = &model;
    o.island = [] { return nullptr; };
    // The path is captured by value because the callback runs on the worker thread.
    o.pending = [bridge](Time now) { return RozuVadi::Bridge::pending(now, bridge); };
    o.hookEventSeen = [bridge] { return RozuVadi::Bridge::lastHookEvent(bridge).has_value(); };
    o.reads = std::make_shared<ThreadExecutor>("test.actions");
    // With no timer and no call to refresh(), the list awaited below can only come from the read
    // that the constructor starts.
    o.startTimer = false;
    ActionsFeed feed(o);
    EXPECT_TRUE(feed.requests().empty()) << "nothing is read on the window's thread";
    // Waiting here runs the event loop, through which the worker's finished list reaches this
    // thread; a plain sleep would never let it arrive.
    EXPECT_TRUE(QTest::qWaitFor([&] { return feed.requests().size() == 1; }, 3000));
    EXPECT_EQ(feed.requests()[0].id, "real-1");
}
