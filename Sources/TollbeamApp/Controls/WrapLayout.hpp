#pragma once
// A layout that places its items left to right in rows and starts a new row
// when the next item would not fit. Items always keep their ideal size: one
// wider than the row gets a row of its own and reaches past the edge.
#include <optional>
#include <vector>

#include <QLayout>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

namespace Tollbeam {

class WrapLayout final : public QLayout {
    Q_OBJECT
public:
    // Width claimed when the caller offers none.
    static constexpr double unspecifiedWidth = 400;

    // The placement rules on plain sizes, so they can be checked alone.
    // The size for a proposed width (unspecifiedWidth when none): always the
    // whole width, and the height of all rows.
    static QSizeF sizeThatFits(const std::vector<QSizeF>& items, double spacing, std::optional<double> width);
    // Each item's top-left corner within `bounds`, in order.
    static std::vector<QPointF> placements(const std::vector<QSizeF>& items, double spacing, const QRectF& bounds);

    explicit WrapLayout(double spacing, QWidget* parent = nullptr);
    ~WrapLayout() override;

    double wrapSpacing() const { return spacing_; }

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    std::vector<QSizeF> idealSizes() const;
    double spacing_;
    QList<QLayoutItem*> items_;
};

}  // namespace Tollbeam
