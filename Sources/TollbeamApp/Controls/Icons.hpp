#pragma once
// The app's own symbol images, named like the system symbols the screens ask for
// ("doc.on.doc", "folder", "xmark", ...). Each is a 24 × 24 SVG under
// Resources/icons/<name>.svg drawn in `currentColor`; a symbol is added by
// dropping in its file.
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QRectF>
#include <QString>
#include <QStringList>

class QPainter;

namespace Tollbeam::Icons {

// True when the set has the symbol `name`.
bool has(const QString& name);
// Every symbol of the set, sorted.
QStringList names();
// Draws symbol `name` in `color` into the square of side `size` centred in `box`
// (size 0: the smaller side of `box`). An unknown name draws nothing.
void paint(QPainter& p, const QString& name, const QRectF& box, const QColor& color, qreal size = 0);
// The symbol as a pixmap of `size` logical pixels at `devicePixelRatio`.
QPixmap pixmap(const QString& name, qreal size, const QColor& color, qreal devicePixelRatio = 2);
// The symbol as an icon (for actions and menus).
QIcon icon(const QString& name, const QColor& color);

}  // namespace Tollbeam::Icons
