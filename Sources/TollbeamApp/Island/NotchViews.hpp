#pragma once
// The island's black outline and its sizes per mode.
#include <QPainterPath>
#include <QRectF>
#include <QSizeF>

#include "Island/NotchController.hpp"

namespace Tollbeam {

// A rectangle whose top corners flare outward into the top panel (concave
// shoulders of `flare`) and whose bottom corners are rounded by quadratic
// curves of radius `bottom` at most.
struct NotchShape {
    double flare = 0;
    double bottom = 0;

    // The bottom radius actually drawn in `rect`: never more than half the
    // body width nor (height − flare) / 1.2.
    double effectiveRadius(const QRectF& rect) const;
    QPainterPath path(const QRectF& rect) const;
};

// The island's body size, shoulder width, bottom radius and opacity.
struct IslandSize {
    double width = 0;
    double height = 0;
    double flare = 0;
    double bottom = 0;
    double opacity = 0;

    // The outline's frame: the body plus one flare on each side.
    QSizeF outline() const { return {width + 2 * flare, height}; }
    NotchShape shape() const { return {flare, bottom}; }

    static IslandSize forMode(NotchMode mode, QSizeF notch, bool tall);
};

}  // namespace Tollbeam
