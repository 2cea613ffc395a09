// Away mode: which polls sound, the 120 s reminder, and the sound names.
#include <gtest/gtest.h>

#include <filesystem>

#include "Model/AwayMode.hpp"
#include "Platform/SoundPlayer.hpp"
#include "Model/Settings.hpp"

using namespace Tollbeam;
using K = RozuVadi::Bridge::Kind;

namespace {

// Keeps the names it is asked to play, in order, and makes no sound, so a test can compare the
// list or just count it.
class RecordingPlayer final : public SoundPlayer {
public:
    void play(const std::string& name) override { played.push_back(name); }
    std::vector<std::string> played;
};

RozuVadi::Bridge::Request request(const std::string& id, K kind) {
    RozuVadi::Bridge::Request r;
    r.id = id;
    r.kind = kind;
    r.sessionId = "s";
    return r;
}

// Members are set up in declaration order: the settings need the store, and the alert needs the
// settings and the player. The clock given to the alert reads t through this, so moving t moves
// the alert's time; a copied Harness would still read the t of the first one.
struct Harness {
    MemoryDefaultsStore defaults;
    AppSettings settings{defaults};
    RecordingPlayer player;
    std::chrono::steady_clock::time_point t{std::chrono::hours(1)};
    AwayAlert alert{settings, player, [this] { return t; }};

    Harness() { settings.setAwayMode(true); }
    // Sets the time from the start of the test, not from the previous call: at(50) and then
    // at(50.4) moves on by 0.4 s. The cast drops what is finer than a clock tick, so 119.9 stays
    // below 120.
    void at(double seconds) {
        t = std::chrono::steady_clock::time_point{std::chrono::hours(1)} +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    }
    std::size_t sounds() const { return player.played.size(); }
};

}  // namespace

TEST(AwayAlert, OnePollPlaysAtMostOneSoundAndOnlyForTheKindsThatCount) {
    struct Case {
        const char* name;
        bool awayMode;
        bool onFinish;
        std::vector<K> kinds;
        std::size_t sounds;
    } cases[] = {
        {"two new permission requests", true, true, {K::permission, K::permission}, 1},
        {"a question", true, false, {K::question}, 1},
        {"finished, asked for", true, true, {K::finished}, 1},
        {"waiting, asked for", true, true, {K::waiting}, 1},
        {"finished, not asked for", true, false, {K::finished, K::waiting}, 0},
        {"finished silent, permission behind it sounds", true, false, {K::finished, K::permission}, 1},
        {"budget and notice never", true, true, {K::budget, K::notice}, 0},
        {"away mode off", false, true, {K::permission, K::finished}, 0},
    };
    for (const auto& c : cases) {
        Harness h;
        h.settings.setAwayMode(c.awayMode);
        h.settings.setAwayOnFinish(c.onFinish);
        std::vector<RozuVadi::Bridge::Request> list;
        // The ids r0, r1 differ, so two entries of one kind are two new requests, which must still
        // share one sound.
        for (std::size_t i = 0; i < c.kinds.size(); ++i) list.push_back(request("r" + std::to_string(i), c.kinds[i]));
        h.alert.update(list);
        EXPECT_EQ(h.sounds(), c.sounds) << c.name;
        // The same list again is nothing new.
        h.alert.update(list);
        EXPECT_EQ(h.sounds(), c.sounds) << c.name;
    }
}

TEST(AwayAlert, RemindsEvery120SecondsFromTheLastSoundWhileABlockingRequestWaits) {
    Harness h;
    const std::vector<RozuVadi::Bridge::Request> waiting{request("p", K::permission), request("n", K::notice)};
    // Each step: the time of a poll and the sounds played so far.
    const std::vector<std::pair<double, std::size_t>> polls{
        {0, 1}, {0.4, 1}, {119.9, 1}, {120.0, 2}, {120.4, 2}, {239.9, 2}, {240.0, 3},
    };
    // The wait counts from the last sound, not from the last poll: sounds fall at 0, 120 and 240,
    // while 239.9 is 119.9 s after the second.
    for (const auto& [seconds, expected] : polls) {
        h.at(seconds);
        h.alert.update(waiting);
        EXPECT_EQ(h.sounds(), expected) << "at " << seconds;
    }
    // A test sound from the settings postpones the next reminder.
    h.at(300);
    // This is the fourth sound, and it moves the next reminder from 360 to 300 + 120 = 420.
    h.alert.play();
    h.at(419.9);
    h.alert.update(waiting);
    EXPECT_EQ(h.sounds(), 4u);
    h.at(420);
    h.alert.update(waiting);
    EXPECT_EQ(h.sounds(), 5u);
    // Only a notice left: no more reminders.
    h.at(1000);
    // By now 580 s have passed since the last sound, so the silence comes from the kind and not
    // from the clock.
    h.alert.update({request("n", K::notice)});
    EXPECT_EQ(h.sounds(), 5u);

    // Reminders off: one sound on arrival only.
    Harness quiet;
    quiet.settings.setAwayRepeat(false);
    quiet.alert.update(waiting);
    quiet.at(500);
    quiet.alert.update(waiting);
    EXPECT_EQ(quiet.sounds(), 1u);
}

TEST(AwayAlert, RequestsSeenWhileAwayModeWasOffAreNeverAnnounced) {
    Harness h;
    h.settings.setAwayMode(false);
    const std::vector<RozuVadi::Bridge::Request> waiting{request("p", K::permission)};
    h.alert.update(waiting);
    h.at(50);
    h.alert.update(waiting);
    h.settings.setAwayMode(true);
    // The wait runs from the last poll with the mode off, at 50, so the reminder is due at 170.
    // Counted from this poll at 50.4, the one at 170.3 would be 119.9 s later and still silent.
    h.at(50.4);
    h.alert.update(waiting);
    EXPECT_EQ(h.sounds(), 0u);
    h.at(169.9);
    h.alert.update(waiting);
    EXPECT_EQ(h.sounds(), 0u);
    h.at(170.3);
    h.alert.update(waiting);
    EXPECT_EQ(h.sounds(), 1u);

    // A request that leaves the list and comes back is new again.
    h.alert.update({});
    EXPECT_TRUE(h.alert.seen().empty());
    // The clock still stands at 170.3, where the reminder has just sounded, so this second sound
    // must come from the id being new.
    h.alert.update(waiting);
    EXPECT_EQ(h.sounds(), 2u);
}

TEST(AwayAlert, PlaysTheChosenSoundAndGlassForANameWithoutOne) {
    Harness h;
    h.alert.play();
    h.settings.setAwaySound("Frog");
    h.alert.play();
    // A name passed in goes before the chosen one.
    h.alert.play("Basso");
    h.settings.setAwaySound("Nonexistent");
    h.alert.play();
    // Names match by exact case, so this falls back just as an unknown or empty name does.
    h.alert.play("frog");
    h.alert.play("");
    h.alert.update({request("p", K::permission)});
    EXPECT_EQ(h.player.played,
              (std::vector<std::string>{"Glass", "Frog", "Basso", "Glass", "Glass", "Glass", "Glass"}));
}

TEST(AwayAlert, EveryOfferedNameHasAnEventOfTheBaseSoundTheme) {
    const std::vector<std::string> expected{"Glass", "Ping", "Hero",  "Submarine", "Funk",   "Purr",  "Pop",
                                            "Tink",  "Blow", "Bottle", "Frog",      "Morse", "Sosumi", "Basso"};
    EXPECT_EQ(AwayAlert::sounds(), expected);
    const std::filesystem::path theme = "/usr/share/sounds/freedesktop/stereo";
    std::set<std::string_view> events;
    for (const auto& name : AwayAlert::sounds()) {
        const auto event = SoundPlayer::eventFor(name);
        // Ends the test on a missing event, because the next lines read the optional.
        ASSERT_TRUE(event) << name;
        events.insert(*event);
        if (std::filesystem::is_directory(theme)) {
            EXPECT_TRUE(std::filesystem::exists(theme / (std::string(*event) + ".oga"))) << name << " -> " << *event;
        }
    }
    EXPECT_EQ(events.size(), expected.size());  // each name sounds different
    EXPECT_FALSE(SoundPlayer::eventFor("Nonexistent"));
}
