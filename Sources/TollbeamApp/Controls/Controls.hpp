#pragma once
// The small views every screen shares: captions, money figures, pill and wide
// buttons, the pulsing status dot, cards and screen titles, and the press
// feedback of the app's own buttons. All sizes are logical pixels.
#include <functional>
#include <optional>

#include <QAbstractButton>
#include <QColor>
#include <QLabel>
#include <QPainterPath>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include "Controls/KeyFocus.hpp"
#include "Controls/Theme.hpp"

class QDBusConnection;
class QVBoxLayout;

namespace Tollbeam {

namespace Style {

// A rounded rectangle whose corners ease into the straight edges (the smooth
// "continuous" corner); falls back to circular corners where the rectangle is
// too small for the smooth curve.
QPainterPath continuousRect(const QRectF& rect, qreal radius);
// A capsule: a rectangle whose ends are half circles.
QPainterPath capsule(const QRectF& rect);

// Position of a spring released from 0 towards 1 after `t` seconds, for a spring
// of the given response (period of the undamped spring, in seconds) and
// damping fraction (1 = no overshoot).
qreal spring(qreal t, qreal response, qreal dampingFraction);
// Seconds until such a spring stays within a thousandth of its target.
qreal springSettleTime(qreal response, qreal dampingFraction);

// The desktop's "reduce animations" choice, read from the desktop settings
// (asynchronously) and followed while the app runs by watchReduceMotion();
// false until known.
bool reduceMotion();
void setReduceMotion(bool on);
void watchReduceMotion();
// Same, on a given bus (tests).
void watchReduceMotion(const QDBusConnection& bus);

// Announces each change of reduceMotion().
class ReduceMotion : public QObject {
    Q_OBJECT
public:
    static ReduceMotion& shared();
Q_SIGNALS:
    void changed(bool on);
};

// Text with monospaced digits: every digit takes the width of the widest one, so
// changing amounts do not jitter. The font's own letter spacing and `tracking`
// are added after every character.
qreal tabularWidth(const QString& text, const QFont& font, qreal tracking = 0);
// Draws `text` from `origin` (left end of the baseline).
void drawTabular(QPainter& p, QPointF origin, const QString& text, const QFont& font, qreal tracking = 0);

}  // namespace Style

// An animation that follows a spring from its start value to its end value
// (numbers only). Its duration is the spring's settle time.
class SpringAnimation : public QVariantAnimation {
    Q_OBJECT
public:
    SpringAnimation(qreal response, qreal dampingFraction, QObject* parent = nullptr);
    // Starts from `from` (or the current value) towards `to`.
    void animate(qreal from, qreal to);
    qreal response() const { return response_; }
    qreal dampingFraction() const { return damping_; }

protected:
    QVariant interpolated(const QVariant& from, const QVariant& to, qreal progress) const override;

private:
    qreal response_;
    qreal damping_;
};

// The press feedback of the app's own buttons: while pressed the button is drawn
// at scale 0.96 about its centre and opacity 0.85, each change springing
// (response 0.25 s, damping 0.7). Attach one to a button and call apply() at the
// start of its paintEvent.
class PressStyle : public QObject {
    Q_OBJECT
public:
    static constexpr qreal pressedScale = 0.96;
    static constexpr qreal pressedOpacity = 0.85;
    static constexpr qreal response = 0.25;
    static constexpr qreal dampingFraction = 0.7;

    explicit PressStyle(QAbstractButton* button);
    // 0 when released, 1 when pressed (the spring may pass beyond either end).
    qreal amount() const { return amount_; }
    qreal scale() const { return 1 - (1 - pressedScale) * amount_; }
    qreal opacity() const;
    // Sets `p` up so that what follows is drawn with the feedback, about `rect`'s centre.
    void apply(QPainter& p, const QRectF& rect) const;
    SpringAnimation* animation() const { return animation_; }

private:
    void setPressed(bool pressed);
    QAbstractButton* button_;
    SpringAnimation* animation_;
    qreal amount_ = 0;
};

// The numeric-text transition of an amount that changes: the characters that
// differ roll out and in (upwards when the amount grows, on a spring of response
// 0.5 s and damping 0.86), the others stay. A view that draws an amount owns
// one, tells it each change and draws the amount through it.
class RollingDigits : public QObject {
    Q_OBJECT
public:
    static constexpr qreal response = 0.5;
    static constexpr qreal dampingFraction = 0.86;

    explicit RollingDigits(QWidget* host);
    // The shown text changed from `before`; `countsDown` when the amount fell. At
    // once, without a transition, while the host is off screen or in an offscreen render.
    void roll(const QString& before, bool countsDown);
    bool rolling() const { return progress_ < 1 && !previous_.isEmpty(); }
    // The running transition (null when none ran yet).
    SpringAnimation* transition() const { return transition_; }
    // Draws `text` with monospaced digits from `origin` (left end of the
    // baseline), mid-transition while one runs. Both texts are aligned at their
    // right ends, as the digits of an amount are.
    void draw(QPainter& p, QPointF origin, const QString& text, const QFont& font, qreal tracking) const;

private:
    QWidget* host_;
    QString previous_;
    bool countsDown_ = false;
    qreal progress_ = 1;
    QPointer<SpringAnimation> transition_;
};

// A label on one line: text that does not fit ends in "…".
class OneLineLabel : public QLabel {
    Q_OBJECT
public:
    explicit OneLineLabel(const QString& text = {}, QWidget* parent = nullptr);
    QSize minimumSizeHint() const override;
    // Left to right unless set: text from logs keeps its logical order. A text
    // the app wrote in the user's language is laid out in that language's direction.
    void setParagraphDirection(Qt::LayoutDirection direction);
    Qt::LayoutDirection paragraphDirection() const { return direction_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Qt::LayoutDirection direction_ = Qt::LeftToRight;
};

// The small upper-case caption: 9 pt semibold, tracking 0.9, one line.
class Eyebrow : public OneLineLabel {
    Q_OBJECT
public:
    explicit Eyebrow(const QString& text = {}, const QColor& color = Ink::tertiary(), QWidget* parent = nullptr);
    // The caption's font, for views that draw one themselves.
    static QFont captionFont();
    // Shown upper-cased; text() returns what is shown.
    void setText(const QString& text);
    void setColor(const QColor& color);
    QColor color() const { return color_; }

private:
    QColor color_;
};

// A dollar amount: Format.usd of the value in a light font with monospaced
// digits, tracking -0.3, primary when emphasised, else tertiary. Shrinks to 0.6
// of its size to fit, then ends in "…". Changed digits roll in.
class Figure : public QLabel {
    Q_OBJECT
public:
    static constexpr qreal minimumScale = 0.6;
    static constexpr qreal tracking = -0.3;
    static constexpr qreal response = 0.5;
    static constexpr qreal dampingFraction = 0.86;

    Figure(std::optional<double> value, qreal size, bool emphasis, QWidget* parent = nullptr);
    std::optional<double> value() const { return value_; }
    void setValue(std::optional<double> value);
    qreal fontSize() const { return size_; }
    bool emphasis() const { return emphasis_; }
    void setEmphasis(bool on);
    QColor color() const { return emphasis_ ? Ink::primary() : Ink::tertiary(); }
    // The scale the text is drawn at in the current width (minimumScale .. 1).
    qreal fittedScale() const;
    // The running digit transition (null when none runs).
    SpringAnimation* transition() const { return roll_->transition(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QFont fontAt(qreal scale) const;
    std::optional<double> value_;
    qreal size_;
    bool emphasis_;
    RollingDigits* roll_;
};

// The capsule button: primary (black on white), secondary (white on white 11 %)
// or quiet (secondary text, no background).
class PillButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Style { primary, secondary, quiet };
    static constexpr qreal disabledOpacity = 0.4;

    PillButton(const QString& title, Style style, bool disabled = false, std::function<void()> action = {},
               QWidget* parent = nullptr);
    Style style() const { return style_; }
    void setStyle(Style style);
    void setDisabled(bool disabled) { setEnabled(!disabled); }
    PressStyle* pressStyle() const { return press_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;
    void changeEvent(QEvent* e) override;

private:
    QFont labelFont() const;
    qreal horizontalPadding() const { return style_ == Style::quiet ? 4 : 14; }
    Style style_;
    PressStyle* press_;
};

// A 6 × 6 status dot whose ring grows and fades three times (ease-out, 1.4 s)
// each time the dot comes on screen; with reduced motion (also when it is
// switched on later), and in offscreen renders, the ring stays as a steady
// halo. The ring reaches beyond the dot, so it is drawn by a click-through
// sibling that follows the dot.
class PulseDot : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal diameter = 6;
    static constexpr qreal ringWidth = 4;
    static constexpr qreal ringOpacity = 0.6;
    static constexpr qreal ringScale = 2.2;
    static constexpr int pulseMs = 1400;
    static constexpr int pulses = 3;

    explicit PulseDot(const QColor& color, QWidget* parent = nullptr);
    ~PulseDot() override;
    QColor color() const { return color_; }
    void setColor(const QColor& color);
    // 0 = ring at rest (opacity 0.6, scale 1) … 1 = ring grown and gone.
    qreal phase() const { return phase_; }
    QVariantAnimation* animation() const { return animation_; }

    // Draws a dot centred at `centre` with its ring at `phase`, for views that paint themselves.
    static void paint(QPainter& p, QPointF centre, const QColor& color, qreal phase, bool dot = true,
                      bool ring = true);
    // All that a pulse step can change around a dot centred at `centre`: the
    // grown ring with its antialiased edge. A pulse repaints this and no more.
    static QRect ringBounds(QPointF centre);

protected:
    void paintEvent(QPaintEvent*) override;
    bool event(QEvent* e) override;

private:
    class Halo;
    class HaloSync;
    void syncHalo();
    void followReduceMotion(bool on);
    QColor color_;
    qreal phase_ = 0;
    QVariantAnimation* animation_;
    QPointer<QWidget> halo_;
    QObject* haloSync_ = nullptr;  // owned by the halo
};

// The rounded container of the window screens: its content padded on all four
// edges over a card-coloured rounded rectangle (radius 16) with a 1 pt border.
class Card : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal radius = 16;
    explicit Card(QWidget* content = nullptr, int padding = 18, QWidget* parent = nullptr);
    // Replaces the content (the old one is deleted).
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }
    int padding() const { return padding_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QVBoxLayout* layout_;
    QWidget* content_ = nullptr;
    int padding_;
};

// The heading of a window screen: the title (24 pt bold) and, when given, a
// subtitle (13 pt, secondary) 3 pt below it.
// A system symbol drawn in one colour at `size` points, centred in a fixed box
// (by default a square of the symbol's size).
class SymbolView : public QWidget {
public:
    SymbolView(QString name, qreal size, QColor color, QSizeF box, QWidget* parent = nullptr);
    SymbolView(QString name, qreal size, QColor color, QWidget* parent = nullptr)
        : SymbolView(std::move(name), size, std::move(color), QSizeF(size, size), parent) {}

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString name_;
    qreal size_;
    QColor color_;
};

class ScreenTitle : public QWidget {
    Q_OBJECT
public:
    explicit ScreenTitle(const QString& title, const std::optional<QString>& subtitle = std::nullopt,
                         QWidget* parent = nullptr);
    void setTitle(const QString& title);
    void setSubtitle(const std::optional<QString>& subtitle);
    QLabel* titleLabel() const { return title_; }
    QLabel* subtitleLabel() const { return subtitle_; }

private:
    QLabel* title_;
    QLabel* subtitle_;
};

// The full-width button of the window screens, 34 pt high: a symbol (12 pt) and
// the title (13 pt semibold), black on white when primary, else white on white 7 %,
// with the press feedback of the other buttons.
class WideButton : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int buttonHeight = 34;
    static constexpr qreal radius = 10;

    WideButton(const QString& title, const QString& icon, bool primary, std::function<void()> action = {},
               QWidget* parent = nullptr);
    QString iconName() const { return icon_; }
    void setIconName(const QString& icon);
    bool primary() const { return primary_; }
    void setPrimary(bool primary);
    PressStyle* pressStyle() const { return press_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QString icon_;
    bool primary_;
    PressStyle* press_;
};

}  // namespace Tollbeam
