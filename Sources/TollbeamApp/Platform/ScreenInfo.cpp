#include "Platform/ScreenInfo.hpp"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QObject>
#include <QPointer>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <optional>

#include <xcb/xcb.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "Platform/X11Support.hpp"

namespace Tollbeam {

namespace {

// What the panels of an X11 desktop reserve, in the display's pixels.
struct PanelEdges {
    std::vector<ScreenFit::Strut> struts;
    std::optional<QRect> workArea;
    QSize display;
};

std::vector<unsigned long> cardinals(Display* d, Window w, Atom name, Atom type, long most) {
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d, w, name, 0, most, False, type, &actual, &format, &n, &after, &data) == Success &&
        data && format == 32 && actual == type)
        out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
    if (data) XFree(data);
    return out;
}

// Read afresh each time: a handful of small requests, asked only when a window
// is placed or the screens change. Qt's own view of the panels covers a single
// screen only; with several it counts every screen as free.
std::optional<PanelEdges> panelEdges() {
    Display* d = X11::qtDisplay();
    if (!d) return std::nullopt;
    PanelEdges edges;
    const Window root = DefaultRootWindow(d);
    edges.display = QSize(DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d)));
    const Atom partial = XInternAtom(d, "_NET_WM_STRUT_PARTIAL", False);
    const Atom whole = XInternAtom(d, "_NET_WM_STRUT", False);
    for (unsigned long w : cardinals(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW, 1 << 16)) {
        auto s = cardinals(d, w, partial, XA_CARDINAL, 12);
        if (s.size() == 12) {
            ScreenFit::Strut strut{};
            std::copy(s.begin(), s.end(), strut.begin());
            edges.struts.push_back(strut);
            continue;
        }
        s = cardinals(d, w, whole, XA_CARDINAL, 4);
        if (s.size() == 4) {
            // The older form reserves along the whole edge.
            const long h = edges.display.height() - 1, wd = edges.display.width() - 1;
            edges.struts.push_back({long(s[0]), long(s[1]), long(s[2]), long(s[3]), 0, h, 0, h, 0, wd, 0, wd});
        }
    }
    if (const auto a = cardinals(d, root, XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL, 4); a.size() == 4)
        edges.workArea = QRect(int(a[0]), int(a[1]), int(a[2]), int(a[3]));
    return edges;
}

// A screen's area in the display's pixels. Qt keeps a screen's top left corner
// where the display has it and divides its size by the scale.
QRect nativeRect(const QScreen& s) {
    const QRect g = s.geometry();
    const qreal dpr = s.devicePixelRatio();
    return QRect(g.topLeft(), QSize(int(std::lround(g.width() * dpr)), int(std::lround(g.height() * dpr))));
}

// A part of the screen in the display's pixels, back in Qt's coordinates, rounded inwards.
QRect logicalRect(const QScreen& s, const QRect& native) {
    const QPoint o = s.geometry().topLeft();
    const qreal dpr = s.devicePixelRatio();
    const int left = o.x() + int(std::ceil((native.left() - o.x()) / dpr - 1e-9));
    const int top = o.y() + int(std::ceil((native.top() - o.y()) / dpr - 1e-9));
    const int right = o.x() + int(std::floor((native.left() + native.width() - o.x()) / dpr + 1e-9));
    const int bottom = o.y() + int(std::floor((native.top() + native.height() - o.y()) / dpr + 1e-9));
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

// Qt's screens: no screen reports a notch here. What a screen leaves to windows
// is the screen less the edges that the panels reserve on it.
class QtScreenInfo final : public ScreenInfo {
public:
    std::vector<ScreenDescription> screens() const override {
        std::vector<ScreenDescription> out;
        if (!qGuiApp) return out;
        const std::optional<PanelEdges> edges = panelEdges();
        for (QScreen* s : QGuiApplication::screens()) {
            ScreenDescription d;
            d.frame = s->geometry();
            d.visible = s->availableGeometry();
            if (edges) {
                const QRect monitor = nativeRect(*s);
                QRect area = monitor;
                if (!edges->struts.empty()) {
                    area = ScreenFit::availableArea(monitor, edges->struts, edges->display);
                } else if (edges->workArea) {
                    // No panel says what it reserves: the desktop's one work area, on this screen.
                    const QRect on = monitor.intersected(*edges->workArea);
                    if (!on.isEmpty()) area = on;
                }
                d.visible = logicalRect(*s, area);
            }
            out.push_back(d);
        }
        return out;
    }
    int mainScreen() const override {
        if (!qGuiApp) return -1;
        QScreen* primary = QGuiApplication::primaryScreen();
        const auto all = QGuiApplication::screens();
        const auto index = all.indexOf(primary);
        return index < 0 ? -1 : int(index);
    }
};

std::shared_ptr<ScreenInfo>& slot() {
    static std::shared_ptr<ScreenInfo> info = std::make_shared<QtScreenInfo>();
    return info;
}

}  // namespace

namespace ScreenFit {

int screenFor(const QRect& frame, const std::vector<ScreenDescription>& screens, int mainScreen) {
    int best = -1;
    long long bestArea = 0;
    for (size_t i = 0; i < screens.size(); ++i) {
        const QRect on = frame.intersected(screens[i].frame.toAlignedRect());
        const long long area = on.isEmpty() ? 0 : (long long)on.width() * on.height();
        if (area > bestArea) {
            best = int(i);
            bestArea = area;
        }
    }
    if (best >= 0) return best;
    if (mainScreen >= 0 && size_t(mainScreen) < screens.size()) return mainScreen;
    return screens.empty() ? -1 : 0;
}

QRect fitInto(const QRect& client, const QMargins& margins, const QRect& area) {
    if (area.isEmpty()) return client;
    const int extraW = margins.left() + margins.right(), extraH = margins.top() + margins.bottom();
    QRect outer(client.x() - margins.left(), client.y() - margins.top(), client.width() + extraW,
                client.height() + extraH);
    outer.setWidth(std::max(std::min(outer.width(), area.width()), extraW + 1));
    outer.setHeight(std::max(std::min(outer.height(), area.height()), extraH + 1));
    // Past the right or bottom edge: back in; past the left or top edge (the title bar first): back in.
    outer.moveLeft(std::max(std::min(outer.left(), area.right() - outer.width() + 1), area.left()));
    outer.moveTop(std::max(std::min(outer.top(), area.bottom() - outer.height() + 1), area.top()));
    return outer.marginsRemoved(margins);
}

bool fits(const QRect& client, const QMargins& margins, const QRect& area) {
    return area.contains(client.marginsAdded(margins));
}

QRect availableArea(const QRect& monitor, const std::vector<Strut>& struts, const QSize& display) {
    int left = monitor.left(), top = monitor.top();
    int right = monitor.right(), bottom = monitor.bottom();
    const auto clampTo = [](long v, long lo, long hi) { return int(std::clamp(v, lo, hi)); };
    constexpr long far = 1L << 20;
    const long w = display.width(), h = display.height();
    for (const Strut& s : struts) {
        // Each reserved strip as a rectangle of the display, ends included.
        const QRect strips[4] = {
            QRect(QPoint(0, clampTo(s[4], -far, far)), QPoint(clampTo(s[0] - 1, -1, far), clampTo(s[5], -far, far))),
            QRect(QPoint(clampTo(w - s[1], -far, far), clampTo(s[6], -far, far)),
                  QPoint(int(w - 1), clampTo(s[7], -far, far))),
            QRect(QPoint(clampTo(s[8], -far, far), 0), QPoint(clampTo(s[9], -far, far), clampTo(s[2] - 1, -1, far))),
            QRect(QPoint(clampTo(s[10], -far, far), clampTo(h - s[3], -far, far)),
                  QPoint(clampTo(s[11], -far, far), int(h - 1))),
        };
        for (int edge = 0; edge < 4; ++edge) {
            const QRect on = strips[edge].intersected(monitor);
            if (on.isEmpty()) continue;
            switch (edge) {
            case 0: left = std::max(left, on.right() + 1); break;
            case 1: right = std::min(right, on.left() - 1); break;
            case 2: top = std::max(top, on.bottom() + 1); break;
            case 3: bottom = std::min(bottom, on.top() - 1); break;
            }
        }
    }
    if (right < left || bottom < top) return monitor;
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

}  // namespace ScreenFit

ScreenInfo& ScreenInfo::shared() { return *slot(); }

void ScreenInfo::setSharedForTesting(std::shared_ptr<ScreenInfo> info) {
    slot() = info ? std::move(info) : std::make_shared<QtScreenInfo>();
}

namespace {

// Window managers rewrite the root window's work area whenever a panel's
// reserved edges change; Qt tells of it only for a display with one screen.
class AreaWatch final : public QObject, public QAbstractNativeEventFilter {
public:
    static AreaWatch& shared() {
        static AreaWatch* watch = new AreaWatch;
        return *watch;
    }
    void add(QObject* context, std::function<void()> changed) {
        listeners_.push_back({QPointer<QObject>(context), std::move(changed)});
    }
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t" || !workArea_) return false;
        const auto* e = static_cast<const xcb_generic_event_t*>(message);
        if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto* p = static_cast<const xcb_property_notify_event_t*>(message);
        if (p->window != root_ || p->atom != workArea_) return false;
        // Told after Qt has read the event; the listeners run once it is handled.
        QMetaObject::invokeMethod(this, [this] { notify(); }, Qt::QueuedConnection);
        return false;
    }

private:
    AreaWatch() {
        if (Display* d = X11::qtDisplay()) {
            root_ = DefaultRootWindow(d);
            workArea_ = XInternAtom(d, "_NET_WORKAREA", False);
            // Qt watches the root window's properties already; asked again in case.
            XWindowAttributes a{};
            if (XGetWindowAttributes(d, root_, &a) && !(a.your_event_mask & PropertyChangeMask))
                XSelectInput(d, root_, a.your_event_mask | PropertyChangeMask);
            qGuiApp->installNativeEventFilter(this);
        }
    }
    void notify() {
        listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(), [](const auto& l) { return !l.first; }),
                         listeners_.end());
        const auto copy = listeners_;
        for (const auto& [context, changed] : copy)
            if (context) changed();
    }
    unsigned long root_ = 0;
    unsigned long workArea_ = 0;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> listeners_;
};

}  // namespace

void ScreenInfo::onAreasChanged(QObject* context, std::function<void()> changed) {
    if (!qGuiApp || !context) return;
    AreaWatch::shared().add(context, std::move(changed));
}

}  // namespace Tollbeam
