#pragma once
// Keep-awake over fake power and administrator layers, with a clock the test sets.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "Model/KeepAwake.hpp"
#include "Model/Settings.hpp"

namespace KeepAwakeTest {

using namespace Tollbeam;
using namespace std::chrono_literals;
using Hold = PowerBackend::Hold;

struct FakePower final : PowerBackend {
    // What acquire answers: at once, or held back until answer() is called.
    std::set<Hold> refused;
    bool deferred = false;
    std::vector<std::pair<Hold, std::function<void(bool)>>> waiting;
    std::map<Hold, int> acquires, releases;
    std::map<Hold, bool> held;
    std::optional<BatteryState> batteryState;
    // What the system reports when asked; reads wait in `lidReads` when deferred.
    std::optional<LidState> lidNow = LidState{};
    bool deferLidReads = false;
    std::vector<std::function<void(std::optional<LidState>)>> lidReads;
    std::vector<int> lidWaits;  // the limit of each waited-for read
    std::vector<int> suspends;  // the wait limit of each suspend

    void acquire(Hold h, std::function<void(bool)> done) override {
        ++acquires[h];
        if (deferred) {
            waiting.emplace_back(h, std::move(done));
            return;
        }
        const bool ok = !refused.count(h);
        held[h] = ok;
        done(ok);
    }
    void answerAll(bool ok) {
        auto w = std::move(waiting);
        waiting.clear();
        for (auto& [h, done] : w) {
            held[h] = ok;
            done(ok);
        }
    }
    void release(Hold h) override {
        ++releases[h];
        held[h] = false;
    }
    bool isHeld(Hold h) const override { return held.count(h) && held.at(h); }
    std::optional<BatteryState> battery() const override { return batteryState; }
    void readLid(std::function<void(std::optional<LidState>)> done) override {
        if (deferLidReads) lidReads.push_back(std::move(done));
        else done(lidNow);
    }
    std::optional<LidState> readLidWithin(int limitMs) override {
        lidWaits.push_back(limitMs);
        return lidNow;
    }
    void suspend(int limitMs) override { suspends.push_back(limitMs); }
};

struct FakeAdmin final : AdminRunner {
    AdminResult result;
    bool allowed = false;
    bool allowedAfterRun = true;
    // Our rule file: written by a setup that works, gone after a removal.
    bool rule = false;
    bool fileExists(const char*) const override { return rule; }
    // Held back until finish() when set: the prompt is still open.
    bool deferred = false;
    std::vector<std::pair<QString, QStringList>> runs;
    std::function<void(AdminResult)> open;
    void run(const QString& script, const QStringList& args, std::function<void(AdminResult)> done) override {
        runs.emplace_back(script, args);
        if (deferred) {
            open = std::move(done);
            return;
        }
        if (result.kind == AdminResult::Kind::ok) allowed = rule = allowedAfterRun;
        done(result);
    }
    void finish() {
        if (result.kind == AdminResult::Kind::ok) allowed = rule = allowedAfterRun;
        auto done = std::move(open);
        open = {};
        if (done) done(result);
    }
    // Probes wait in `probes` until answered when set.
    bool deferProbes = false;
    std::vector<std::function<void(bool)>> probes;
    void probeLidHold(std::function<void(bool)> done) override {
        if (deferProbes) probes.push_back(std::move(done));
        else done(allowed);
    }
};

const RozuVadi::Time t0 = RozuVadi::Time{} + std::chrono::hours(24 * 365 * 50);

struct Rig {
    MemoryDefaultsStore defaults;
    AppSettings settings{defaults};
    FakePower* power = new FakePower;
    FakeAdmin* admin = new FakeAdmin;
    RozuVadi::Time now = t0;
    std::unique_ptr<KeepAwake> awake;

    explicit Rig(bool helperInstalled = true, bool staleKey = false) {
        admin->allowed = admin->rule = helperInstalled;
        if (staleKey) defaults.set(DefaultsKeys::lidHeldSince, t0 - 1h);
    }
    ~Rig() {
        if (awake) return;  // it owns the fakes
        delete power;
        delete admin;
    }
    KeepAwake& make() {
        awake = std::make_unique<KeepAwake>(std::unique_ptr<PowerBackend>(power), std::unique_ptr<AdminRunner>(admin),
                                            settings, defaults, [this] { return now; });
        return *awake;
    }
};

}  // namespace KeepAwakeTest
