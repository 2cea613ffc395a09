/*
 * Plays the two transitions of a view: one brings it in, the other fades it out and disposes of
 * it. Each installs a FadeSlide on the view and a QVariantAnimation that feeds it opacity and
 * offset, so the view's geometry stays untouched. Where no transition may play, the entering view
 * is left as it is and the leaving one goes without a fade.
 */
#include "Island/IslandFades.hpp"

#include <QPainter>
#include <QVariantAnimation>
#include <QWidget>

#include "Controls/Controls.hpp"

namespace Tollbeam::IslandFades {

void FadeSlide::set(qreal opacity, qreal offset) {
    if (opacity == opacity_ && offset == offset_) return;
    const bool grows = offset != offset_;
    opacity_ = opacity;
    offset_ = offset;
    if (grows) updateBoundingRect();
    update();
}

// Covers both the view's own place and the shifted picture: an offset of 4 lowers the bottom edge
// by 4 and leaves the top alone. Without the extra room the moved part would be clipped.
QRectF FadeSlide::boundingRectFor(const QRectF& rect) const {
    return rect.adjusted(0, std::min<qreal>(0, offset_), 0, std::max<qreal>(0, offset_));
}

void FadeSlide::draw(QPainter* painter) {
    if (opacity_ <= 0) return;
    QPoint at;
    const QPixmap picture = sourcePixmap(Qt::LogicalCoordinates, &at, QGraphicsEffect::NoPad);
    painter->save();
    painter->setOpacity(painter->opacity() * opacity_);
    painter->drawPixmap(QPointF(at) + QPointF(0, offset_), picture);
    painter->restore();
}

bool animates(const QWidget* w) {
    return w && w->isVisible() && !Style::isSnapshot(w) && !Style::reduceMotion();
}

QVariantAnimation* fadeIn(QWidget* w, int ms, qreal slide) {
    if (!animates(w)) return nullptr;
    auto* effect = new FadeSlide(w);
    effect->set(0, slide);
    w->setGraphicsEffect(effect);
    auto* anim = new QVariantAnimation(w);
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    anim->setDuration(ms);
    anim->setEasingCurve(QEasingCurve::OutCubic);
    // Setting another effect on the view deletes this one, so later ticks must find a null pointer
    // rather than a dead object.
    QPointer<FadeSlide> e(effect);
    QObject::connect(anim, &QVariantAnimation::valueChanged, w, [e, slide](const QVariant& v) {
        const qreal t = v.toReal();
        if (e) e->set(t, slide * (1 - t));
    });
    QObject::connect(anim, &QVariantAnimation::finished, w, [w, e] {
        // Drawn plainly once it is in: an effect costs on every paint.
        if (e && w->graphicsEffect() == e) w->setGraphicsEffect(nullptr);
    });
    anim->start(QAbstractAnimation::DeleteWhenStopped);
    return anim;
}

void retire(QWidget* w, int ms, qreal slide) {
    if (!w) return;
    if (ms <= 0 || !animates(w)) {
        // Deletion waits for the event loop, since the caller may be inside a click handler of
        // this very view.
        w->hide();
        w->setParent(nullptr);
        w->deleteLater();
        return;
    }
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Goes beneath its siblings, so that what replaces it is drawn on top.
    w->lower();
    auto* effect = new FadeSlide(w);
    w->setGraphicsEffect(effect);
    auto* anim = new QVariantAnimation(w);
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    anim->setDuration(ms);
    anim->setEasingCurve(QEasingCurve::OutCubic);
    QObject::connect(anim, &QVariantAnimation::valueChanged, w, [effect, slide](const QVariant& v) {
        const qreal t = v.toReal();
        effect->set(1 - t, slide * t);
    });
    QObject::connect(anim, &QVariantAnimation::finished, w, [w] {
        w->hide();
        w->deleteLater();
    });
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace Tollbeam::IslandFades
