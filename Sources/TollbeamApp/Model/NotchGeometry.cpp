/*
 * Derives the island's place from the list of screens: it picks one screen, then takes its notch
 * area or a fallback band of fixed width. Panel frame and expanded height both build on that
 * rectangle and grow with its height. The request checks at the end are independent of it.
 */
#include "Model/NotchGeometry.hpp"

#include <algorithm>

#include "Platform/ScreenInfo.hpp"

namespace Tollbeam {

std::optional<NotchGeometry> NotchGeometry::current(const ScreenInfo& info) {
    const auto screens = info.screens();
    if (screens.empty()) return std::nullopt;
    const ScreenDescription* screen = nullptr;
    for (const auto& s : screens) {
        if (s.topInset > 0) {
            screen = &s;
            break;
        }
    }
    if (!screen) {
        const int main = info.mainScreen();
        // An index outside the list, such as -1, falls back to the first screen.
        screen = (main >= 0 && main < int(screens.size())) ? &screens[size_t(main)] : &screens.front();
    }
    const QRectF frame = screen->frame;
    NotchGeometry g;
    g.screenTop = frame.top();
    // The notch is what the two side areas leave free: 1500 wide with 650 on each side gives 200.
    // A negative side width selects the band instead.
    if (screen->topInset > 0 && screen->auxiliaryLeftWidth >= 0 && screen->auxiliaryRightWidth >= 0) {
        const double height = screen->topInset;
        const double width = frame.width() - screen->auxiliaryLeftWidth - screen->auxiliaryRightWidth;
        g.notch = QRectF(frame.left() + screen->auxiliaryLeftWidth, frame.top(), width, height);
        g.hasNotch = true;
    } else {
        // A top panel of 32 gives a band of 32; with none, the minimum of 24 applies.
        const double height = std::max(screen->visible.top() - frame.top(), kMinBandHeight);
        g.notch = QRectF(frame.center().x() - kBandWidth / 2, frame.top(), kBandWidth, height);
        g.hasNotch = false;
    }
    return g;
}

std::optional<NotchGeometry> NotchGeometry::current() { return current(ScreenInfo::shared()); }

double NotchGeometry::expandedHeight(bool tall) const { return Tollbeam::expandedHeight(tall, notch.height()); }

// Under a band of 32 the panel is 290 + 8 = 298 high.
QRectF NotchGeometry::panelFrame() const {
    return QRectF(notch.center().x() - kPanelWidth / 2, screenTop, kPanelWidth, kPanelHeight + bandExtra(notch.height()));
}

bool isPlanApproval(const RozuVadi::Bridge::Request& request) {
    return request.toolName && *request.toolName == "ExitPlanMode";
}

bool needsRoom(const RozuVadi::Bridge::Request& request) {
    return request.kind == RozuVadi::Bridge::Kind::question || isPlanApproval(request);
}

bool isFinished(const RozuVadi::Bridge::Request& request) {
    using RozuVadi::Bridge::Kind;
    return request.kind == Kind::waiting || request.kind == Kind::finished;
}

}  // namespace Tollbeam
