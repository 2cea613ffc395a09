#include "Controls/PanelText.hpp"

#include <QPainter>

namespace Tollbeam::PanelText {

void setColor(QWidget* w, const QColor& color) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, color);
    pal.setColor(QPalette::Text, color);
    w->setPalette(pal);
}

OneLineLabel* line(const QString& text, qreal size, const QColor& color, QFont::Weight weight, QWidget* parent) {
    auto* l = new OneLineLabel(text, parent);
    l->setFont(Style::font(size, weight));
    setColor(l, color);
    return l;
}

QLabel* wrapping(const QString& text, qreal size, const QColor& color, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setFont(Style::font(size));
    setColor(l, color);
    return l;
}

TabularLabel::TabularLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
    : QWidget(parent), text_(text), font_(font), color_(color) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TabularLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

void TabularLabel::setColor(const QColor& color) {
    color_ = color;
    update();
}

QSize TabularLabel::sizeHint() const {
    const QFontMetricsF m(font_);
    return {qCeil(Style::tabularWidth(text_, font_)), qCeil(m.height())};
}

void TabularLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(color_);
    const QFontMetricsF m(font_);
    const qreal baseline = (height() - m.height()) / 2.0 + m.ascent();
    // Right-aligned: a wider frame keeps the figure against its trailing edge.
    const qreal x = std::max<qreal>(0, width() - Style::tabularWidth(text_, font_));
    Style::drawTabular(p, QPointF(x, baseline), text_, font_);
}

}  // namespace Tollbeam::PanelText
