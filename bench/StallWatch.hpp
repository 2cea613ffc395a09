#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

// The stall watch of the app benches: a precise 1 ms timer on the main thread;
// any larger gap between its ticks is time the thread spent elsewhere. `worstMs`
// keeps the longest gap; the caller starts `gap` and `watch` when it begins to
// measure, and may reset `worstMs` and restart `gap` between phases.
inline void watchStalls(QTimer& watch, QElapsedTimer& gap, double& worstMs) {
    watch.setTimerType(Qt::PreciseTimer);
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&gap, &worstMs] {
        worstMs = std::max(worstMs, gap.nsecsElapsed() / 1e6);
        gap.restart();
    });
}
