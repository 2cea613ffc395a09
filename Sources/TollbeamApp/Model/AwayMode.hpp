#pragma once
// Away mode: sounds for a user who stepped away from the screen. A new
// permission request or question always sounds, a finished or waiting agent
// when the user asks for it, and a reminder every 120 s while a blocking
// request still waits. The island hands in its whole list of requests on every
// bridge poll; the settings rows play previews.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "RozuVadi/Bridge.hpp"

namespace Tollbeam {

class AppSettings;
class SoundPlayer;

class AwayAlert final {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Seconds from the last sound to a reminder.
    static constexpr double reminderSeconds = 120;

    static AwayAlert& shared();
    // Tests pass their own settings, player and clock.
    AwayAlert(AppSettings& settings, SoundPlayer& player, Clock clock = std::chrono::steady_clock::now);

    // The 14 sound names offered to the user, in order.
    static const std::vector<std::string>& sounds();

    // The island's current requests, in its order. Plays at most one sound.
    void update(const std::vector<RozuVadi::Bridge::Request>& requests);
    // Plays `name`, or the chosen away sound; a name without a sound plays "Glass".
    void play(const std::optional<std::string>& name = std::nullopt);

    // The ids of the last list handed to update.
    const std::unordered_set<std::string>& seen() const { return seen_; }

private:
    AppSettings& settings_;
    SoundPlayer& player_;
    Clock clock_;
    std::unordered_set<std::string> seen_;
    std::chrono::steady_clock::time_point lastPlayed_;
};

}  // namespace Tollbeam
