#pragma once

#include <functional>
// Small text pieces of the island's panels: plain labels in the app font and a
// colour, and a label whose digits all take the same width.
#include <QLabel>
#include <QPointer>
#include <QVariantAnimation>
#include <QHash>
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

// Text with monospaced digits, drawn on one line at its natural width, against
// its trailing edge.
class TabularLabel final : public QWidget {
    Q_OBJECT
public:
    // How a new text comes in: at once, or with the characters that changed
    // rolling out and in (upwards when counting up, downwards when counting down).
    enum class Roll { none, up, down };
    static constexpr int rollMs = 350;

    TabularLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
    QString text() const { return text_; }
    void setText(const QString& text, Roll roll = Roll::none);
    QColor color() const { return color_; }
    void setColor(const QColor& color);
    // The running roll (null when none runs).
    QVariantAnimation* rolling() const;
    // What a step of the roll draws anew: the characters that change, whole height.
    QRect rollingRect() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    // One character position, matched from the right between the old and the new text.
    struct Column {
        QString now, was;
        qreal nowLeft = 0, nowRight = 0, wasLeft = 0, wasRight = 0;
        bool stays = false;  // the same character in the same place
    };
    void forEachColumn(const std::function<void(const Column&)>& f) const;

private:
    // A character's width, measured once: a roll draws many frames a second.
    qreal widthOf(QChar c) const;

    QString text_;
    QString previous_;
    QFont font_;
    QColor color_;
    qreal progress_ = 1;
    bool down_ = false;
    QPointer<QVariantAnimation> roll_;
    mutable QHash<QChar, qreal> widths_;
    mutable QRect rollingRect_;     // for the texts and width it was worked out at
    mutable int rollingWidth_ = -1;
};

}  // namespace Tollbeam::PanelText
