#pragma once

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QWidget>

#include <functional>

namespace Tollbeam {

// A soft shadow under a widget, drawn by a sibling placed just below it.
// A graphics effect on the widget itself blurs the whole widget again on
// every repaint of any part of it (a caret's blink, say); this one blurs once
// per size and then only copies the kept image.
class DropShadow final : public QWidget {
public:
    struct Look {
        QColor colour;
        qreal blurRadius = 0;
        QPointF offset;
    };
    // `shape` gives the target's outline in its own coordinates at a size;
    // `fill` is the colour the target paints inside it.
    DropShadow(QWidget* target, Look look, std::function<QPainterPath(QSize)> shape, QColor fill);

    // How many times the shadow was made (once per size of the target).
    int renders() const { return renders_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void follow();
    int margin() const;

    QWidget* target_;
    Look look_;
    std::function<QPainterPath(QSize)> shape_;
    QColor fill_;
    QImage image_;
    QSize imageFor_;
    int renders_ = 0;
};

}  // namespace Tollbeam
