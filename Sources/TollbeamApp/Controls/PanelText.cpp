/*
 * Makes small panel labels and draws a right-aligned text whose digits share one width. A new text
 * is either swapped in at once or rolled in: setText keeps the old text beside the new one, and an
 * animation moves progress_ from 0 to 1. forEachColumn pairs the two texts from the right, and
 * both rollingRect, which decides what a frame repaints, and paintEvent work from those pairs. The
 * repaint area is cached, so whatever changes the texts has to reset rollingWidth_.
 */
#include "Controls/PanelText.hpp"

#include <QPainter>

#include "Controls/OneLine.hpp"

#include <algorithm>
#include <functional>
#include <cmath>
#include <utility>

namespace Tollbeam::PanelText {

// Sets both text roles, because which of the two a widget paints with depends on its class. The
// rest of the widget's palette is kept.
void setColor(QWidget* w, const QColor& color) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, color);
    pal.setColor(QPalette::Text, color);
    w->setPalette(pal);
}

OneLineLabel* line(const QString& text, qreal size, const QColor& color, QFont::Weight weight, QWidget* parent) {
    auto* l = new OneLineLabel(oneLine(text), parent);
    l->setFont(Style::font(size, weight));
    setColor(l, color);
    return l;
}

QLabel* wrapping(const QString& text, qreal size, const QColor& color, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    // Left to detect the format, QLabel would render text that looks like HTML as rich text.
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

void TabularLabel::setText(const QString& text, Roll roll) {
    if (text == text_) return;
    // Has to be taken before text_ changes, since sizeHint measures text_.
    const QSize before = sizeHint();
    previous_ = std::exchange(text_, text);
    // The cached rolling area belongs to the former pair of texts; -1 matches no real width, so
    // the next call works it out again.
    rollingWidth_ = -1;
    // A new time of the same width asks for no layout.
    if (sizeHint() != before) updateGeometry();
    // Without a roll the new text is complete at once. A roll still running is stopped first, or
    // its next frame would set progress_ back below 1.
    if (roll == Roll::none || !isVisible() || Style::isSnapshot(this) || Style::reduceMotion()) {
        if (roll_) roll_->stop();
        progress_ = 1;
        update();
        return;
    }
    down_ = roll == Roll::down;
    // Made at the first roll and reused afterwards; the label is its parent and deletes it.
    if (!roll_) {
        roll_ = new QVariantAnimation(this);
        roll_->setStartValue(0.0);
        roll_->setEndValue(1.0);
        roll_->setDuration(rollMs);
        roll_->setEasingCurve(QEasingCurve::OutCubic);
        connect(roll_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            progress_ = v.toReal();
            // Only the characters that roll are drawn anew ("4:59" to "4:58": the last digit).
            update(rollingRect());
        });
    }
    roll_->stop();
    progress_ = 0;
    roll_->start();
}

// Walks both texts from their last characters to the first, with the left edges moving away from
// the trailing edge. From "9:59" to "10:00" the colon meets the colon and stays, while the leading
// "1" meets nothing: its `was` is empty and wasLeft equals wasRight.
void TabularLabel::forEachColumn(const std::function<void(const Column&)>& f) const {
    // Characters are matched from the right, as the digits of an amount are.
    Column c;
    c.nowLeft = c.wasLeft = width();
    for (qsizetype k = 0; k < std::max(text_.size(), previous_.size()); ++k) {
        const qsizetype i = text_.size() - 1 - k, j = previous_.size() - 1 - k;
        c.now = i >= 0 ? QString(text_[i]) : QString();
        c.was = j >= 0 ? QString(previous_[j]) : QString();
        c.nowRight = c.nowLeft;
        c.wasRight = c.wasLeft;
        if (!c.now.isEmpty()) c.nowLeft -= widthOf(text_[i]);
        if (!c.was.isEmpty()) c.wasLeft -= widthOf(previous_[j]);
        // The same character still rolls if something to its right changed width and so moved it;
        // the tolerance absorbs rounding in the sums.
        c.stays = c.now == c.was && std::abs(c.nowLeft - c.wasLeft) < 0.01;
        f(c);
    }
}

// The cache needs no reset, as font_ is set in the constructor and not changed after it.
qreal TabularLabel::widthOf(QChar c) const {
    auto it = widths_.constFind(c);
    if (it == widths_.cend()) it = widths_.insert(c, Style::tabularWidth(QString(c), font_));
    return *it;
}

QRect TabularLabel::rollingRect() const {
    // Text wider than the label is drawn from the left edge once the roll ends, not against the
    // trailing edge, so no part of it can be left out of the repaint.
    if (previous_.isEmpty() || sizeHint().width() > width()) return rect();
    if (rollingWidth_ == width() && rollingRect_.height() == height()) return rollingRect_;
    // Starts inside out, so that right <= left afterwards means no column rolled.
    qreal left = width(), right = 0;
    forEachColumn([&](const Column& c) {
        if (c.stays) return;
        left = std::min({left, c.nowLeft, c.wasLeft});
        right = std::max({right, c.nowRight, c.wasRight});
    });
    // A glyph may reach a little past its advance.
    rollingRect_ = right <= left ? QRect()
                                 : QRectF(left - 2, 0, right - left + 4, height()).toAlignedRect().intersected(rect());
    rollingWidth_ = width();
    return rollingRect_;
}

QVariantAnimation* TabularLabel::rolling() const {
    return roll_ && roll_->state() == QAbstractAnimation::Running ? roll_.data() : nullptr;
}

void TabularLabel::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    update();
}

// Rounded up, so a fraction of a pixel is not cut off.
QSize TabularLabel::sizeHint() const {
    const QFontMetricsF m(font_);
    return {qCeil(Style::tabularWidth(text_, font_)), qCeil(m.height())};
}

void TabularLabel::paintEvent(QPaintEvent* e) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(color_);
    const QFontMetricsF m(font_);
    const qreal baseline = (height() - m.height()) / 2.0 + m.ascent();
    // Right-aligned: a wider frame keeps the figure against its trailing edge.
    const qreal right = width();
    if (progress_ >= 1 || previous_.isEmpty()) {
        Style::drawTabular(p, QPointF(std::max<qreal>(0, right - Style::tabularWidth(text_, font_)), baseline), text_,
                           font_);
        return;
    }
    // The characters that stayed stand still, the others roll.
    const qreal travel = m.ascent() * 0.7;
    // With t at 0.25 while counting down, the old character is a quarter of the travel below the
    // baseline at opacity 0.75, and the new one three quarters above it at 0.25.
    const qreal dir = down_ ? 1 : -1;  // counting down, the old text leaves downwards and the new comes from above
    const qreal t = std::clamp(progress_, qreal(0), qreal(1));
    // A roll's frame asks for the rolling characters alone: the others are not drawn again.
    const QRect area = e->rect();
    forEachColumn([&](const Column& c) {
        // The same margin of 2 as in rollingRect. QRect::right() is the last pixel inside, hence
        // the + 1 in the comparison.
        const qreal left = std::min(c.nowLeft, c.wasLeft) - 2, right = std::max(c.nowRight, c.wasRight) + 2;
        if (right <= area.left() || left >= area.right() + 1) return;
        if (c.stays) {
            p.setOpacity(1);
            Style::drawTabular(p, QPointF(c.nowLeft, baseline), c.now, font_);
            return;
        }
        if (!c.was.isEmpty()) {
            p.setOpacity(1 - t);
            Style::drawTabular(p, QPointF(c.wasLeft, baseline + dir * travel * t), c.was, font_);
        }
        if (!c.now.isEmpty()) {
            p.setOpacity(t);
            Style::drawTabular(p, QPointF(c.nowLeft, baseline - dir * travel * (1 - t)), c.now, font_);
        }
    });
    p.setOpacity(1);
}

}  // namespace Tollbeam::PanelText
