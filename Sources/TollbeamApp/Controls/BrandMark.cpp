/*
 * Draws a brand's square mark: its logo, or a dark rounded tile with the monogram when the logo is
 * null. The widget centres the square and hands it to paint(), which draws a normal mark straight
 * onto the painter and a dimmed one by way of image(), since dimming works on finished pixels.
 * Both routes end in paintPlain(), so they share one look. The SVG functions at the end stand
 * apart and render a resource into a square bitmap.
 */
#include "Controls/BrandMark.hpp"

#include <cmath>

#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include "Controls/Controls.hpp"
#include "Controls/Theme.hpp"

namespace Tollbeam {

BrandMark::BrandMark(Brand brand, qreal size, bool dimmed, QWidget* parent)
    : QWidget(parent), brand_(std::move(brand)), size_(size), dimmed_(dimmed) {
    setAttribute(Qt::WA_TranslucentBackground);
    setToolTip(QString::fromStdString(brand_.name));
    setFixedSize(sizeHint());
}

void BrandMark::setBrand(Brand brand) {
    if (brand == brand_) return;
    brand_ = std::move(brand);
    setToolTip(QString::fromStdString(brand_.name));
    update();
}

void BrandMark::setDimmed(bool dimmed) {
    if (dimmed == dimmed_) return;
    dimmed_ = dimmed;
    update();
}

QSize BrandMark::sizeHint() const {
    // Rounded up so that a fractional size is not cut: 17.5 gives a side of 18, and paintEvent
    // centres the square with 0.25 to spare on each side.
    const int side = qCeil(size_);
    return {side, side};
}

namespace {

void paintPlain(QPainter& p, const QRectF& square, const Brand& brand) {
    const qreal s = square.width();
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QImage logo = brand.logo();
    if (!logo.isNull()) {
        // Scaled to fit, aspect kept, centred (the bitmap is square, so it fills).
        const QSizeF img = logo.deviceIndependentSize();
        const qreal k = std::min(s / img.width(), s / img.height());
        QRectF target(0, 0, img.width() * k, img.height() * k);
        target.moveCenter(square.center());
        p.drawImage(target, logo);
        return;
    }
    // All measures scale with the side: at 20 the padding is 1.6, the tile 16.8 wide, the radius
    // 4.8 and the font size 8.
    const qreal pad = 0.08 * s;
    const QRectF tile = square.adjusted(pad, pad, -pad, -pad);
    const qreal radius = 0.24 * s;
    p.fillPath(Style::continuousRect(tile, radius), QColor::fromRgbF(0.16f, 0.16f, 0.16f, 1.0f));
    // A 0.5 pt border drawn inside the edge.
    const QPainterPath border = Style::continuousRect(tile.adjusted(0.25, 0.25, -0.25, -0.25), radius - 0.25);
    p.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.1f), 0.5));
    p.setBrush(Qt::NoBrush);
    p.drawPath(border);
    p.setFont(Style::font(0.4 * s, QFont::DemiBold));
    p.setPen(QColor::fromRgbF(1, 1, 1, 0.85f));
    p.drawText(tile, Qt::AlignCenter, QString::fromStdString(brand.monogram));
}

}  // namespace

QImage BrandMark::image(const Brand& brand, qreal size, bool dimmed, qreal dpr) {
    const int px = qCeil(size * dpr);
    QImage out(px, px, QImage::Format_ARGB32_Premultiplied);
    // From here the painter works in logical units, so the square is given as size, not px.
    out.setDevicePixelRatio(dpr);
    out.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the pixels are changed directly below.
        QPainter p(&out);
        paintPlain(p, QRectF(0, 0, size, size), brand);
    }
    if (dimmed) {
        // Fully desaturated, then at 0.45 opacity.
        for (int y = 0; y < out.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
            for (int x = 0; x < out.width(); ++x) {
                const QRgb c = line[x];
                const int a = qAlpha(c);
                // The weights add up to 10000, so grey stays within 0 to 255. The pixels are
                // premultiplied, so colour and alpha must shrink together: opaque (200, 100, 50)
                // gives grey 117, stored as 53 with alpha 115.
                const int g = (qRed(c) * 2126 + qGreen(c) * 7152 + qBlue(c) * 722) / 10000;
                const int na = qRound(a * 0.45);
                const int ng = a ? qRound(g * 0.45) : 0;
                line[x] = qRgba(ng, ng, ng, na);
            }
        }
    }
    return out;
}

void BrandMark::paint(QPainter& painter, const QRectF& square, const Brand& brand, bool dimmed) {
    if (!dimmed) {
        // paintPlain changes hints, pen, brush and font; the caller's painter gets its own back.
        painter.save();
        painter.translate(square.topLeft());
        paintPlain(painter, QRectF(0, 0, square.width(), square.height()), brand);
        painter.restore();
        return;
    }
    // The image is made at the target's pixel ratio to stay sharp, or at 2 when the painter has no
    // device.
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 2;
    painter.drawImage(square, image(brand, square.width(), true, dpr));
}

void BrandMark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QRectF square(0, 0, size_, size_);
    square.moveCenter(QRectF(rect()).center());
    paint(p, square, brand_, dimmed_);
}

QImage markImage(MarkInk ink, int pixels) {
    return svgImage(ink == MarkInk::dark ? QStringLiteral(":/app/mark-dark.svg") : QStringLiteral(":/app/mark-light.svg"),
                    pixels);
}

QImage svgImage(const QString& resource, int pixels) {
    QSvgRenderer svg(resource);
    // A resource that doesn't load, or a size of zero or less, gives a null image.
    if (!svg.isValid() || pixels <= 0) return {};
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The drawing is fitted to the whole square, so one that isn't square is stretched.
    svg.render(&p, QRectF(0, 0, pixels, pixels));
    p.end();
    return image;
}

}  // namespace Tollbeam
