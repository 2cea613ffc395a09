#pragma once
// The screens the island can live on. Coordinates are Qt's global desktop
// coordinates (origin top left, y downwards). Tests install a fake to give a
// notch screen, several screens or none at all.
#include <QRectF>

#include <memory>
#include <vector>

namespace Tollbeam {

struct ScreenDescription {
    QRectF frame;    // the whole screen
    QRectF visible;  // the screen less the top panel and docks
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
};

}  // namespace Tollbeam
