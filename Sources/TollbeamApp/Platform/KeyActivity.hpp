#pragma once
// How long ago the user last pressed a key anywhere on the desktop. On X11
// from XInput2 raw key events on the root window (the mouse does not count);
// elsewhere, and before the first key press seen, the answer is "unknown",
// which callers read as long ago (not typing).
#include <memory>
#include <optional>

namespace Tollbeam {

class KeyActivity {
public:
    virtual ~KeyActivity() = default;
    virtual bool supported() const { return false; }
    // Seconds since the last key press; none when unknown. Any thread.
    virtual std::optional<double> secondsSinceLastKeyPress() const { return std::nullopt; }

    static KeyActivity& shared();
    static void setSharedForTesting(std::shared_ptr<KeyActivity> keys);
};

}  // namespace Tollbeam
