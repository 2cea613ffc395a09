/*
 * Checks when KeepAwake takes, keeps, retries and drops its idle and lid holds, what it reports
 * meanwhile, and how its polkit rule is installed, probed and removed. Most tests set the rig's
 * settings and fakes, build the object with rig.make(), set working, lastWorking and the rig's
 * clock by hand, and call reevaluate(); nothing depends on real time there. The results are read
 * from the status and from the calls the fakes recorded. The battery reader, the command runner
 * and the pkexec runner are tested directly, against temporary folders and small shell scripts,
 * and the asynchronous ones need the event loop to run until they answer.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <signal.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include "KeepAwakeFakes.hpp"
#include "TestSupport.hpp"

using namespace Tollbeam;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Hold = PowerBackend::Hold;
using namespace KeepAwakeTest;

// Each row is one state evaluated once on a new rig. The lid hold needs both settings, current
// activity or the grace after it, and a battery that is not both discharging and below 20%; the
// idle hold does not depend on the battery.
TEST(KeepAwake, StatusAndHoldsFollowActivitySettingsAndBattery) {
    struct Case {
        const char* name;
        bool keepAwake, lidClosedSetting;
        int working;
        // Added to t0 to give the time of the evaluation, while lastWorking stays at t0.
        std::chrono::seconds sinceLastWorking;
        // The percentage, then whether it is discharging. Empty means no battery, which does not
        // pause the lid hold.
        std::optional<BatteryState> battery;
        bool active;
        const char* text;
        bool assertion, lidHeld;
    };
    // The rows sit on both sides of each limit: 119 s is still the grace and 120 s is idle; 19%
    // discharging pauses the lid hold, while 20%, or 19% on mains, does not. The last row shows
    // that a low battery is not mentioned when the lid setting is off, as nothing is paused then.
    const Case cases[] = {
        {"off", false, true, 2, 0s, {}, false, "Off", false, false},
        {"two working", true, false, 2, 0s, {}, true, "Awake with the lid open · 2 agents working", true, false},
        {"one working, lid held", true, true, 1, 0s, {}, true, "Awake, even with the lid closed · 1 agent working", true, true},
        {"finishing up at 119 s", true, false, 0, 119s, {}, true, "Awake with the lid open · finishing up", true, false},
        {"idle at 120 s", true, true, 0, 120s, {}, false, "Idle: no agent is working", false, false},
        {"battery 19 %", true, true, 1, 0s, BatteryState{19, true}, true,
         "Awake with the lid open · lid-closed paused, battery below 20%", true, false},
        {"battery 20 %", true, true, 1, 0s, BatteryState{20, true}, true,
         "Awake, even with the lid closed · 1 agent working", true, true},
        {"19 % on mains", true, true, 1, 0s, BatteryState{19, false}, true,
         "Awake, even with the lid closed · 1 agent working", true, true},
        {"19 % without the lid setting", true, false, 1, 0s, BatteryState{5, true}, true,
         "Awake with the lid open · 1 agent working", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.settings.setKeepAwake(c.keepAwake);
        rig.settings.setKeepAwakeLidClosed(c.lidClosedSetting);
        rig.power->batteryState = c.battery;
        auto& awake = rig.make();
        awake.lastWorking = t0;
        awake.working = c.working;
        rig.now = t0 + c.sinceLastWorking;
        awake.reevaluate();
        EXPECT_EQ(awake.status().active, c.active);
        EXPECT_EQ(awake.status().text, QString::fromUtf8(c.text));
        EXPECT_EQ(awake.assertionHeld(), c.assertion);
        EXPECT_EQ(awake.lidHeld(), c.lidHeld);
        EXPECT_EQ(rig.power->isHeld(Hold::LidSwitch), c.lidHeld);
        // The stored key must exist exactly while the lid hold does, because a later start takes a
        // leftover key as a sign of a hold that was not released.
        EXPECT_EQ(rig.defaults.contains(DefaultsKeys::lidHeldSince), c.lidHeld);
        // Switched off, no hold may even be asked for; taking one and giving it back would pass
        // the checks above.
        if (!c.keepAwake) {
            EXPECT_EQ(rig.power->acquires[Hold::Idle] + rig.power->acquires[Hold::LidSwitch], 0);
        }
    }
}

// Follows one object through working, grace and idle, where the table above looks at single
// moments. It shows that a hold is kept across evaluations and not taken anew.
TEST(KeepAwake, GraceEndsAndReleasesBothHoldsNotifyingOnlyOnChange) {
    Rig rig;
    rig.settings.setKeepAwake(true);
    rig.settings.setKeepAwakeLidClosed(true);
    auto& awake = rig.make();
    QSignalSpy spy(&awake, &KeepAwake::statusChanged);
    awake.working = 1;
    awake.lastWorking = t0;
    awake.reevaluate();
    // Nothing has changed since the call before, so this one must not send statusChanged again.
    awake.reevaluate();
    EXPECT_EQ(spy.count(), 1);
    awake.working = 0;
    rig.now = t0 + 119s;
    awake.reevaluate();
    EXPECT_EQ(awake.status().text, QString::fromUtf8("Awake, even with the lid closed · finishing up"));
    rig.now = t0 + 120s;
    awake.reevaluate();
    EXPECT_FALSE(awake.assertionHeld());
    EXPECT_FALSE(awake.lidHeld());
    EXPECT_FALSE(rig.power->isHeld(Hold::Idle));
    EXPECT_FALSE(rig.defaults.contains(DefaultsKeys::lidHeldSince));
    EXPECT_EQ(rig.power->acquires[Hold::Idle], 1);
    // One signal for each new text: one agent working, finishing up, idle.
    EXPECT_EQ(spy.count(), 3);
}

// A key already stored at construction means an earlier run ended while it held the lid. The
// constructor releases that hold and removes the key even though keep-awake is off, and the later
// evaluation does not release a second time.
TEST(KeepAwake, StaleHeldSinceKeyIsReleasedOnceAndRemovedEvenWhenOff) {
    Rig rig(true, /*staleKey=*/true);
    auto& awake = rig.make();
    EXPECT_EQ(rig.power->releases[Hold::LidSwitch], 1);
    EXPECT_FALSE(rig.defaults.contains(DefaultsKeys::lidHeldSince));
    awake.reevaluate();
    EXPECT_EQ(awake.status().text, "Off");
    EXPECT_EQ(rig.power->releases[Hold::LidSwitch], 1);
}

// Runs each lid state through both ways a hold ends. At the grace's end the lid is asked about
// asynchronously and the sleep is decided in the callback; at quit no event loop will deliver an
// answer later, so releaseAll() waits for it. An unanswered question counts as no reason to sleep.
TEST(KeepAwake, ReleasingTheLidHoldSleepsOnlyWhenTheLidIsClosedNowAndNotDocked) {
    struct Case {
        const char* name;
        std::optional<LidState> lid;
        bool sleeps;
    };
    const Case cases[] = {
        {"closed, not docked", LidState{true, false}, true},
        {"closed, docked", LidState{true, true}, false},
        {"open", LidState{false, false}, false},
        {"no answer", std::nullopt, false},
    };
    for (const auto& c : cases) {
        for (bool atQuit : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (atQuit ? ", at quit" : ", at the grace's end"));
            Rig rig;
            rig.settings.setKeepAwake(true);
            rig.settings.setKeepAwakeLidClosed(true);
            // The fake now stores each lid question's callback in lidReads, so the test decides
            // when the answer comes and can look at the state before it.
            rig.power->deferLidReads = true;
            auto& awake = rig.make();
            awake.working = 1;
            awake.lastWorking = t0;
            awake.reevaluate();
            ASSERT_TRUE(awake.lidHeld());
            // While held the lid is never asked about: its state at release is what counts.
            EXPECT_TRUE(rig.power->lidReads.empty());
            // Set only after the hold was taken, so a lid state remembered from earlier would give
            // the wrong result.
            rig.power->lidNow = c.lid;
            if (atQuit) {
                awake.releaseAll();
                // The one wait, bounded; the inhibitor is closed whatever the answer.
                EXPECT_EQ(rig.power->lidWaits, std::vector<int>{KeepAwake::quitWaitMs});
                EXPECT_EQ(KeepAwake::quitWaitMs, 1000);
                EXPECT_TRUE(rig.power->lidReads.empty());
            } else {
                awake.working = 0;
                rig.now = t0 + 120s;
                awake.reevaluate();
                EXPECT_TRUE(rig.power->lidWaits.empty());  // the main thread never waits here
                ASSERT_EQ(rig.power->lidReads.size(), 1u);
                EXPECT_TRUE(rig.power->suspends.empty());  // decided in the answer
                rig.power->lidReads[0](c.lid);
            }
            EXPECT_FALSE(rig.power->isHeld(Hold::Idle));
            EXPECT_FALSE(rig.power->isHeld(Hold::LidSwitch));
            EXPECT_FALSE(rig.defaults.contains(DefaultsKeys::lidHeldSince));
            // With a closed, undocked lid exactly one request goes out, so ending two holds
            // together must not suspend twice.
            ASSERT_EQ(rig.power->suspends.size(), c.sleeps ? 1u : 0u);
            if (c.sleeps) {
                // At quit the request is waited for within the same second; otherwise never.
                const int wait = rig.power->suspends[0];
                EXPECT_TRUE(atQuit ? wait > 0 && wait <= 1000 : wait == 0) << wait;
            }
        }
    }
    // Taken again before the answer came: no sleep under a hold.
    Rig rig;
    // Turning the lid setting off releases the hold and sends the question; turning it on takes
    // the hold again while that question is still open. The answer, closed and not docked, would
    // suspend on its own, so the callback has to look at the current hold before it acts.
    rig.settings.setKeepAwake(true);
    rig.settings.setKeepAwakeLidClosed(true);
    rig.power->deferLidReads = true;
    auto& awake = rig.make();
    awake.working = 1;
    awake.lastWorking = t0;
    awake.reevaluate();
    rig.settings.setKeepAwakeLidClosed(false);
    awake.reevaluate();
    rig.settings.setKeepAwakeLidClosed(true);
    awake.reevaluate();
    ASSERT_TRUE(awake.lidHeld());
    ASSERT_EQ(rig.power->lidReads.size(), 1u);
    rig.power->lidReads[0](LidState{true, false});
    EXPECT_TRUE(rig.power->suspends.empty());
}

// Only the lid hold is refused, so this also shows that the two holds are asked for and retried
// independently of each other.
TEST(KeepAwake, AFailedLidHoldIsTriedAgainAtMostOnceAMinute) {
    Rig rig;
    rig.settings.setKeepAwake(true);
    rig.settings.setKeepAwakeLidClosed(true);
    rig.power->refused = {Hold::LidSwitch};
    auto& awake = rig.make();
    awake.working = 1;
    // Traced: the request at 0 s is refused, 1, 30 and 59 s are too early, 60 s asks again, 61 and
    // 119 s are less than a minute after that, and 120 s asks a third time. lastWorking moves
    // along so that activity does not run out meanwhile.
    for (auto at : {0s, 1s, 30s, 59s, 60s, 61s, 119s, 120s}) {
        rig.now = t0 + at;
        awake.lastWorking = rig.now;
        awake.reevaluate();
    }
    // 0 s, 60 s and 120 s; the idle hold, granted, was asked for once.
    EXPECT_EQ(rig.power->acquires[Hold::LidSwitch], 3);
    EXPECT_EQ(rig.power->acquires[Hold::Idle], 1);
    // A refused lid hold is not reported as a failure: the text just names the mode that really
    // applies.
    EXPECT_EQ(awake.status().text, QString::fromUtf8("Awake with the lid open · 1 agent working"));
    rig.power->refused.clear();
    // 60 s after the refusal at 120 s, so the next request is due and is now granted.
    rig.now = t0 + 180s;
    awake.lastWorking = rig.now;
    awake.reevaluate();
    EXPECT_TRUE(awake.lidHeld());
    EXPECT_EQ(awake.status().text, QString::fromUtf8("Awake, even with the lid closed · 1 agent working"));
}

// Unlike a refused lid hold, a refused idle hold sets the failed flag and replaces the normal
// text, because without it the computer may sleep. It is also retried sooner, after 10 s instead
// of 60.
TEST(KeepAwake, AnIdleHoldNoServiceGrantsIsReportedAndAskedForAtMostEvery10Seconds) {
    const KeepAwake::Status failed{false, QString::fromUtf8("Can’t keep awake: no power service answered"), true};
    const KeepAwake::Status awakeOne{true, QString::fromUtf8("Awake with the lid open · 1 agent working")};
    Rig rig;
    rig.settings.setKeepAwake(true);
    // The lid hold is granted: it does not keep an idle computer from sleeping.
    rig.settings.setKeepAwakeLidClosed(true);
    rig.power->refused = {Hold::Idle};
    auto& awake = rig.make();
    QSignalSpy spy(&awake, &KeepAwake::statusChanged);
    awake.working = 1;
    // Re-evaluated five times a second; a request goes out only 10 s after the last refusal.
    const std::pair<std::chrono::milliseconds, int> passes[] = {
        {0ms, 1}, {200ms, 1}, {1s, 1}, {9999ms, 1}, {10s, 2}, {10200ms, 2}, {19s, 2}, {20s, 3}, {25s, 3}};
    // The second number is the running total of requests, not the requests of that pass. Refusals
    // at 0, 10 and 20 s give 1, 2 and 3; 9999 ms is one millisecond too early, and 25 s is only 5
    // s after the third.
    for (auto [at, asked] : passes) {
        SCOPED_TRACE(at.count());
        rig.now = t0 + at;
        awake.lastWorking = rig.now;
        awake.reevaluate();
        EXPECT_EQ(rig.power->acquires[Hold::Idle], asked);
        EXPECT_EQ(awake.status(), failed);
        EXPECT_FALSE(awake.assertionHeld());
    }
    EXPECT_TRUE(awake.lidHeld());
    // Nine passes with the same failed status make one signal; a retry that is refused again
    // changes nothing for a listener.
    EXPECT_EQ(spy.count(), 1);

    // The hold no longer wanted: the Part's own texts. Wanted again, the last answer still stands.
    rig.settings.setKeepAwake(false);
    awake.reevaluate();
    EXPECT_EQ(awake.status().text, "Off");
    EXPECT_FALSE(awake.status().failed);
    // The clock still stands at 25 s, 5 s after the last refusal, so no new request is due and the
    // failure is shown from memory.
    rig.settings.setKeepAwake(true);
    awake.reevaluate();
    EXPECT_EQ(awake.status(), failed);

    // A service that answers later: still reported as failing while the request is out,
    // then back to the Part's texts with nothing more asked.
    rig.power->refused.clear();
    // Requests are now left open until answerAll(), which lets the test look at the status between
    // the question and the answer.
    rig.power->deferred = true;
    rig.now = t0 + 30s;
    awake.lastWorking = rig.now;
    awake.reevaluate();
    // A second pass while the request is open must not send another one, which the count of 4
    // below confirms.
    awake.reevaluate();
    EXPECT_EQ(rig.power->acquires[Hold::Idle], 4);  // once, 10 s after the last refusal
    EXPECT_EQ(awake.status(), failed);
    rig.power->answerAll(true);
    EXPECT_TRUE(awake.assertionHeld());
    EXPECT_EQ(awake.status(), (KeepAwake::Status{true, QString::fromUtf8("Awake, even with the lid closed · 1 agent working")}));
    rig.settings.setKeepAwakeLidClosed(false);
    awake.reevaluate();
    EXPECT_EQ(awake.status(), awakeOne);
    // One second later, with the hold granted, nothing is asked; the 10 s rule applies to refusals
    // only.
    rig.now += 1s;
    awake.reevaluate();
    EXPECT_EQ(rig.power->acquires[Hold::Idle], 4);
}

// A request cannot be taken back once it is out, so the callback must check whether the hold is
// still wanted. If it kept a late grant, the computer would stay awake with the setting off.
TEST(KeepAwake, AnswersArrivingAfterTheHoldIsNoLongerWantedAreDropped) {
    Rig rig;
    rig.settings.setKeepAwake(true);
    rig.settings.setKeepAwakeLidClosed(true);
    rig.power->deferred = true;
    auto& awake = rig.make();
    awake.working = 1;
    awake.lastWorking = t0;
    awake.reevaluate();
    awake.reevaluate();  // still waiting: not asked twice
    EXPECT_EQ(rig.power->acquires[Hold::Idle], 1);
    EXPECT_EQ(rig.power->acquires[Hold::LidSwitch], 1);
    // The lid counts as held only after a positive answer, not from the moment of asking.
    EXPECT_FALSE(awake.lidHeld());
    rig.settings.setKeepAwake(false);
    awake.reevaluate();
    rig.power->answerAll(true);
    EXPECT_FALSE(awake.assertionHeld());
    EXPECT_FALSE(awake.lidHeld());
    EXPECT_FALSE(rig.defaults.contains(DefaultsKeys::lidHeldSince));
    EXPECT_EQ(awake.status().text, "Off");
}

// Goes through the steps of a setup: check the user name, run the script with administrator
// rights, then probe whether the system now allows the hold. Each step can end it with its own
// message, and the helper counts as installed only when there is no error.
TEST(KeepAwake, InstallReportsEachOutcome) {
    using K = KeepAwake::SetupError::Kind;
    struct Case {
        const char* name;
        // The name goes between double quotes in the rule's JavaScript, so a quote in it would end
        // the string early. Letters, digits, dot, underscore and hyphen pass in the first row; a
        // space, a quote or an empty name is refused.
        QString user;
        AdminResult result;
        // What the probe says after the run. A script that succeeds while this is false is the row
        // in which the rule is not accepted.
        bool allowedAfter;
        std::optional<QString> error;
        // 0 for the refused names: they must be turned down before the user is asked for a
        // password.
        int runs;
    };
    const Case cases[] = {
        {"ok", "al.ice_b-2", {AdminResult::Kind::ok, {}}, true, std::nullopt, 1},
        {"cancelled", "alice", {AdminResult::Kind::cancelled, {}}, true,
         QStringLiteral("Setup cancelled. Lid-closed mode stays off."), 1},
        {"failed", "alice", {AdminResult::Kind::failed, "mv: cannot move"}, true, QStringLiteral("Setup failed: mv: cannot move"), 1},
        {"failed silently", "alice", {AdminResult::Kind::failed, {}}, true, QStringLiteral("Setup failed: unknown error"), 1},
        {"rule not accepted", "alice", {AdminResult::Kind::ok, {}}, false,
         QString::fromUtf8("Setup failed: The system didn’t accept the permission rule."), 1},
        {"space", "al ice", {}, true, QString::fromUtf8("Your system user name has characters this setup can’t handle safely."), 0},
        {"quote", "al\"ice", {}, true, QString::fromUtf8("Your system user name has characters this setup can’t handle safely."), 0},
        {"empty", "", {}, true, QString::fromUtf8("Your system user name has characters this setup can’t handle safely."), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(false);
        rig.admin->result = c.result;
        rig.admin->allowedAfterRun = c.allowedAfter;
        auto& awake = rig.make();
        awake.userName = [&] { return c.user; };
        QSignalSpy installed(&awake, &KeepAwake::lidHelperInstalledChanged);
        // The outer optional is empty until the callback runs, the inner one when setup succeeded.
        // A single optional could not tell success from a callback that never came.
        std::optional<std::optional<KeepAwake::SetupError>> got;
        awake.installLidHelper([&](std::optional<KeepAwake::SetupError> e) { got = e; });
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(rig.admin->runs.size(), size_t(c.runs));
        if (c.error) {
            ASSERT_TRUE(got->has_value());
            EXPECT_EQ((*got)->description(), *c.error);
        } else {
            EXPECT_FALSE(got->has_value());
        }
        EXPECT_EQ(awake.lidHelperInstalled(), !c.error.has_value());
        if (c.runs) {
            // The script is fixed; the name reaches it only inside the rule argument.
            EXPECT_EQ(rig.admin->runs[0].first, KeepAwake::installScript());
            EXPECT_EQ(rig.admin->runs[0].second, QStringList{KeepAwake::ruleFor(c.user)});
            EXPECT_FALSE(KeepAwake::installScript().contains(c.user));
        }
    }
    (void)K::failed;
}

// The holds are dropped whatever the outcome, but the setting and the installed state change only
// when the script succeeded. After a cancelled or failed run the rule is still there, so the lid
// hold must stay available.
TEST(KeepAwake, UninstallReleasesHoldsAndTurnsTheSettingOffOnlyWhenTheRuleIsGone) {
    for (auto kind : {AdminResult::Kind::ok, AdminResult::Kind::cancelled, AdminResult::Kind::failed}) {
        SCOPED_TRACE(int(kind));
        Rig rig(true);
        rig.settings.setKeepAwake(true);
        rig.settings.setKeepAwakeLidClosed(true);
        rig.admin->result = {kind, {}};
        rig.admin->allowedAfterRun = false;
        auto& awake = rig.make();
        awake.working = 1;
        awake.lastWorking = t0;
        awake.reevaluate();
        ASSERT_TRUE(awake.lidHeld());
        bool done = false;
        awake.uninstallLidHelper([&] { done = true; });
        EXPECT_TRUE(done);
        EXPECT_FALSE(rig.power->isHeld(Hold::LidSwitch));
        EXPECT_FALSE(rig.power->isHeld(Hold::Idle));
        EXPECT_EQ(rig.admin->runs.at(0).first, KeepAwake::uninstallScript());
        const bool removed = kind == AdminResult::Kind::ok;
        EXPECT_EQ(awake.lidHelperInstalled(), !removed);
        EXPECT_EQ(rig.settings.keepAwakeLidClosed(), !removed);
        // The next pass takes back what is still wanted.
        awake.reevaluate();
        EXPECT_TRUE(awake.assertionHeld());
        EXPECT_EQ(awake.lidHeld(), !removed);
    }
}

// Builds small copies of the kernel's power_supply folder, with one directory per supply and one
// file per value. A fresh root for each row keeps the supplies of one case out of the next.
TEST(KeepAwakeBattery, ReadsTheFirstSystemBatteryAndIgnoresGarbage) {
    struct Supply {
        std::string name;
        std::map<std::string, std::string> files;
    };
    struct Case {
        const char* name;
        std::vector<Supply> supplies;
        std::optional<BatteryState> expected;
    };
    // 19999 of 100000 is 19.999% and must give 19: rounded up to 20 it would no longer count as
    // below the limit. 2000 of 4000 gives 50, and capacity is used where there is no usable pair.
    // A full value of 0 must not be divided by, and with nothing valid left the result is empty.
    const Case cases[] = {
        {"energy", {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "19999"}, {"energy_full", "100000"}}}}, BatteryState{19, true}},
        {"charge, charging", {{"BAT1", {{"type", "Battery"}, {"status", "Charging"}, {"charge_now", "2000"}, {"charge_full", "4000"}}}}, BatteryState{50, false}},
        {"capacity only", {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "20"}}}}, BatteryState{20, true}},
        {"garbage falls through", {{"BAT0", {{"type", "Battery"}, {"energy_now", "abc"}, {"energy_full", "0"}, {"capacity", "-5"}}}}, std::nullopt},
        {"full of zero", {{"BAT0", {{"type", "Battery"}, {"charge_now", "10"}, {"charge_full", "0"}}}}, std::nullopt},
        {"absent battery", {{"BAT0", {{"type", "Battery"}, {"present", "0"}, {"capacity", "50"}}}}, std::nullopt},
        {"mains only", {{"AC", {{"type", "Mains"}}}}, std::nullopt},
        // Only the computer's own battery counts, never a mouse's or keyboard's.
        {"a device battery alone on a desktop",
         {{"AC", {{"type", "Mains"}, {"online", "1"}}},
          {"hid-dc:2c:26:0a:1b:2c-battery", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}, {"capacity", "15"}}}},
         std::nullopt},
        {"a device sorting before BAT0",
         {{"0003:046D:4082.0005-battery", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}, {"capacity", "15"}}},
          {"BAT0", {{"type", "Battery"}, {"scope", "System"}, {"status", "Discharging"}, {"capacity", "80"}}}},
         BatteryState{80, true}},
        {"a device sorting after BAT0",
         {{"BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"capacity", "70"}}},
          {"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}, {"capacity", "10"}}}},
         BatteryState{70, false}},
        {"a system battery without a scope file", {{"BAT1", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "30"}}}},
         BatteryState{30, true}},
        {"an unknown scope", {{"BAT0", {{"type", "Battery"}, {"scope", "Unknown"}, {"capacity", "30"}}}}, std::nullopt},
        {"no folder", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = fs::path(::testing::TempDir()) / "power_supply" / c.name;
        // Clears what an earlier run left behind. The row without supplies creates no directory at
        // all, so it tests a missing folder.
        fs::remove_all(root);
        for (const auto& s : c.supplies) {
            fs::create_directories(root / s.name);
            // The added newline matches the kernel's own files, so the reader has to cope with it
            // in both words and numbers.
            for (const auto& [file, text] : s.files) std::ofstream(root / s.name / file) << text << "\n";
        }
        EXPECT_EQ(readBattery(root), c.expected);
    }
}

TEST(KeepAwakeCommand, RunReturnsTheStatusOrMinusOne) {
    // A non-zero status is passed on as it is. Exit statuses run from 0 to 255, so -1 cannot be
    // confused with one.
    EXPECT_EQ(runCommand("/bin/sh", {"-c", "exit 3"}), 3);
    EXPECT_EQ(runCommand("/nonexistent/program", {}), -1);
    // A command past its limit is ended and counts as failed (limit shortened here).
    EXPECT_EQ(runCommand("/bin/sleep", {"5"}, 200), -1);
}

// Small scripts take the place of pkexec and pkcheck and end with a chosen status and error
// output, so the real runner starts real processes without a password prompt.
TEST(KeepAwakeAdmin, PkexecOutcomesAndTheRuleProbe) {
    TestSupport::TempDir dir;
    // Writes an executable script into the temporary directory and returns its full path. Scripts
    // find that directory again through $0 and leave files there for the test to read.
    auto tool = [&](const std::string& name, const std::string& body) {
        const fs::path path = dir / name;
        TestSupport::writeFile(path, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return QString::fromStdString(path.string());
    };
    struct Case {
        const char* name;
        std::string body;
        AdminResult::Kind kind;
        QString message;
    };
    // pkexec itself ends with 126 when the dialog is dismissed and 127 when authorisation fails.
    // Since a missing agent gives 127 too, only the error text tells it apart. A script's error
    // output becomes the message, and the exit status is named when there is none.
    const Case cases[] = {
        {"ok", "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"; exit 0", AdminResult::Kind::ok, {}},
        {"dialog dismissed", "exit 126", AdminResult::Kind::cancelled, {}},
        {"not authorised", "echo 'Error executing command as another user: Not authorized' >&2; exit 127",
         AdminResult::Kind::failed, "Error executing command as another user: Not authorized"},
        {"script fails", "echo 'mv: cannot move' >&2; exit 1", AdminResult::Kind::failed, "mv: cannot move"},
        {"fails silently", "exit 3", AdminResult::Kind::failed, "the script ended with status 3"},
        // pkexec's own words when no desktop agent can show a prompt.
        {"no agent", "echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127",
         AdminResult::Kind::failed, "no password prompt is available (no polkit authentication agent is running)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PkexecAdminRunner runner(tool(std::string("pkexec-") + c.name, c.body), "/nonexistent/pkcheck");
        std::optional<AdminResult> got;
        runner.run(KeepAwake::installScript(), {"rule text"}, [&](AdminResult r) { got = r; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return got.has_value(); }, 5000));
        EXPECT_EQ(got->kind, c.kind);
        EXPECT_EQ(got->message, c.message);
    }
    // Never a prompt on the terminal; the fixed script runs under /bin/sh and the
    // rule is only its first argument.
    EXPECT_EQ(QString::fromStdString(TestSupport::readFile(dir / "args")),
              QStringList({"--disable-internal-agent", "/bin/sh", "-c", KeepAwake::installScript(), "sh", "rule text"})
                      .join('\n') +
                  "\n");

    // A prompt nobody answers ends at the limit (two minutes; shortened here) and takes pkexec with it.
    EXPECT_EQ(PkexecAdminRunner::promptLimitMs, 120000);
    {
        // The limit is cut to 300 ms, though the message is fixed and still speaks of 2 minutes.
        // The script stores its own process id and then uses exec, so sleep runs under that same
        // id and the test knows which process must disappear.
        PkexecAdminRunner unanswered(tool("pkexec-waits", "echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 30"),
                                     "/nonexistent/pkcheck", 300);
        std::optional<AdminResult> got;
        unanswered.run(KeepAwake::installScript(), {"rule text"}, [&](AdminResult r) { got = r; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return got.has_value(); }, 5000));
        EXPECT_EQ(got->kind, AdminResult::Kind::failed);
        EXPECT_EQ(got->message, "the password prompt had no answer within 2 minutes.");
        const pid_t pid = std::stoi(TestSupport::readFile(dir / "pid"));
        // Signal 0 sends nothing and only tests whether the process exists. It still succeeds for
        // an ended child that nobody has collected, so this checks both that the process was ended
        // and that it was reaped.
        EXPECT_TRUE(QTest::qWaitFor([&] { return ::kill(pid, 0) != 0; }, 5000));
    }

    PkexecAdminRunner absent("/nonexistent/pkexec", "/nonexistent/pkcheck");
    std::optional<AdminResult> got;
    absent.run(KeepAwake::uninstallScript(), {}, [&](AdminResult r) { got = r; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.has_value(); }, 5000));
    EXPECT_EQ(got->kind, AdminResult::Kind::failed);
    EXPECT_EQ(got->message, "pkexec could not be started.");

    // Exit status 0 from pkcheck means allowed, anything else not. The first script also records
    // its arguments, which are compared after the loop; they must name this very process as the
    // one asking.
    for (auto [body, expected] : {std::pair{"printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/pkcheck-args\"; exit 0", true},
                                  std::pair{"exit 1", false}}) {
        PkexecAdminRunner probe("/nonexistent/pkexec", tool(std::string("pkcheck-") + (expected ? "yes" : "no"), body));
        std::optional<bool> allowed;
        probe.probeLidHold([&](bool ok) { allowed = ok; });
        EXPECT_FALSE(allowed.has_value());  // asked without waiting
        ASSERT_TRUE(QTest::qWaitFor([&] { return allowed.has_value(); }, 5000));
        EXPECT_EQ(*allowed, expected);
    }
    // The action logind checks for a handle-lid-switch inhibitor.
    EXPECT_EQ(QString::fromStdString(TestSupport::readFile(dir / "pkcheck-args")),
              QStringLiteral("--action-id\norg.freedesktop.login1.inhibit-handle-lid-switch\n--process\n%1\n")
                  .arg(QCoreApplication::applicationPid()));
    // A pkcheck that cannot be started must still answer, with no, or the caller would wait for
    // ever.
    std::optional<bool> allowed;
    absent.probeLidHold([&](bool ok) { allowed = ok; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return allowed.has_value(); }, 5000));
    EXPECT_FALSE(*allowed);
}

// Probes can answer in a different order from the one they were sent in. The first block shows the
// plain case: not installed until the answer comes, then one signal for the change.
TEST(KeepAwake, TheRuleIsProbedWithoutWaitingAndOnlyTheNewestAnswerCounts) {
    {
        Rig rig(true);
        rig.admin->deferProbes = true;
        auto& awake = rig.make();
        EXPECT_FALSE(awake.lidHelperInstalled());  // not known yet
        ASSERT_EQ(rig.admin->probes.size(), 1u);
        QSignalSpy spy(&awake, &KeepAwake::lidHelperInstalledChanged);
        rig.admin->probes[0](true);
        EXPECT_TRUE(awake.lidHelperInstalled());
        EXPECT_EQ(spy.count(), 1);
    }
    // The start-up probe answers late, after an uninstall's probe: the older answer is dropped.
    Rig rig(true);
    rig.settings.setKeepAwakeLidClosed(true);
    rig.admin->deferProbes = true;
    auto& awake = rig.make();
    bool done = false;
    awake.uninstallLidHelper([&] { done = true; });
    // Index 0 is the probe sent at construction, still unanswered, and index 1 the one sent after
    // the uninstall script ran.
    ASSERT_EQ(rig.admin->probes.size(), 2u);
    rig.admin->probes[1](false);
    EXPECT_TRUE(done);
    EXPECT_FALSE(rig.settings.keepAwakeLidClosed());
    // Taken at face value, this late yes would show the helper as installed although its rule has
    // just been removed.
    rig.admin->probes[0](true);
    EXPECT_FALSE(awake.lidHelperInstalled());
}

// The rule, lidActionId and logind must agree on one action name. With a different one the script
// would run without an error and the rule would still have no effect.
TEST(KeepAwake, TheRuleGrantsTheActionLogindChecksForTheLidHold) {
    const QString id = QStringLiteral("org.freedesktop.login1.inhibit-handle-lid-switch");
    EXPECT_EQ(QString::fromLatin1(lidActionId), id);
    EXPECT_EQ(KeepAwake::ruleFor("alice"), QStringLiteral("polkit.addRule(function(action, subject) {\n"
                                                          "    if (action.id == \"%1\" &&\n"
                                                          "        subject.user == \"alice\") {\n"
                                                          "        return polkit.Result.YES;\n"
                                                          "    }\n"
                                                          "});\n")
                                               .arg(id));
    // The system's own list of logind's actions declares it.
    const fs::path policy = "/usr/share/polkit-1/actions/org.freedesktop.login1.policy";
    if (!fs::exists(policy)) GTEST_SKIP() << "no login1 policy file here";
    EXPECT_NE(TestSupport::readFile(policy).find("<action id=\"" + id.toStdString() + "\">"), std::string::npos);
}

TEST(KeepAwake, WhereTheSystemAllowsTheLidHoldNoRuleAndNoPasswordAreNeeded) {
    Rig rig(/*helperInstalled=*/true);  // the probe says allowed
    rig.settings.setKeepAwake(true);
    auto& awake = rig.make();
    EXPECT_TRUE(awake.lidHelperInstalled());
    awake.working = 1;
    awake.lastWorking = t0;
    // Switched on after construction: the probe's earlier yes is enough for the next pass to take
    // the hold.
    rig.settings.setKeepAwakeLidClosed(true);
    awake.reevaluate();
    EXPECT_TRUE(awake.lidHeld());
    EXPECT_TRUE(rig.admin->runs.empty());
}

TEST(KeepAwake, WithoutAnAgentTheSetupSaysNoPromptIsAvailable) {
    TestSupport::TempDir dir;
    const fs::path pkexec = dir / "pkexec";
    TestSupport::writeFile(pkexec,
                           "#!/bin/sh\necho 'Error executing command as another user: No authentication agent found.' >&2\n"
                           "exit 127\n");
    fs::permissions(pkexec, fs::perms::owner_all);
    MemoryDefaultsStore defaults;
    AppSettings settings(defaults);
    // Built without the rig because the real pkexec runner is needed here. /bin/false as pkcheck
    // ends with a non-zero status, so a probe answers that the hold is not allowed.
    KeepAwake awake(std::make_unique<FakePower>(),
                    std::make_unique<PkexecAdminRunner>(QString::fromStdString(pkexec.string()), "/bin/false"), settings,
                    defaults, [] { return t0; });
    awake.userName = [] { return QStringLiteral("alice"); };
    std::optional<std::optional<KeepAwake::SetupError>> got;
    awake.installLidHelper([&](std::optional<KeepAwake::SetupError> e) { got = e; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.has_value(); }, 5000));
    ASSERT_TRUE(got->has_value());
    // The runner supplies the part after the colon and KeepAwake puts its own prefix before it, so
    // the user sees the actual cause.
    EXPECT_EQ((*got)->description(), QStringLiteral("Setup failed: no password prompt is available (no polkit "
                                                    "authentication agent is running)."));
    EXPECT_FALSE(awake.lidHelperInstalled());
}
