#pragma once
// Driving the app's views from the keyboard in tests: Tab through a window and
// see where the focus went, and look for the focus ring in a render.
#include <functional>
#include <vector>

#include <algorithm>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QWidget>

#include <gtest/gtest.h>

#include "AppTestSupport.hpp"
#include "Controls/KeyFocus.hpp"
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

// Whether the mouse can use `w` as it is now: shown, enabled, not passing the
// mouse through, and a control of the app's own focus handling, a button, a
// pop-up, a field to type in, a list, a slider (not a scroll bar), or anything
// else that takes the focus on a click or shows the pointing hand; a scrolling
// container or chart is none.
inline bool takesClicks(const QWidget* w) {
    if (!w->isVisible() || !w->isEnabled()) return false;
    for (const QWidget* a = w; a && !a->isWindow(); a = a->parentWidget())
        if (a->testAttribute(Qt::WA_TransparentForMouseEvents)) return false;
    if (qobject_cast<const QScrollBar*>(w)) return false;
    // A scroll area's viewport is the area's own.
    if (auto* area = qobject_cast<const QAbstractScrollArea*>(w->parentWidget()); area && area->viewport() == w)
        return false;
    // Text to select in takes the keyboard on a click (for Ctrl+A and Ctrl+C) and is
    // no control; its links are, and make it a stop for Tab.
    if (!(w->focusPolicy() & Qt::TabFocus) && w->testAttribute(Qt::WA_SetCursor) &&
        w->cursor().shape() == Qt::IBeamCursor)
        return false;
    if (Tollbeam::KeyFocus::of(w)) return true;  // a control of the app's own, by its own word
    // A scrolling container or a picture (a chart) holds controls, or none; it is none itself.
    if (qobject_cast<const QAbstractScrollArea*>(w) && !qobject_cast<const QTextEdit*>(w) &&
        !qobject_cast<const QPlainTextEdit*>(w) && !qobject_cast<const QAbstractItemView*>(w))
        return false;
    if (qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QComboBox*>(w) ||
        qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractItemView*>(w) ||
        qobject_cast<const QAbstractSlider*>(w))
        return true;
    if (auto* e = qobject_cast<const QTextEdit*>(w)) return !e->isReadOnly();
    if (auto* e = qobject_cast<const QPlainTextEdit*>(w)) return !e->isReadOnly();
    if (w->focusPolicy() & Qt::ClickFocus) return true;
    return w->testAttribute(Qt::WA_SetCursor) && w->cursor().shape() == Qt::PointingHandCursor;
}

// Every control under `root` that the mouse can use now (a control inside
// another, such as a combo box's line edit, counts once, as the outer one).
inline std::vector<QWidget*> clickableControls(QWidget* root) {
    std::vector<QWidget*> out;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (w->isWindow() || !takesClicks(w)) continue;
        bool inner = false;
        for (QWidget* a = w->parentWidget(); a && a != root; a = a->parentWidget())
            if (takesClicks(a)) inner = true;
        if (!inner) out.push_back(w);
    }
    return out;
}

// Presses Tab from where the focus is until it comes back there (or, when it
// started on no stop, to the first stop it reached), and gives every widget it
// landed on, once each, in order; a stop it started on comes last. A control
// that takes several Tabs, such as a segmented picker, counts once. Empty when
// the focus never comes round within `limit` presses.
inline std::vector<QWidget*> tabCycle(QWidget& window, int limit = 300) {
    QWidget* start = QApplication::focusWidget();
    std::vector<QWidget*> cycle;
    for (int i = 0; i < limit; ++i) {
        QWidget* at = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
        QTest::keyClick(at, Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        if (!now) return {};
        if (cycle.empty() ? now == start : now == cycle.back()) continue;  // steps within one control
        if (now == start) {
            cycle.push_back(now);
            return cycle;
        }
        if (cycle.size() > 1 && now == cycle.front()) return cycle;
        if (std::find(cycle.begin(), cycle.end(), now) != cycle.end()) return {};  // a loop that skips the first
        cycle.push_back(now);
    }
    return {};
}

// Widgets sorted by address, so that two lists compare as sets.
inline std::vector<QWidget*> asSet(std::vector<QWidget*> list) {
    std::sort(list.begin(), list.end());
    return list;
}

// Names for a failure message: each widget's class and object name.
inline QString describe(const std::vector<QWidget*>& list) {
    QStringList names;
    for (QWidget* w : list) names << QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(':') + w->objectName();
    return names.join(QStringLiteral(", "));
}

// Tab, from where the focus is, comes round through exactly the controls the
// mouse can use under `root` (the whole window when null), and each of them
// answers the keyboard with the shared focus handling (and so draws the ring).
inline ::testing::AssertionResult tabReachesEveryControl(QWidget& window, QWidget* root = nullptr) {
    const auto controls = asSet(clickableControls(root ? root : &window));
    const auto cycle = tabCycle(window);
    if (cycle.empty()) return ::testing::AssertionFailure() << "Tab never comes round";
    const auto reached = asSet(cycle);
    std::vector<QWidget*> missed, extra, bare;
    std::set_difference(controls.begin(), controls.end(), reached.begin(), reached.end(), std::back_inserter(missed));
    std::set_difference(reached.begin(), reached.end(), controls.begin(), controls.end(), std::back_inserter(extra));
    for (QWidget* w : cycle)
        if (!Tollbeam::KeyFocus::of(w)) bare.push_back(w);
    if (missed.empty() && extra.empty() && bare.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "never reached: " << describe(missed).toStdString()
                                         << "\nreached but no control: " << describe(extra).toStdString()
                                         << "\nwithout the focus handling: " << describe(bare).toStdString();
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
