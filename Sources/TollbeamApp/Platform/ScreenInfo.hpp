#pragma once
// The screens the island can live on. Coordinates are Qt's global desktop
// coordinates (origin top left, y downwards). Tests install a fake to give a
// notch screen, several screens or none at all.
#include <QMargins>
#include <QRect>
#include <QRectF>
#include <QSize>

class QObject;

#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace Tollbeam {

struct ScreenDescription {
    QRectF frame;    // the whole screen (one monitor)
    QRectF visible;  // the screen less the edges the panels on it reserve
    // The system's top safe-area inset (a camera notch) and the usable widths
    // beside it; a desktop without notches reports 0 and none.
    double topInset = 0;
    double auxiliaryLeftWidth = -1;   // < 0: not reported
    double auxiliaryRightWidth = -1;  // < 0: not reported
};

class ScreenInfo {
public:
    virtual ~ScreenInfo() = default;
    // The system's screen list, in the system's order.
    virtual std::vector<ScreenDescription> screens() const = 0;
    // Index into screens() of the main (primary) screen; -1 when none.
    virtual int mainScreen() const = 0;

    static ScreenInfo& shared();
    static void setSharedForTesting(std::shared_ptr<ScreenInfo> info);
    // Calls `changed` (in `context`) when the panels' reserved edges may have
    // changed without a screen changing: a panel came, went or grew.
    static void onAreasChanged(QObject* context, std::function<void()> changed);
};

// Where windows go so that they fit the screen they are on: a window's frame
// (title bar and borders around its client area) lies inside the available area
// of one screen, so its title bar can always be reached.
namespace ScreenFit {

// The screen `frame` belongs to: the one holding the largest part of it; when it
// lies on none, the main screen, else the first. -1 when there are no screens.
int screenFor(const QRect& frame, const std::vector<ScreenDescription>& screens, int mainScreen);

// `client` (the window less its frame) moved, and made smaller where it must be,
// so that it and `margins` (the frame around it) lie inside `area`. A window
// that already fits stays where it is.
QRect fitInto(const QRect& client, const QMargins& margins, const QRect& area);

// Whether `client` with `margins` around it lies inside `area`.
bool fits(const QRect& client, const QMargins& margins, const QRect& area);

// The edges a panel reserves, as a desktop's panel announces them: widths from
// the left, right, top and bottom edges of the whole display, each over a span
// (left start y, left end y, right start y, right end y, top start x, top end x,
// bottom start x, bottom end x; ends included).
using Strut = std::array<long, 12>;

// `monitor` less what `struts` reserve on it, in the display's pixels; `display`
// is the size of the whole display. A panel on another monitor, or one that
// would leave nothing, takes nothing.
QRect availableArea(const QRect& monitor, const std::vector<Strut>& struts, const QSize& display);

}  // namespace ScreenFit

}  // namespace Tollbeam
