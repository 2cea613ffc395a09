#pragma once
// The pictures that stand for a product or for Tollbeam itself: a product's
// logo or monogram tile, and Tollbeam's own mark.
#include <QImage>
#include <QWidget>

#include "Model/Brands.hpp"

namespace Tollbeam {

// A product's logo, or a monogram tile when it has none, in a square of `size`
// points; `dimmed` draws it grey at 0.45 opacity. The tool tip is the name.
class BrandMark final : public QWidget {
    Q_OBJECT
public:
    BrandMark(Brand brand, qreal size, bool dimmed = false, QWidget* parent = nullptr);

    void setBrand(Brand brand);
    void setDimmed(bool dimmed);
    const Brand& brand() const { return brand_; }
    bool dimmed() const { return dimmed_; }
    qreal markSize() const { return size_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The same picture for places that paint it themselves (menus, lists).
    static void paint(QPainter& painter, const QRectF& square, const Brand& brand, bool dimmed);
    static QImage image(const Brand& brand, qreal size, bool dimmed, qreal devicePixelRatio = 2);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Brand brand_;
    qreal size_;
    bool dimmed_;
};

// Tollbeam's mark in dark ink (for light backgrounds) or light ink (for dark ones).
enum class MarkInk { dark, light };
// The mark drawn at `pixels` square; null when its picture does not decode.
QImage markImage(MarkInk ink, int pixels);
// The SVG picture `resource` drawn at `pixels` square; null when it does not decode.
QImage svgImage(const QString& resource, int pixels);

}  // namespace Tollbeam
