/*
 * Draws a twelve-spoke wheel whose bright head moves on one spoke per timer tick. The timer lives
 * only from a show event to the next hide event, and painting reads the step that it advances.
 */
#include "Controls/Spinner.hpp"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QTimerEvent>
#include <QtMath>

#include "Controls/Theme.hpp"

namespace Tollbeam {

Spinner::Spinner(qreal diameter, QWidget* parent) : QWidget(parent), diameter_(diameter) {
    setObjectName(QStringLiteral("spinner"));
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QSize Spinner::sizeHint() const { return {qCeil(diameter_), qCeil(diameter_)}; }

void Spinner::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Twelve steps of 83 ms make 996 ms, about one turn a second. The check on timer_ keeps a
    // repeated show event from starting a second timer.
    if (!timer_ && !Style::isSnapshot(this)) timer_ = startTimer(83);
}

void Spinner::hideEvent(QHideEvent* e) {
    QWidget::hideEvent(e);
    if (timer_) killTimer(timer_);
    timer_ = 0;
}

void Spinner::timerEvent(QTimerEvent* e) {
    if (e->timerId() != timer_) return QWidget::timerEvent(e);
    step_ = (step_ + 1) % 12;
    update();
}

void Spinner::paintEvent(QPaintEvent*) {
    // Twelve spokes, the leading one brightest.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    const qreal d = std::min(r.width(), r.height());
    p.translate(r.center());
    const qreal inner = d * 0.25, outer = d * 0.48, width = std::max(d * 0.085, 1.0);
    for (int i = 0; i < 12; ++i) {
        // Steps since the head passed spoke i; the + 12 avoids a negative remainder. At step_ 2,
        // spoke 2 has age 0 (alpha 0.85) and spoke 3 age 11 (0.19).
        const int age = (step_ - i + 12) % 12;
        QPen pen(QColor(255, 255, 255, qRound((0.85 - age * 0.06) * 255)), width, Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        p.save();
        p.rotate(i * 30);
        p.drawLine(QPointF(0, -inner), QPointF(0, -outer));
        p.restore();
    }
}

}  // namespace Tollbeam
