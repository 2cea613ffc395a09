/*
 * Runs an Engine against a temporary home folder and checks what a refresh loads, what it writes
 * to disk and when a saved calibration is used instead. An Engine is given no path, so each test
 * makes its ScopedHome before the Engine and puts files in place between calls. Sessions and
 * calibrations are empty until a refresh, which fills both and saves the calibrations as a file in
 * the caches folder. A later Engine can pick up that file through loadCalibration, and the tests
 * tell this shortcut from a real refresh by whether sessions were loaded.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include <sqlite3.h>

#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/Engine.hpp"
#include "RozuVadi/JSONL.hpp"
#include "TestSupport.hpp"

using namespace RozuVadi;
using TestSupport::ScopedHome;
namespace fs = std::filesystem;

namespace {

// A home with the Claude Code fixture transcripts in their usual place.
void installFixtures(const ScopedHome& home) {
    fs::create_directories(home / ".claude");
    fs::copy(TestSupport::fixture("claude/projects"), home / ".claude/projects", fs::copy_options::recursive);
}

// Joins seconds and nanoseconds into microseconds, cutting off the rest: 2 s and 1,500 ns become
// 2,000,001. The check is an EXPECT because ASSERT cannot be used in a function that returns a
// value; after a failed stat the zeroed struct gives the epoch.
Time fileTime(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return Time(std::chrono::microseconds(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000 +
                                          st.st_mtim.tv_nsec / 1000));
}

}  // namespace

TEST(Engine, RefreshLoadsPricesSessionsAndCalibrations) {
    ScopedHome home;
    installFixtures(home);
    Engine engine;
    EXPECT_TRUE(engine.calibration().empty());
    EXPECT_TRUE(engine.sessions().empty());
    ASSERT_TRUE(engine.pricing());
    // Prices are there before the first refresh. The new home holds no override file, so this
    // number follows the default table and changes with it.
    EXPECT_EQ(engine.pricing()->models().size(), 38u);

    const auto& sessions = engine.refresh();
    EXPECT_FALSE(sessions.empty());
    ASSERT_EQ(engine.calibration().size(), 3u) << "one per agent, also without sessions";
    EXPECT_EQ(engine.calibration().at(Agent::codex).ttlLong, 600);

    auto file = Engine::cacheDir() / "calibration.json";
    EXPECT_EQ(Engine::cacheDir(), AppPaths::caches());
    std::string bytes;
    ASSERT_EQ(JSONL::readFile(file, bytes), JSONL::ReadResult::ok);
    auto decoded = Calibration::decodeFile(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), 3u);
    EXPECT_EQ(bytes.find('\n'), std::string::npos) << "compact";

    Estimator est = engine.estimator();
    EXPECT_EQ(est.pricing, engine.pricing());
    EXPECT_EQ(est.calibration.size(), 3u);
}

TEST(Engine, CachesFolderIsRecreatedOrSkipped) {
    ScopedHome home;
    installFixtures(home);
    Engine engine;
    engine.refresh();
    // The folder goes away after the engine has already written to it, so a refresh may not rely
    // on having created it once.
    fs::remove_all(AppPaths::caches());
    engine.refresh();
    EXPECT_TRUE(fs::exists(AppPaths::caches() / "calibration.json"));

    // A file where the folder should be: sessions as usual, nothing written.
    fs::remove_all(AppPaths::caches());
    TestSupport::writeFile(AppPaths::caches(), "in the way");
    EXPECT_FALSE(engine.refresh().empty());
    EXPECT_TRUE(fs::is_regular_file(AppPaths::caches()));
    EXPECT_EQ(TestSupport::readFile(AppPaths::caches()), "in the way");
}

TEST(Engine, PriceOverrideTakesEffectAtTheNextRefresh) {
    ScopedHome home;
    Engine engine;
    // Read before the override exists, so the later date can come only from the refresh that
    // follows the write.
    EXPECT_EQ(engine.pricing()->updated(), "2026-11-15");
    TestSupport::writeFile(PricingTable::overrideURL(), R"({"updated":"2027-01-01","models":[]})");
    engine.refresh();
    EXPECT_EQ(engine.pricing()->updated(), "2027-01-01");
}

TEST(Engine, LoadCalibrationUsesAFreshFileOrRefreshes) {
    ScopedHome home;
    installFixtures(home);
    {
        // The writer is gone before the other engines start, so the file is their one source of
        // its results.
        Engine writer;
        writer.refresh();
    }
    auto file = Engine::cacheDir() / "calibration.json";
    // Ages are counted from the file's own time, not from the clock, so the age below is exactly 5
    // seconds however slowly the test runs.
    Time written = fileTime(file);

    Engine fresh;
    fresh.loadCalibration(60, written + std::chrono::seconds(5));
    EXPECT_EQ(fresh.calibration().size(), 3u);
    EXPECT_TRUE(fresh.sessions().empty()) << "no sessions loaded";

    Engine stale;
    // The limit is strict: an age of 5 with a maximum of 5 is already too old, while 5 against 60
    // above was fresh.
    stale.loadCalibration(5, written + std::chrono::seconds(5));
    EXPECT_FALSE(stale.sessions().empty()) << "maxAge not above the age: refresh";

    // Writing also renews the file's time, so with an hour allowed the contents are the sole
    // reason to refresh.
    TestSupport::writeFile(file, "[{\"agent\":\"Codex\"}]");
    Engine broken;
    broken.loadCalibration(3600);
    EXPECT_FALSE(broken.sessions().empty()) << "undecodable file: refresh";

    fs::remove(file);
    Engine missing;
    missing.loadCalibration(3600);
    EXPECT_FALSE(missing.sessions().empty());
    EXPECT_TRUE(fs::exists(file));

    // An empty list changes nothing.
    TestSupport::writeFile(file, "[]");
    Engine empty;
    empty.loadCalibration(3600);
    // The list decodes, so no refresh follows although the fixtures are there to be read; broken
    // text above did cause one.
    EXPECT_TRUE(empty.calibration().empty());
    EXPECT_TRUE(empty.sessions().empty());
}

// An agent run for the first time after the engine was made creates its
// folders only then: the next refresh finds them and reads what they hold.
TEST(Engine, FoldersThatAppearLaterAreReadAtTheNextRefresh) {
    ScopedHome home;
    Engine engine;
    EXPECT_TRUE(engine.refresh().empty());

    installFixtures(home);
    fs::create_directories(home / ".codex/sessions/2025/09/01");
    fs::copy_file(TestSupport::fixture("codex/rollout-2025-09-01T10-00-00-records.jsonl"),
                  home / ".codex/sessions/2025/09/01/rollout-2025-09-01T10-00-00-records.jsonl");
    // SQLite creates a missing database file but not its parent folders.
    fs::create_directories(home / ".local/share/opencode");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home / ".local/share/opencode/opencode.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE message (id TEXT, session_id TEXT, time_created INTEGER, data TEXT);"
                           "INSERT INTO message VALUES ('msg_1', 'ses_1', 1, "
                           "'{\"role\":\"assistant\",\"tokens\":{\"input\":10,\"output\":5}}');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const auto& sessions = engine.refresh();
    std::set<Agent> agents;
    // The set folds several sessions of one agent into one entry, so the check is on which agents
    // were found, not on how many sessions.
    for (const auto& s : sessions) agents.insert(s->agent);
    EXPECT_EQ(agents, (std::set<Agent>{Agent::claudeCode, Agent::codex, Agent::opencode}));
}
