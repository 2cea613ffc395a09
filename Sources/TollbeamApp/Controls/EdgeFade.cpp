#include "Controls/EdgeFade.hpp"

#include <algorithm>

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>

namespace Tollbeam {

EdgeFade::EdgeFade(int height, QWidget* over, const QColor& colour)
    : QWidget(over), height_(std::max(height, 0)), colour_(colour) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    over->installEventFilter(this);
    follow();
    // Shown with `over`, or at once when `over` is already on screen.
    show();
}

void EdgeFade::setColour(const QColor& c) {
    if (c == colour_) return;
    colour_ = c;
    update();
}

bool EdgeFade::eventFilter(QObject* watched, QEvent* e) {
    if (watched == parentWidget()) {
        switch (e->type()) {
        case QEvent::Resize:
        case QEvent::Show:
            follow();
            break;
        case QEvent::ChildAdded:
            // A row made later (a list filled in, a list set on the scroll
            // area) would otherwise cover the strip.
            raise();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, e);
}

void EdgeFade::follow() {
    const QWidget* over = parentWidget();
    const int h = std::min(height_, over->height());
    setGeometry(0, over->height() - h, over->width(), h);
    raise();
}

void EdgeFade::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QLinearGradient g(0, 0, 0, height());
    QColor clear = colour_;
    clear.setAlpha(0);
    g.setColorAt(0, clear);
    g.setColorAt(1, colour_);
    p.fillRect(rect(), g);
}

}  // namespace Tollbeam
