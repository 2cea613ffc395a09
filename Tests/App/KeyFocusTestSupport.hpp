#pragma once
// Driving the app's views from the keyboard in tests: Tab through a window and
// see where the focus went, and look for the focus ring in a render.
#include <functional>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QTest>
#include <QWidget>

#include "AppTestSupport.hpp"
#include "Controls/Theme.hpp"

namespace KeyFocusTest {

// Shows `w` as the active window, so that it has a focus widget and takes keys.
inline bool showActive(QWidget& w, QSize size) {
    w.resize(size);
    w.show();
    QApplication::setActiveWindow(&w);
    return QTest::qWaitForWindowActive(&w);
}

// Presses Tab (Shift+Tab when `forward` is false) `n` times where the focus is
// and names each widget the focus lands on.
inline std::vector<QString> tabThrough(QWidget& window, int n, const std::function<QString(QWidget*)>& name,
                                       bool forward = true) {
    std::vector<QString> out;
    for (int i = 0; i < n; ++i) {
        QWidget* at = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
        QTest::keyClick(at, forward ? Qt::Key_Tab : Qt::Key_Backtab, forward ? Qt::NoModifier : Qt::ShiftModifier);
        out.push_back(name(QApplication::focusWidget()));
    }
    return out;
}

// Pixels of the accent colour (the ring's) in `w` and its children as drawn now.
inline int ringPixels(QWidget* w) {
    const QImage image = AppTestSupport::render(w, w->size(), 2).convertToFormat(QImage::Format_ARGB32);
    const QColor accent = Tollbeam::Ink::accent();
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > 200 && std::abs(c.red() - accent.red()) < 24 && std::abs(c.green() - accent.green()) < 24 &&
                std::abs(c.blue() - accent.blue()) < 24)
                ++n;
        }
    return n;
}

}  // namespace KeyFocusTest
