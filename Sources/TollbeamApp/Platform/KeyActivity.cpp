/*
 * Times the latest key press on X11 and hands out one shared instance. An event thread stores a
 * steady-clock stamp in an atomic, and readers on other threads subtract it from the present time.
 * The shared object is chosen on first use: the X11 reader when the display opens and has XInput2,
 * else the base class, which knows nothing.
 */
#include "Platform/KeyActivity.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "Platform/X11Support.hpp"

namespace Tollbeam {

namespace {

// Steady rather than wall time, so setting the clock cannot make a key press look older or newer.
std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class X11KeyActivity final : public KeyActivity {
public:
    // Takes over the display connection: the destructor closes it.
    X11KeyActivity(Display* d, int opcode) : display_(d), opcode_(opcode) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
        XSync(display_, False);  // selected before anyone can press a key
        thread_ = std::make_unique<X11::EventThread>(
            display_, [this](void* e) { handle(static_cast<XEvent*>(e)); }, "tollbeam.keys");
    }

    ~X11KeyActivity() override {
        // The event thread reads from the display, so it has to end before the connection is
        // closed.
        thread_.reset();
        XCloseDisplay(display_);
    }

    bool supported() const override { return true; }

    std::optional<double> secondsSinceLastKeyPress() const override {
        auto last = last_.load();
        // Zero means that no key press has been seen yet.
        if (last == 0) return std::nullopt;
        return static_cast<double>(steadyNs() - last) / 1e9;
    }

private:
    void handle(XEvent* e) {
        if (e->type != GenericEvent || e->xcookie.extension != opcode_) return;
        // A generic event carries its data apart; once fetched it must be freed, whatever the
        // event type turns out to be.
        if (!XGetEventData(display_, &e->xcookie)) return;
        if (e->xcookie.evtype == XI_RawKeyPress) last_.store(steadyNs());
        XFreeEventData(display_, &e->xcookie);
    }

    Display* display_;
    int opcode_;
    std::atomic<std::int64_t> last_{0};
    std::unique_ptr<X11::EventThread> thread_;
};

std::shared_ptr<KeyActivity>& slot() {
    static std::shared_ptr<KeyActivity> s;
    return s;
}

}  // namespace

KeyActivity& KeyActivity::shared() {
    static std::once_flag once;
    std::call_once(once, [] {
        // An instance set beforehand, as a test does, is kept.
        if (slot()) return;
        if (Display* d = X11::open()) {
            int opcode = 0, event = 0, error = 0;
            int major = 2, minor = 0;
            if (XQueryExtension(d, "XInputExtension", &opcode, &event, &error) &&
                XIQueryVersion(d, &major, &minor) == Success) {
                slot() = std::make_shared<X11KeyActivity>(d, opcode);
                return;
            }
            XCloseDisplay(d);
        }
        slot() = std::make_shared<KeyActivity>();
    });
    return *slot();
}

void KeyActivity::setSharedForTesting(std::shared_ptr<KeyActivity> keys) { slot() = std::move(keys); }

}  // namespace Tollbeam
