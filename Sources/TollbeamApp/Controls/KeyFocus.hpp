#pragma once
// Keyboard use of the app's own controls: every control the mouse can use is a
// stop that Tab and Shift+Tab reach in reading order, shows a ring while the
// keyboard put the focus there (never after a click), and answers Space and
// Return. Controls join once, where they are made; the app's windows then move
// the focus through the stops in the order a reader meets them, whatever order
// the widgets were made in.
#include <functional>
#include <vector>

#include <QMarginsF>
#include <QObject>
#include <QPainterPath>
#include <QPointer>

class QPainter;
class QWidget;

namespace Tollbeam {

namespace Style {
inline constexpr qreal focusRingWidth = 2;
// The keyboard-focus ring: a band focusRingWidth wide in the accent colour,
// just inside `shape`, so it follows the control's own outline.
void paintFocusRing(QPainter& p, const QPainterPath& shape);
}  // namespace Style

class KeyFocus : public QObject {
    Q_OBJECT
public:
    // The ring's outline in the control's coordinates.
    using Shape = std::function<QPainterPath(const QWidget& control)>;
    struct Options {
        Shape shape;                              // empty: no ring is drawn
        std::function<void()> activate;           // Space and Return; empty: a button clicks
        std::function<bool(bool forward)> step;   // moves within the control; false at its end
        // A text field: the ring is drawn over its box (`frame`, which `shape` then
        // outlines) rather than over the field, and a click still gives it the focus.
        QWidget* frame = nullptr;
    };

    // Makes `control` a stop (again, with new options, when it is one already).
    static KeyFocus* attach(QWidget* control, Options options);
    static KeyFocus* of(const QWidget* control);

    // The control's rectangle, less `inset`, as a capsule or a rounded rectangle.
    static Shape capsule(QMarginsF inset = {});
    static Shape rounded(qreal radius, QMarginsF inset = {});

    QWidget* control() const { return control_; }
    // Whether the focus came from the keyboard the last time the control got it.
    bool fromKeyboard() const { return keyboard_; }
    // The control holds the focus, and the keyboard put it there.
    bool ringShown() const;
    // The widget that draws the ring over the control; null while none is shown.
    QWidget* ring() const;
    // The outline moved (a list's focused row changed or scrolled): redraw it.
    void updateRing();

    // The stops under `root`, in reading order: a container's children in the
    // order of its layout (rows top to bottom, items left to right), then any
    // placed by hand, top to bottom.
    static std::vector<QWidget*> readingOrder(QWidget* root);
    // Moves the focus from `from` to the next (or previous) stop of its window in
    // reading order, wrapping at the ends; false when the window has none.
    static bool moveFocus(QWidget* from, bool forward);

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    class Ring;
    class Navigator;
    KeyFocus(QWidget* control, Options options);
    void sync();
    bool activate();
    QWidget* host() const;

    QWidget* control_;
    Options options_;
    bool keyboard_ = false;
    QPointer<Ring> ring_;
};

}  // namespace Tollbeam
