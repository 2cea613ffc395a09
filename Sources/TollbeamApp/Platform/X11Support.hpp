#pragma once
// Shared pieces of the X11 layers: whether Qt runs on X11, and private
// connections that the layers use from their own threads.
#include <functional>
#include <initializer_list>
#include <string>

typedef struct _XDisplay Display;

namespace Tollbeam::X11 {

// True when the application runs on X11 (Qt's xcb platform) with a display.
bool available();
// Qt's own connection to the display, or null when not on X11. Requests on it
// keep their order among Qt's; use it on the main thread only.
Display* qtDisplay();
// A new connection to the application's display, or null. Errors on it are
// ignored (a window that vanished between two requests is normal here).
Display* open();
// Whether an X server answers on display `name` (a DISPLAY value). Opens a
// connection of its own and closes it; usable before any application object exists.
bool serverAnswers(const char* name);
// Asks the window manager for something about `window`: a 32-bit client
// message of type `type` (an atom) with `data` (at most five items) first in
// it, sent to the root window as such requests go. Not flushed.
void sendToWindowManager(Display* d, unsigned long window, unsigned long type, std::initializer_list<long> data);
// Waits for events on `display` in a thread of its own until stop() is called;
// `handle` runs on that thread for each event after XNextEvent.
class EventThread {
public:
    EventThread(Display* display, std::function<void(void* xevent)> handle, std::string name);
    ~EventThread();
    EventThread(const EventThread&) = delete;
    EventThread& operator=(const EventThread&) = delete;

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace Tollbeam::X11
