/*
 * Each update compares the request list with the ids kept from the previous call, so a request
 * counts as new once. New requests are tried first, and the reminder is reached only if none of
 * them played. Every sound goes through play, which restarts the reminder's clock, previews
 * included.
 */
#include "Model/AwayMode.hpp"

#include "Platform/SoundPlayer.hpp"
#include "Model/Settings.hpp"

namespace Tollbeam {

using RozuVadi::Bridge::Kind;

AwayAlert& AwayAlert::shared() {
    // Never deleted, so references to it stay valid during shutdown.
    static AwayAlert* instance = new AwayAlert(AppSettings::shared(), SoundPlayer::system());
    return *instance;
}

AwayAlert::AwayAlert(AppSettings& settings, SoundPlayer& player, Clock clock)
    : settings_(settings), player_(player), clock_(std::move(clock)), lastPlayed_(clock_()) {}

const std::vector<std::string>& AwayAlert::sounds() {
    static const std::vector<std::string> names{"Glass", "Ping",  "Hero",  "Submarine", "Funk",
                                                "Purr",  "Pop",   "Tink",  "Blow",      "Bottle",
                                                "Frog",  "Morse", "Sosumi", "Basso"};
    return names;
}

void AwayAlert::update(const std::vector<RozuVadi::Bridge::Request>& requests) {
    // Collected before seen_ is replaced below; afterwards no request would look new.
    std::vector<const RozuVadi::Bridge::Request*> fresh;
    for (const auto& r : requests)
        if (!seen_.count(r.id)) fresh.push_back(&r);
    // Requests that arrive while away mode is off are never announced later.
    std::unordered_set<std::string> ids;
    ids.reserve(requests.size());
    for (const auto& r : requests) ids.insert(r.id);
    // Replaced, not merged: ids of vanished requests are dropped, and one that returns counts as
    // new.
    seen_ = std::move(ids);

    if (!settings_.awayMode()) {
        // Keeps time spent with away mode off from counting towards a reminder once it is switched
        // on.
        lastPlayed_ = clock_();
        return;
    }
    for (const auto* r : fresh) {
        if (r->isBlocking()) {
            play();
            return;
        }
        if ((r->kind == Kind::waiting || r->kind == Kind::finished) && settings_.awayOnFinish()) {
            play();
            return;
        }
    }
    if (!settings_.awayRepeat() || requests.empty()) return;
    bool blocking = false;
    for (const auto& r : requests) blocking = blocking || r.isBlocking();
    const double since = std::chrono::duration<double>(clock_() - lastPlayed_).count();
    // With a sound at 0 s, a poll at 119 s stays silent and one at 120 s plays, restarting the
    // count.
    if (blocking && since >= reminderSeconds) play();
}

void AwayAlert::play(const std::optional<std::string>& name) {
    lastPlayed_ = clock_();
    std::string sound = name.value_or(settings_.awaySound());
    if (!SoundPlayer::eventFor(sound)) sound = "Glass";
    player_.play(sound);
}

}  // namespace Tollbeam
