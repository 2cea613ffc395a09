#pragma once
// Small text pieces of the island's panels: plain labels in the app font and a
// colour, and a label whose digits all take the same width.
#include <QLabel>
#include <QWidget>

#include "Controls/Controls.hpp"

namespace Tollbeam::PanelText {

// A one-line label (ends in "…" when it does not fit) at `size` points.
OneLineLabel* line(const QString& text, qreal size, const QColor& color, QFont::Weight weight = QFont::Normal,
                   QWidget* parent = nullptr);
// A label that wraps onto several lines.
QLabel* wrapping(const QString& text, qreal size, const QColor& color, QWidget* parent = nullptr);
// Sets a label's text colour.
void setColor(QWidget* w, const QColor& color);

// Text with monospaced digits, drawn on one line at its natural width.
class TabularLabel final : public QWidget {
    Q_OBJECT
public:
    TabularLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
    QString text() const { return text_; }
    void setText(const QString& text);
    QColor color() const { return color_; }
    void setColor(const QColor& color);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString text_;
    QFont font_;
    QColor color_;
};

}  // namespace Tollbeam::PanelText
