#pragma once
// The island's small transitions: a view fading in or out, with an optional
// short vertical slide, drawn through a graphics effect so that the layout
// that places the view is never fought.
#include <QGraphicsEffect>
#include <QPointer>

class QVariantAnimation;
class QWidget;

namespace Tollbeam::IslandFades {

// The opacity and vertical offset a view is drawn with while it comes or goes.
class FadeSlide final : public QGraphicsEffect {
    Q_OBJECT
public:
    explicit FadeSlide(QObject* parent = nullptr) : QGraphicsEffect(parent) {}
    qreal opacity() const { return opacity_; }
    qreal offset() const { return offset_; }
    void set(qreal opacity, qreal offset);
    QRectF boundingRectFor(const QRectF& rect) const override;

protected:
    void draw(QPainter* painter) override;

private:
    qreal opacity_ = 1;
    qreal offset_ = 0;
};

// Whether a change to `w` plays a transition: it is on screen, not in an
// offscreen render, and the desktop does not ask for less motion.
bool animates(const QWidget* w);

// `w` fades in over `ms`, moving up from `slide` px below its place. Nothing
// happens when no transition plays.
QVariantAnimation* fadeIn(QWidget* w, int ms, qreal slide = 0);

// `w` leaves: it stays where it is, takes no clicks, fades out over `ms` while
// moving `slide` px down, and is then deleted. Without a transition it is
// hidden and deleted at once (after the event being handled).
void retire(QWidget* w, int ms, qreal slide = 0);

}  // namespace Tollbeam::IslandFades
