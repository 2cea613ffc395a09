/*
 * Puts transcripts on disk and runs a real engine over them, with the model's scheduling under the
 * test's control. A test writes a Transcript into FixtureEngine's `projects()` folder, passes the
 * engine to `inlineOptions`, and builds a model from the result. Timers and the refresh at start
 * are off there, so the test decides when the files are read. ManualExecutor serves tests that
 * need to look at the state while a job is still waiting.
 */
#pragma once
// Pieces shared by the model's tests: Claude Code transcripts in the agent's
// line shape, an engine over one folder of them, a queue run by hand, a time zone.
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "Model/AppModel.hpp"
#include "Platform/SerialExecutor.hpp"
#include "RozuVadi/JSONL.hpp"
#include "TestSupport.hpp"

namespace ModelTest {

namespace fs = std::filesystem;
using RozuVadi::Time;

// The parse result is dereferenced unchecked, so `iso` has to be a date that parses.
inline Time at(const char* iso) { return *RozuVadi::Dates::parse(nlohmann::json(iso)); }

// Sets TZ for one test and restores it after.
class ScopedTZ {
public:
    explicit ScopedTZ(const char* tz) {
        // Copied into a string before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTZ() {
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was unset; the destructor then removes the variable, since a TZ set to "" does
    // not mean the same as none.
    std::optional<std::string> old_;
};

// Jobs wait until the test runs them.
class ManualExecutor final : public Tollbeam::SerialExecutor {
public:
    void post(std::function<void()> job) override { jobs.push_back(std::move(job)); }
    void runAll() {
        while (!jobs.empty()) {
            // Taken off the queue before it runs, so a job may post others; those run in this same
            // call, after the ones already waiting.
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
    }
    std::deque<std::function<void()>> jobs;
};

struct Transcript {
    std::string id;
    std::string cwd;
    struct Request {
        Time time;
        std::string model = "claude-sonnet-4-5-20250929";
    };
    std::vector<Request> requests;

    // Writing the same id again replaces the file. The stream closes on return, so the caller
    // finds the whole text on disk.
    fs::path write(const fs::path& projects) const {
        fs::create_directories(projects / "-proj");
        auto file = projects / "-proj" / (id + ".jsonl");
        std::ofstream out(file);
        int n = 0;
        for (const auto& r : requests) {
            // Numbers the ids from 1 to keep them distinct: the second request of session "s" gets
            // "us2", "msg_s2", "req_s2" and "as2".
            ++n;
            const auto ts = RozuVadi::Dates::iso(r.time, true);
            // Values go in unescaped, so `id`, `cwd` and `model` must not hold quotes or
            // backslashes.
            out << R"({"type":"user","isSidechain":false,"sessionId":")" << id << R"(","cwd":")" << cwd
                << R"(","version":"2.0.14","message":{"role":"user","content":"do step )" << n << R"("},"uuid":"u)"
                << id << n << R"(","timestamp":")" << ts << "\"}\n";
            // The usage is the same for each request: 10 + 1000 + 5000 + 200 = 6210 tokens, so two
            // requests add up to 12420.
            out << R"({"type":"assistant","isSidechain":false,"sessionId":")" << id << R"(","cwd":")" << cwd
                << R"(","version":"2.0.14","message":{"model":")" << r.model << R"(","id":"msg_)" << id << n
                << R"(","type":"message","role":"assistant","content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":10,"cache_creation_input_tokens":1000,"cache_read_input_tokens":5000,"output_tokens":200}},"requestId":"req_)"
                << id << n << R"(","uuid":"a)" << id << n << R"(","timestamp":")" << ts << "\"}\n";
        }
        return file;
    }
};

// An engine over one folder of Claude Code transcripts only, counting its refreshes.
struct FixtureEngine {
    TestSupport::TempDir dir;
    // Shared with the callback below, which lives in the engine and may outlast this fixture.
    std::shared_ptr<int> refreshes = std::make_shared<int>(0);
    std::shared_ptr<RozuVadi::Engine> engine;

    FixtureEngine() {
        fs::create_directories(dir.path() / "claude/projects");
        fs::create_directories(dir.path() / "codex");
        auto sources = RozuVadi::SessionStore::Sources::from(
            RozuVadi::ClaudeCodeReader(std::vector<fs::path>{dir.path() / "claude/projects"}),
            RozuVadi::CodexReader(std::vector<fs::path>{dir.path() / "codex"}),
            RozuVadi::OpenCodeReader(dir.path() / "none.db"));
        // The original lister is kept by copy; the wrapper that replaces it would otherwise call
        // itself.
        auto list = sources.claudeFiles;
        sources.claudeFiles = [list, n = refreshes] {
            ++*n;
            return list();
        };
        engine = std::make_shared<RozuVadi::Engine>(std::move(sources));
    }
    fs::path projects() const { return dir.path() / "claude/projects"; }
};

inline Tollbeam::AppModel::Options inlineOptions(std::shared_ptr<RozuVadi::Engine> engine,
                                                 std::function<Time()> clock = {}) {
    Tollbeam::AppModel::Options o;
    o.engine = std::move(engine);
    o.engineQueue = std::make_shared<Tollbeam::InlineExecutor>();
    o.liveQueue = std::make_shared<Tollbeam::InlineExecutor>();
    o.startTimers = false;
    o.refreshAtStart = false;
    o.now = std::move(clock);
    // Turn states are stubbed as empty and pruning does nothing, so stored state plays no part in
    // a test.
    o.turnStates = [](const std::vector<std::string>&, Time) { return Tollbeam::ModelRules::TurnStates{}; };
    o.pruneTurnStates = [](Time) {};
    return o;
}

// Several passes let events queued by other events run too. It does not wait, so a timer not yet
// due stays pending.
inline void drainMain() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

}  // namespace ModelTest
