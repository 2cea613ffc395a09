#include "Platform/SoundPlayer.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include <canberra.h>

#include "Platform/SerialExecutor.hpp"

namespace Tollbeam {

namespace {
// Each offered name and the freedesktop sound-theme event closest to it in
// character; every event is in the base theme, so every desktop theme has it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> soundEvents{{
    {"Glass", "complete"},
    {"Ping", "message"},
    {"Hero", "service-login"},
    {"Submarine", "message-new-instant"},
    {"Funk", "dialog-warning"},
    {"Purr", "device-added"},
    {"Pop", "audio-volume-change"},
    {"Tink", "bell"},
    {"Blow", "window-attention"},
    {"Bottle", "dialog-information"},
    {"Frog", "device-removed"},
    {"Morse", "window-question"},
    {"Sosumi", "suspend-error"},
    {"Basso", "dialog-error"},
}};

// Canberra's id of a playing sound: one per name, so a name restarts only itself.
std::uint32_t soundId(std::string_view name) {
    for (std::size_t i = 0; i < soundEvents.size(); ++i)
        if (soundEvents[i].first == name) return std::uint32_t(i + 1);
    return 0;
}
}  // namespace

std::optional<std::string_view> SoundPlayer::eventFor(std::string_view name) {
    for (const auto& [n, event] : soundEvents)
        if (n == name) return event;
    return std::nullopt;
}

SoundPlayer& SoundPlayer::system() {
    static SoundPlayer* player = new CanberraSoundPlayer;
    return *player;
}

struct CanberraSoundPlayer::Private {
    // Touched only on the queue. Declared first so the queue's thread has
    // stopped before the context goes.
    ca_context* context = nullptr;
    bool unavailable = false;
    ThreadExecutor queue{"tollbeam.sound"};

    ~Private() {
        if (context) ca_context_destroy(context);
    }
};

CanberraSoundPlayer::CanberraSoundPlayer() : d_(std::make_unique<Private>()) {}

CanberraSoundPlayer::~CanberraSoundPlayer() = default;

void CanberraSoundPlayer::play(const std::string& name) {
    const auto event = eventFor(name);
    if (!event) return;
    Private* d = d_.get();
    d->queue.post([d, event = std::string(*event), id = soundId(name)] {
        if (!d->context && !d->unavailable) {
            if (ca_context_create(&d->context) != CA_SUCCESS) {
                d->context = nullptr;
                d->unavailable = true;
                return;
            }
            ca_context_change_props(d->context, CA_PROP_APPLICATION_NAME, "Tollbeam", CA_PROP_APPLICATION_ID,
                                    "dev.tollbeam.Tollbeam", nullptr);
        }
        if (!d->context) return;
        // No device, no server or no such sound: canberra says so and nothing plays.
        ca_context_cancel(d->context, id);
        ca_context_play(d->context, id, CA_PROP_EVENT_ID, event.c_str(), nullptr);
    });
}

}  // namespace Tollbeam
