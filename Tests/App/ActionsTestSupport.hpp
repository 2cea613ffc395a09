/*
 * Builds bridge requests, responses and sessions from a few arguments, and joins an ActionsFeed to
 * in-memory callbacks. FeedFixture's callbacks read its fields at each call, so a test steers the
 * feed by changing `pending`, `clock`, `hasIsland` or `writeFails` between steps. An answer goes
 * through the same function whether the feed or the fake island writes it, so `written` collects
 * both. What the island was asked to do is read from its `log`, in call order.
 */
#pragma once
// Pieces shared by the Actions feed and screen tests: requests, sessions, a
// fake island and a feed over them with a fixed clock.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Model/ActionsFeed.hpp"
#include "AppModelTestSupport.hpp"

namespace ActionsTest {

using RozuVadi::Time;
using RozuVadi::Bridge::Kind;
using RozuVadi::Bridge::Request;
using RozuVadi::Bridge::Response;

inline Request request(std::string id, Kind kind, std::optional<std::string> sessionId = std::nullopt,
                       std::string agent = "Claude Code", std::optional<std::string> cwd = std::string("/w/webapp")) {
    // Leaving `cwd` out gives "/w/webapp"; a request without a folder needs an explicit nullopt.
    Request r(std::move(id), std::move(agent), kind, std::move(sessionId), std::move(cwd), "Run npm test",
              std::nullopt, {}, std::nullopt);
    return r;
}

inline Response answer(std::string id, Response::Decision d) {
    return Response(std::move(id), d, std::nullopt, std::nullopt, std::nullopt);
}

inline std::shared_ptr<const RozuVadi::SessionData> session(std::string id, std::optional<Time> last,
                                                            RozuVadi::Agent agent = RozuVadi::Agent::claudeCode,
                                                            std::string project = "/w/webapp",
                                                            std::optional<std::string> title = std::nullopt) {
    auto s = std::make_shared<RozuVadi::SessionData>();
    s->id = std::move(id);
    s->agent = agent;
    s->project = std::move(project);
    s->title = std::move(title);
    // Without `last` the session keeps an empty `main`, so no request gives it a time.
    if (last) {
        RozuVadi::APIRequest r;
        // The parameter was moved from above, so the id is read back from the session: "a" gives
        // "r-a".
        r.id = "r-" + s->id;
        r.agent = agent;
        r.sessionId = s->id;
        r.timestamp = *last;
        r.model = "claude-sonnet-4-5-20250929";
        s->main.push_back(r);
    }
    return s;
}

// An island that keeps a request list and logs what it is asked to do.
class FakeIsland final : public Tollbeam::ActionsFeed::Island {
public:
    std::vector<Request> list;
    std::vector<std::string> log;
    std::function<RozuVadi::Bridge::Delivery(const Response&)> write = [](const Response&) { return true; };
    std::vector<Request> requests() const override { return list; }
    void turnOnHooks() override { log.push_back("turnOnHooks"); }
    void clearLocalCards() override { log.push_back("clearLocalCards"); }
    void drop(const std::string& id) override {
        log.push_back("drop " + id);
        // An unknown id is still logged but leaves the list as it was.
        std::erase_if(list, [&](const Request& r) { return r.id == id; });
    }
    void answer(const Response& r) override {
        log.push_back("answer " + r.id);
        // A failed write keeps the request in the list. A successful one logs two entries, "answer
        // x" and then "drop x".
        if (write(r)) drop(r.id);
    }
    void dismiss(const Request& r) override {
        log.push_back("dismiss " + r.id);
        drop(r.id);
    }
    void openHost(const Request& r) override { log.push_back("openHost " + r.id); }
};

// A feed over a model of its own, with or without an island, reading `pending`
// inline and recording what it writes to the bridge.
struct FeedFixture {
    ModelTest::FixtureEngine engine;
    Time clock = ModelTest::at("2026-03-10T12:00:00Z");
    // The model and the feed both read `clock` through the fixture, so setting it moves the time
    // for both.
    Tollbeam::AppModel model{ModelTest::inlineOptions(engine.engine, [this] { return clock; })};
    FakeIsland island;
    bool hasIsland;
    std::vector<Request> pending;
    std::vector<Response> written;
    std::vector<std::string> dismissed;
    bool writeFails = false;
    std::string failReason;  // why a failing write failed
    bool hookSeen = false;
    // Declared last so that it is destroyed first, while the model, the island and the lists its
    // callbacks use still exist.
    std::unique_ptr<Tollbeam::ActionsFeed> feed;

    explicit FeedFixture(bool withIsland = true, bool timer = false) : hasIsland(withIsland) {
        Tollbeam::ActionsFeed::Options o;
        o.model = &model;
        o.island = [this]() -> Tollbeam::ActionsFeed::Island* { return hasIsland ? &island : nullptr; };
        o.pending = [this](Time) { return pending; };
        o.hookEventSeen = [this] { return hookSeen; };
        if (timer) o.reads = std::make_shared<Tollbeam::InlineExecutor>();
        o.respond = [this](const Response& r) -> RozuVadi::Bridge::Delivery {
            // A failed write hands back the reason and adds nothing to `written`.
            if (writeFails) return {false, failReason};
            written.push_back(r);
            return true;
        };
        o.dismiss = [this](const std::string& id) { dismissed.push_back(id); };
        // Copied from `respond`, so it has to come after that is set; `writeFails` then governs
        // the island's answers too.
        island.write = o.respond;
        o.now = [this] { return clock; };
        o.startTimer = timer;
        feed = std::make_unique<Tollbeam::ActionsFeed>(o);
    }
};

}  // namespace ActionsTest
