/*
 * Works out the island's size for each mode and draws its outline, a body narrower than its
 * rectangle by the flare on each side.
 */
#include <algorithm>

#include "Island/NotchViews.hpp"

namespace Tollbeam {

double NotchShape::effectiveRadius(const QRectF& rect) const {
    const double f = flare;
    // Keeps the side edges from turning back and the bottom corners from overlapping: a 200 by 16
    // rectangle with flare 6 and bottom 13 gives min(94, 8.33, 13) = 8.33.
    return std::max(0.0, std::min({(rect.width() - 2 * f) * 0.5, (rect.height() - f) / 1.2, bottom}));
}

QPainterPath NotchShape::path(const QRectF& rect) const {
    const double f = flare;
    const double r = effectiveRadius(rect);
    const double minX = rect.left(), minY = rect.top(), maxX = rect.right(), maxY = rect.bottom();
    QPainterPath p;
    p.moveTo(minX, minY);
    p.quadTo(minX + f, minY, minX + f, minY + f);
    p.lineTo(minX + f, maxY - r);
    p.quadTo(minX + f, maxY, minX + f + r, maxY);
    p.lineTo(maxX - f - r, maxY);
    p.quadTo(maxX - f, maxY, maxX - f, maxY - r);
    p.lineTo(maxX - f, minY + f);
    p.quadTo(maxX - f, minY, maxX, minY);
    // Closing draws the top edge, at the rectangle's full width.
    p.closeSubpath();
    return p;
}

IslandSize IslandSize::forMode(NotchMode mode, QSizeF notch, bool tall) {
    switch (mode) {
    case NotchMode::hidden:
        return {notch.width(), notch.height(), 0, 13, 0};
    case NotchMode::compact:
        return {notch.width(), notch.height() + kCompactExtra, 6, 13, 1};
    case NotchMode::expanded:
        // The band grows with the top panel; the body under it keeps its height.
        return {kExpandedWidth, expandedHeight(tall, notch.height()), 6, 22, 1};
    }
    // Reached only by a mode value outside the cases above.
    return {};
}

}  // namespace Tollbeam
