/*
 * Flows items into rows by the width on offer. Two static functions hold the rule: sizeThatFits
 * yields the height that heightForWidth and sizeHint report, and placements yields the corners
 * that setGeometry applies. Both walk the items with the same break test, so a change to one needs
 * the same change in the other, or the reported height no longer matches the placed rows.
 */
#include "Controls/WrapLayout.hpp"

#include <algorithm>
#include <cmath>

#include <QWidget>

namespace Tollbeam {

QSizeF WrapLayout::sizeThatFits(const std::vector<QSizeF>& items, double spacing, std::optional<double> width) {
    const double limit = width ? *width : unspecifiedWidth;
    double x = 0, y = 0, rowHeight = 0;
    for (const QSizeF& s : items) {
        // An item at the start of a row never breaks, so an overwide one leaves no blank row above
        // it. With spacing 4 and limit 100, a 60 wide item moves x to 64; a 40 wide one would end
        // at 104 and starts a new row.
        if (x > 0 && x + s.width() > limit) {
            y += rowHeight + spacing;
            x = 0;
            rowHeight = 0;
        }
        x += s.width() + spacing;
        rowHeight = std::max(rowHeight, s.height());
    }
    return QSizeF(limit, y + rowHeight);
}

std::vector<QPointF> WrapLayout::placements(const std::vector<QSizeF>& items, double spacing, const QRectF& bounds) {
    std::vector<QPointF> out;
    out.reserve(items.size());
    double x = bounds.left(), y = bounds.top(), rowHeight = 0;
    for (const QSizeF& s : items) {
        if (x + s.width() > bounds.right() && x > bounds.left()) {
            x = bounds.left();
            y += rowHeight + spacing;
            rowHeight = 0;
        }
        out.emplace_back(x, y);
        x += s.width() + spacing;
        rowHeight = std::max(rowHeight, s.height());
    }
    return out;
}

WrapLayout::WrapLayout(double spacing, QWidget* parent) : QLayout(parent), spacing_(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

WrapLayout::~WrapLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void WrapLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* WrapLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* WrapLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

std::vector<QSizeF> WrapLayout::idealSizes() const {
    std::vector<QSizeF> sizes;
    sizes.reserve(items_.size());
    for (QLayoutItem* item : items_) {
        // An empty item, such as that of a hidden widget, still gets an entry, because setGeometry
        // pairs sizes with items_ by index.
        if (item->isEmpty()) {
            sizes.emplace_back(0, 0);
            continue;
        }
        sizes.emplace_back(item->sizeHint());
    }
    return sizes;
}

int WrapLayout::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    const double inner = width - m.left() - m.right();
    return int(std::ceil(sizeThatFits(idealSizes(), spacing_, inner).height())) + m.top() + m.bottom();
}

QSize WrapLayout::sizeHint() const {
    const QMargins m = contentsMargins();
    const QSizeF s = sizeThatFits(idealSizes(), spacing_, std::nullopt);
    return QSize(int(std::ceil(s.width())) + m.left() + m.right(), int(std::ceil(s.height())) + m.top() + m.bottom());
}

QSize WrapLayout::minimumSize() const {
    // The height follows the width (heightForWidth); any width is accepted.
    const QMargins m = contentsMargins();
    return QSize(m.left() + m.right(), m.top() + m.bottom());
}

void WrapLayout::setGeometry(const QRect& rect) {
    // Must come first: contentsRect() is worked out from the geometry stored here.
    QLayout::setGeometry(rect);
    const QRectF bounds = QRectF(contentsRect());
    const std::vector<QSizeF> sizes = idealSizes();
    const std::vector<QPointF> at = placements(sizes, spacing_, bounds);
    for (int i = 0; i < items_.size(); ++i)
        items_[i]->setGeometry(QRect(at[size_t(i)].toPoint(), sizes[size_t(i)].toSize()));
}

}  // namespace Tollbeam
