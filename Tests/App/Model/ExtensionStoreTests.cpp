/*
 * Exercises a store that scans on a work queue and publishes the outcome through Qt signals on the
 * main thread. Tests built on StoreFixture call reload() or loadIfNeeded() to queue a job, then
 * finish() to run it and deliver its result; the recorded calls and numbered reports show what was
 * scanned and which result won. The fixture's clock moves only through advance(), so the
 * 600-second freshness window is checked without waiting. The last test sets neither queue nor
 * clock, so its scans run on the store's own worker and are waited for with a timeout.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <stdexcept>

#include "AppModelTestSupport.hpp"
#include "Model/ExtensionStore.hpp"
#include "RozuVadi/Pricing.hpp"

using namespace Tollbeam;
using namespace ModelTest;

namespace {

// A store over a hand-run queue, a settable clock and a scanner that records
// its inputs; each scan's report carries its number in `scannedSessions`.
struct StoreFixture {
    struct Call {
        std::shared_ptr<const RozuVadi::PricingTable> pricing;
        std::int64_t days = 0;
        std::vector<std::string> projects;
    };
    std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>();
    Time now = at("2026-03-10T12:00:00Z");
    std::vector<Call> calls;
    // Null until a test points it at a model, which makes the store fall back to `loaded` and to
    // no project folders.
    AppModel* model = nullptr;
    std::shared_ptr<const RozuVadi::PricingTable> loaded = RozuVadi::PricingTable::load(fs::path("/nonexistent"));
    // Declared last so that it is destroyed first: the callbacks given to it read the members
    // above through `this`.
    std::unique_ptr<ExtensionStore> store;

    StoreFixture() {
        ExtensionStore::Options o;
        o.queue = queue;
        // Reads the member at each call, so a later advance() reaches a store that already exists.
        // The model callback works the same way.
        o.now = [this] { return now; };
        o.model = [this] { return model; };
        o.loadPricing = [this] { return loaded; };
        o.scanner = [this](const std::shared_ptr<const RozuVadi::PricingTable>& pricing, std::int64_t days,
                           const std::vector<std::string>& projects) {
            calls.push_back({pricing, days, projects});
            RozuVadi::ExtensionReport r;
            // The call is recorded first, so the first scan reports 1 and the second 2.
            r.scannedSessions = static_cast<std::int64_t>(calls.size());
            return r;
        };
        store = std::make_unique<ExtensionStore>(std::move(o));
    }
    // Runs the queued scans and delivers their results to the main thread.
    void finish() {
        // The order matters: a scan's result is there for the main thread to receive only after
        // its job has run.
        queue->runAll();
        drainMain();
    }
    // Cuts to whole microseconds, fine enough to tell an age of 600 s from one of 600.001 s.
    void advance(double seconds) { now += std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6)); }
};

std::shared_ptr<const RozuVadi::SessionData> session(const char* id, RozuVadi::Agent agent, const char* project) {
    auto s = std::make_shared<RozuVadi::SessionData>();
    s->id = id;
    s->agent = agent;
    s->project = project;
    return s;
}

}  // namespace

TEST(ExtensionStore, FirstLoadPublishesReportThenTimeThenLoadingOff) {
    StoreFixture f;
    auto& s = *f.store;
    EXPECT_FALSE(s.report());
    EXPECT_FALSE(s.loading());
    EXPECT_TRUE(f.queue->jobs.empty()) << "creating the store starts nothing";

    std::vector<std::string> order;
    // The checks sit inside the handler because they concern the state at the moment of the
    // signal; after finish() the time is set and loading is off.
    QObject::connect(&s, &ExtensionStore::reportChanged, [&](bool animated) {
        order.push_back(animated ? "report(animated)" : "report");
        EXPECT_FALSE(s.scannedAt()) << "the time comes after the report";
        EXPECT_TRUE(s.loading());
    });
    QObject::connect(&s, &ExtensionStore::scannedAtChanged, [&] { order.push_back("scannedAt"); });
    QObject::connect(&s, &ExtensionStore::loadingChanged, [&] { order.push_back(s.loading() ? "loading" : "idle"); });

    s.loadIfNeeded();
    EXPECT_TRUE(s.loading());
    EXPECT_EQ(f.queue->jobs.size(), 1u);
    s.loadIfNeeded();
    s.reload();
    EXPECT_EQ(f.queue->jobs.size(), 1u) << "a second appearance or a rescan while scanning starts nothing";

    // Moves the clock between start and publication, so the two times differ by 42 s and the check
    // of scannedAt() can tell them apart.
    f.advance(42);
    f.finish();
    ASSERT_EQ(f.calls.size(), 1u);
    EXPECT_EQ(f.calls[0].days, 30);
    EXPECT_EQ(f.calls[0].pricing, f.loaded) << "no model: the loaded table";
    EXPECT_TRUE(f.calls[0].projects.empty());
    ASSERT_TRUE(s.report());
    EXPECT_EQ(s.report()->scannedSessions, 1);
    EXPECT_EQ(s.scannedAt(), f.now) << "the time of publication, not of the start";
    EXPECT_FALSE(s.loading());
    EXPECT_EQ(order, (std::vector<std::string>{"loading", "report(animated)", "scannedAt", "idle"}));
}

TEST(ExtensionStore, RescansOnAppearanceOnlyAfter600Seconds) {
    struct Case {
        double age;
        bool scans;
    };
    // The limit itself still counts as fresh: exactly 600 s starts nothing, one millisecond more
    // does.
    for (const Case c : {Case{0, false}, Case{599, false}, Case{600, false}, Case{600.001, true}, Case{601, true}}) {
        StoreFixture f;
        f.store->reload();
        // Were the age counted from the start, the 599 s case would already be 629 s old and would
        // scan.
        f.advance(30);  // the window counts from the end of the scan
        f.finish();
        f.advance(c.age);
        f.store->loadIfNeeded();
        EXPECT_EQ(f.store->loading(), c.scans) << c.age;
        EXPECT_EQ(f.queue->jobs.size(), c.scans ? 1u : 0u) << c.age;
    }
}

TEST(ExtensionStore, RescanKeepsOldReportUntilTheNewOneArrives) {
    StoreFixture f;
    auto& s = *f.store;
    s.reload();
    f.finish();
    f.advance(10);
    // Created after the first scan has been delivered, so it counts the rescan's signals alone.
    QSignalSpy reports(&s, &ExtensionStore::reportChanged);
    s.reload();
    s.reload();
    EXPECT_TRUE(s.loading());
    ASSERT_TRUE(s.report());
    EXPECT_EQ(s.report()->scannedSessions, 1) << "the old report stays while the rescan runs";
    EXPECT_EQ(reports.count(), 0);
    f.finish();
    EXPECT_EQ(f.calls.size(), 2u) << "pressing twice scanned once";
    EXPECT_EQ(s.report()->scannedSessions, 2);
    ASSERT_EQ(reports.count(), 1);
    EXPECT_TRUE(reports.at(0).at(0).toBool()) << "a scan's result fades in";
}

TEST(ExtensionStore, PreviewShowsAtOnceAndALateScanStillReplacesIt) {
    StoreFixture f;
    auto& s = *f.store;
    RozuVadi::ExtensionReport demo;
    // A number the fixture's scanner does not reach here, as it counts up from 1, so a preview
    // can't be mistaken for a scan's report.
    demo.scannedSessions = 142;

    // A preview alone: shown, fresh for the next 600 s.
    {
        StoreFixture g;
        QSignalSpy reports(g.store.get(), &ExtensionStore::reportChanged);
        g.store->setPreview(demo);
        EXPECT_EQ(g.store->report()->scannedSessions, 142);
        EXPECT_EQ(g.store->scannedAt(), g.now);
        EXPECT_FALSE(g.store->loading());
        ASSERT_EQ(reports.count(), 1);
        EXPECT_FALSE(reports.at(0).at(0).toBool()) << "a preview is not animated";
        g.advance(600);
        g.store->loadIfNeeded();
        EXPECT_TRUE(g.queue->jobs.empty());
    }

    // A scan running when the preview comes: loading clears, the scan keeps
    // running, and no second scan starts beside it.
    s.reload();
    // Showing the preview turns loading() off while scanning() stays on: the first is what the
    // user sees, the second is whether a job is still out.
    s.setPreview(demo);
    EXPECT_FALSE(s.loading());
    EXPECT_TRUE(s.scanning());
    // With a job still out, this only turns loading() on again and queues nothing.
    s.reload();
    EXPECT_TRUE(s.loading()) << "the button shows the running scan";
    EXPECT_EQ(f.queue->jobs.size(), 1u) << "two scans never overlap";
    EXPECT_EQ(s.scansStarted(), 1u);
    f.advance(5);
    f.finish();
    EXPECT_EQ(s.report()->scannedSessions, 1) << "the late result replaces the preview";
    EXPECT_EQ(s.scannedAt(), f.now);
    EXPECT_FALSE(s.loading());
    EXPECT_FALSE(s.scanning());
    s.reload();
    EXPECT_EQ(f.queue->jobs.size(), 1u) << "and the next rescan runs normally";
}

TEST(ExtensionStore, InputsComeFromTheModelAtTheStartOfTheScan) {
    StoreFixture f;
    FixtureEngine engine;
    AppModel model(inlineOptions(engine.engine));
    // Set after the store was built; the store gets the model by asking its callback when a scan
    // starts.
    f.model = &model;

    // Before the model's first refresh: the loaded table, no folders.
    f.store->reload();
    f.finish();
    EXPECT_EQ(f.calls.back().pricing, f.loaded);
    EXPECT_TRUE(f.calls.back().projects.empty());

    RozuVadi::Estimator estimator;
    // A table from a load of its own. The check below compares pointers, so it asks for this very
    // object and not for one with equal contents.
    estimator.pricing = RozuVadi::PricingTable::load(fs::path("/nonexistent"));
    model.setEstimator(estimator);
    // Only Claude Code sessions count, and each folder once: a, c and e qualify, a and e share
    // /w/one, so two folders remain.
    model.setSessions({session("a", RozuVadi::Agent::claudeCode, "/w/one"),
                       session("b", RozuVadi::Agent::codex, "/w/codex"),
                       session("c", RozuVadi::Agent::claudeCode, "/w/two"),
                       session("d", RozuVadi::Agent::opencode, "/w/open"),
                       session("e", RozuVadi::Agent::claudeCode, "/w/one")});
    f.store->reload();
    // A refresh of the model after the start does not reach the running scan.
    model.setSessions({session("z", RozuVadi::Agent::claudeCode, "/w/later")});
    // Takes the model's table away while the scan waits in the queue; the scan must still use the
    // one it was given at reload().
    model.setEstimator(std::nullopt);
    f.finish();
    EXPECT_EQ(f.calls.back().pricing, estimator.pricing);
    // Sorted in a copy, since the order of the folders is not part of what is checked.
    auto projects = f.calls.back().projects;
    std::sort(projects.begin(), projects.end());
    EXPECT_EQ(projects, (std::vector<std::string>{"/w/one", "/w/two"}));
}

TEST(ExtensionStore, ResultOfAStoreThatIsGoneIsDropped) {
    // Held outside the inner scope so that the queued job outlives the store that asked for it.
    auto queue = std::make_shared<ManualExecutor>();
    {
        ExtensionStore::Options o;
        o.queue = queue;
        o.model = [] { return static_cast<AppModel*>(nullptr); };
        o.loadPricing = [] { return RozuVadi::PricingTable::load(fs::path("/nonexistent")); };
        o.scanner = [](const auto&, std::int64_t, const auto&) { return RozuVadi::ExtensionReport{}; };
        ExtensionStore store(std::move(o));
        store.reload();
    }
    queue->runAll();
    drainMain();  // must not touch the destroyed store
    SUCCEED();
}

TEST(ExtensionStore, AScanThatThrowsOnItsWorkerPublishesWhatIsKnownAndClearsTheFlags) {
    // The store's own worker thread: an escaping exception there would end the process.
    struct Fixture {
        int scans = 0;
        // One flag per scan, in order: {true, false} makes the first scan throw and the second
        // succeed.
        std::vector<bool> throws;
        std::unique_ptr<ExtensionStore> store;
        explicit Fixture(std::vector<bool> t) : throws(std::move(t)) {
            ExtensionStore::Options o;
            o.model = [] { return nullptr; };
            o.loadPricing = [] { return RozuVadi::PricingTable::load(fs::path("/nonexistent")); };
            o.scanner = [this](const auto&, std::int64_t, const auto&) {
                const bool fail = throws.at(std::size_t(scans++));
                if (fail) throw std::runtime_error("unreadable");
                RozuVadi::ExtensionReport r;
                r.scannedSessions = 7;
                return r;
            };
            store = std::make_unique<ExtensionStore>(std::move(o));
        }
        // Waits on scanning(), not loading(), so it returns once the worker's job is accounted
        // for. It is a void method because ASSERT_TRUE returns from the function it stands in.
        void scan() {
            store->reload();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !store->scanning(); }, 10000));
        }
    };

    // No report yet: an empty one replaces "Scanning…", and the next appearance tries again.
    Fixture first({true, false});
    first.scan();
    ASSERT_TRUE(first.store->report());
    EXPECT_TRUE(first.store->report()->skills.empty());
    EXPECT_TRUE(first.store->report()->mcpServers.empty());
    EXPECT_FALSE(first.store->loading());
    EXPECT_FALSE(first.store->scannedAt());
    // A failed scan left no time behind, so the store counts as never scanned and this starts a
    // second scan without any wait for the 600 s.
    first.store->loadIfNeeded();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !first.store->scanning() && !first.store->loading(); }, 10000));
    EXPECT_EQ(first.scans, 2);
    EXPECT_EQ(first.store->report()->scannedSessions, 7);

    // A report already shown stays, with its time.
    Fixture later({false, true});
    later.scan();
    const auto shownAt = later.store->scannedAt();
    ASSERT_TRUE(shownAt);
    // The second flag makes this scan throw; the 7 and the time checked below are the first
    // scan's.
    later.scan();
    EXPECT_EQ(later.scans, 2);
    EXPECT_EQ(later.store->report()->scannedSessions, 7);
    EXPECT_EQ(later.store->scannedAt(), shownAt);
    EXPECT_FALSE(later.store->loading());
    later.store->reload();
    EXPECT_TRUE(later.store->loading()) << "a rescan can start again";
}
