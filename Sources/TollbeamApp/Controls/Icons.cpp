/*
 * Turns the SVG files in the app's resources into tinted symbols. Painting a symbol looks up a
 * renderer by name and colour, which in turn takes the file's bytes from a cache; pixmaps and
 * icons are built on that same painting. Both caches are unlocked statics that keep their entries
 * for the whole run.
 */
#include "Controls/Icons.hpp"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

namespace Tollbeam::Icons {

namespace {

QString pathOf(const QString& name) { return QStringLiteral(":/app/icons/") + name + QStringLiteral(".svg"); }

// Failed lookups are cached too, as empty bytes, so a missing name reads as absent from then on
// without another file access. The reference holds only until the next insertion, which may move
// the entries.
const QByteArray& source(const QString& name) {
    static QHash<QString, QByteArray> cache;
    auto it = cache.find(name);
    if (it == cache.end()) {
        QByteArray bytes;
        // Names come from code, but keep them from walking out of the folder.
        if (!name.isEmpty() && !name.contains('/')) {
            QFile f(pathOf(name));
            if (f.open(QIODevice::ReadOnly)) bytes = f.readAll();
        }
        it = cache.insert(name, bytes);
    }
    return *it;
}

// One renderer per symbol and opaque colour; the colour's alpha goes to the painter.
QSvgRenderer* renderer(const QString& name, const QColor& color) {
    // Kept for the whole process (never torn down after the application object).
    static auto* cache = new QHash<QString, QSvgRenderer*>;
    const QByteArray& svg = source(name);
    if (svg.isEmpty()) return nullptr;
    // HexRgb drops the alpha, so one red at alpha 0.5 and at 1 shares a renderer.
    const QString rgb = color.name(QColor::HexRgb);
    const QString key = name + '|' + rgb;
    auto it = cache->find(key);
    if (it == cache->end()) {
        QByteArray coloured = svg;
        coloured.replace("currentColor", rgb.toLatin1());
        it = cache->insert(key, new QSvgRenderer(coloured));
    }
    return (*it)->isValid() ? *it : nullptr;
}

}  // namespace

bool has(const QString& name) { return !source(name).isEmpty(); }

QStringList names() {
    QStringList out;
    for (const QString& file : QDir(QStringLiteral(":/app/icons")).entryList({QStringLiteral("*.svg")}, QDir::Files))
        out << file.chopped(4);
    // Sorted after the suffix is gone, since it affects the order: "a-b.svg" sorts before "a.svg",
    // but "a" before "a-b".
    out.sort();
    return out;
}

void paint(QPainter& p, const QString& name, const QRectF& box, const QColor& color, qreal size) {
    QSvgRenderer* r = renderer(name, color);
    if (!r) return;
    // Zero or less means fit the shorter side: a 40 × 20 box gives a 20 square starting at x 10.
    if (size <= 0) size = std::min(box.width(), box.height());
    const QRectF square(box.center().x() - size / 2, box.center().y() - size / 2, size, size);
    p.save();
    // Multiplied, so a fade already set by the caller still counts: 0.5 with alpha 0.4 draws at
    // 0.2.
    p.setOpacity(p.opacity() * color.alphaF());
    r->render(&p, square);
    p.restore();
}

QPixmap pixmap(const QString& name, qreal size, const QColor& color, qreal devicePixelRatio) {
    // At least one pixel, because a painter cannot open on an empty pixmap.
    const int px = std::max(1, qRound(size * devicePixelRatio));
    QPixmap pm(px, px);
    pm.setDevicePixelRatio(devicePixelRatio);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    paint(p, name, QRectF(0, 0, size, size), color, size);
    return pm;
}

QIcon icon(const QString& name, const QColor& color) {
    QIcon out;
    for (qreal size : {16.0, 32.0}) out.addPixmap(pixmap(name, size, color, 1));
    return out;
}

}  // namespace Tollbeam::Icons
