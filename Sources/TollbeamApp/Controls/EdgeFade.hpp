#pragma once
// The fade at the foot of a scrolling list that lies on a solid colour: a strip
// over the last rows, from clear at its top to that colour at its bottom. On a
// solid backdrop it draws what fading the rows out would, while the rows stay
// plain widgets that paint whole. (Fading them with an opacity effect, or
// marking the list translucent, leaves pixels that are not fully drawn, and in
// a translucent window such as the island's the desktop shows through them.)
#include <QColor>
#include <QWidget>

namespace Tollbeam {

class EdgeFade final : public QWidget {
    Q_OBJECT
public:
    // A strip `height` high along the bottom edge of `over` (a scroll area's
    // viewport), above its rows, fading into `colour`. It follows the edge as
    // `over` is resized and stays above rows added later; clicks pass through
    // to the rows beneath.
    EdgeFade(int height, QWidget* over, const QColor& colour = Qt::black);
    int fadeHeight() const { return height_; }
    QColor colour() const { return colour_; }
    void setColour(const QColor& c);

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void paintEvent(QPaintEvent*) override;

private:
    void follow();
    int height_;
    QColor colour_;
};

}  // namespace Tollbeam
