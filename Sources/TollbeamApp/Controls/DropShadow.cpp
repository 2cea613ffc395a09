/*
 * Draws a blurred outline on a sibling widget that keeps just beneath its target. An event filter
 * on the target leads each move, resize, reparenting, visibility or stacking change to one method
 * that copies the target's state. Painting blurs only when the kept image no longer fits the size
 * or pixel ratio, and otherwise just copies it.
 */
#include "Controls/DropShadow.hpp"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsPathItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QPaintEvent>

#include <cmath>

namespace Tollbeam {

DropShadow::DropShadow(QWidget* target, Look look, std::function<QPainterPath(QSize)> shape, QColor fill)
    : QWidget(target->parentWidget()), target_(target), look_(look), shape_(std::move(shape)), fill_(fill) {
    setObjectName(QStringLiteral("dropShadow"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    target_->installEventFilter(this);
    // Until the target is placed it may have no parent, and then neither has its shadow.
    connect(target_, &QObject::destroyed, this, [this] { delete this; });
    follow();
}

// Room on each side for the blur plus the larger offset, rounded up, with a spare pixel: blur 20
// and offset (0, 8) give 29. Geometry and image both use it, so they must agree.
int DropShadow::margin() const {
    return int(std::ceil(look_.blurRadius + std::max(std::abs(look_.offset.x()), std::abs(look_.offset.y())))) + 1;
}

void DropShadow::follow() {
    QWidget* parent = target_->parentWidget();
    // Reparenting comes first because stackUnder() needs a sibling. setParent() also hides the
    // widget, so visibility is set last.
    if (parent != parentWidget()) setParent(parent);
    if (!parent) return;
    const int m = margin();
    setGeometry(target_->geometry().adjusted(-m, -m, m, m));
    stackUnder(target_);
    setVisible(target_->isVisibleTo(parent));
}

bool DropShadow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == target_) {
        switch (event->type()) {
        case QEvent::ParentChange:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ZOrderChange:
            follow();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void DropShadow::paintEvent(QPaintEvent* event) {
    const QSize size = target_->size();
    if (size.isEmpty()) return;
    const qreal dpr = devicePixelRatioF();
    // The first paint always renders, as a default QSize is invalid and never equals a non-empty
    // size.
    if (imageFor_ != size || image_.devicePixelRatio() != dpr) {
        // The same blur the toolkit's shadow effect draws, made once for this size.
        const int m = margin();
        QGraphicsScene scene;
        auto* item = scene.addPath(shape_(size), Qt::NoPen, fill_);
        auto* effect = new QGraphicsDropShadowEffect;
        effect->setColor(look_.colour);
        effect->setBlurRadius(look_.blurRadius);
        effect->setOffset(look_.offset);
        item->setGraphicsEffect(effect);
        // The outline starts at (0, 0), so the area begins at minus the margin. A 100 × 50 target
        // with margin 29 gives 158 × 108, or 316 × 216 pixels at ratio 2.
        const QRectF area(-m, -m, size.width() + 2 * m, size.height() + 2 * m);
        image_ = QImage((area.size() * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
        image_.setDevicePixelRatio(dpr);
        image_.fill(Qt::transparent);
        QPainter ip(&image_);
        ip.setRenderHint(QPainter::Antialiasing);
        scene.render(&ip, QRectF(QPointF(0, 0), area.size()), area);
        ip.end();
        imageFor_ = size;
        ++renders_;
    }
    QPainter p(this);
    p.setClipRegion(event->region());
    p.drawImage(QPointF(0, 0), image_);
}

}  // namespace Tollbeam
