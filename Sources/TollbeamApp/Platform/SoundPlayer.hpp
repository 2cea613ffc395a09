#pragma once
// Named alert sounds. The app offers the sound names users know from their
// other desktop; each plays an event of the freedesktop sound theme through
// libcanberra. With no sound device nothing plays and nothing fails.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Tollbeam {

class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    // Stops `name` if it is still playing, then plays it from the start; does
    // not wait for it. A name without a sound plays nothing.
    virtual void play(const std::string& name) = 0;

    // The sound-theme event that stands for `name`; nothing for an unknown name.
    static std::optional<std::string_view> eventFor(std::string_view name);

    // The desktop's player, created on first use.
    static SoundPlayer& system();
};

// libcanberra, driven from its own thread: opening the sound server can take a
// moment, and the main thread never waits on it.
class CanberraSoundPlayer final : public SoundPlayer {
public:
    CanberraSoundPlayer();
    ~CanberraSoundPlayer() override;
    void play(const std::string& name) override;

private:
    struct Private;
    std::unique_ptr<Private> d_;
};

}  // namespace Tollbeam
