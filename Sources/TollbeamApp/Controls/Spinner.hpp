#pragma once
#include <QWidget>

namespace Tollbeam {

// A small spinning progress indicator; it stands still in offscreen renders.
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(qreal diameter, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void timerEvent(QTimerEvent*) override;

private:
    qreal diameter_;
    int step_ = 0;
    int timer_ = 0;
};

}  // namespace Tollbeam
