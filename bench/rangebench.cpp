// The Spend screen's range switch, as the model does it, over every session of
// the usual environment (HOME, CLAUDE_CONFIG_DIR, CODEX_HOME, XDG_DATA_HOME):
// after the model's first refresh it switches the range (All, 30 days, 7 days,
// Today, in turn) two ways in one run:
//   before  the report built on the main thread, as the picker used to;
//   after   AppModel::rebuildReport, which builds it on the engine queue.
// Per switch it takes the longest the main thread went without running its
// events (a 1 ms timer's largest gap) from the choice until 300 ms after the
// new report was published, and for `after` also the time until it arrived.
// The screen's redraw is the same either way and is left out.
// Prints one JSON object with the median and largest of each.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "Model/AppModel.hpp"
#include "RozuVadi/UsageReport.hpp"

namespace {

struct Stats {
    double median = 0, max = 0;
};

Stats stats(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.back()};
}

void runFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: tollbeam-rangebench [--rounds N]\n");
            return 2;
        }
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);

    auto& model = Tollbeam::AppModel::shared();
    QElapsedTimer loadClock;
    loadClock.start();
    while (model.loading() && loadClock.elapsed() < 600'000) runFor(100);
    // Only the switches are measured: no refresh or live tick runs meanwhile.
    model.stopTimers();
    while (model.refreshing()) runFor(100);

    runFor(500);

    double maxGapMs = 0;
    QElapsedTimer gap;
    QTimer watch;
    watch.setTimerType(Qt::PreciseTimer);
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        maxGapMs = std::max(maxGapMs, gap.nsecsElapsed() / 1e6);
        gap.restart();
    });

    // One switch: `choose` runs from the event loop as a click would; the window
    // ends 300 ms after the report is there.
    QElapsedTimer since;
    const auto measure = [&](const std::function<void()>& choose, double* arrivalMs) {
        bool arrived = false;
        auto conn = QObject::connect(&model, &Tollbeam::AppModel::reportChanged, [&] {
            if (!arrived && arrivalMs) *arrivalMs = since.nsecsElapsed() / 1e6;
            arrived = true;
        });
        runFor(200);
        maxGapMs = 0;
        gap.start();
        watch.start();
        QTimer::singleShot(0, [&] {
            since.start();
            choose();
        });
        QElapsedTimer limit;
        limit.start();
        while (!arrived && limit.elapsed() < 600'000) runFor(5);
        runFor(300);
        watch.stop();
        QObject::disconnect(conn);
        return maxGapMs;
    };

    using Tollbeam::UsageRange;
    const UsageRange cycle[] = {UsageRange::all, UsageRange::month, UsageRange::week, UsageRange::today};
    std::vector<double> before, after, arrival;
    for (int r = 0; r < rounds; ++r) {
        for (bool async : {false, true}) {
            for (UsageRange target : cycle) {
                if (async) {
                    double ms = 0;
                    after.push_back(measure(
                        [&] {
                            model.setRange(target);
                            model.rebuildReport();
                        },
                        &ms));
                    arrival.push_back(ms);
                } else {
                    // What the picker did before: the report of the new range at once, here.
                    before.push_back(measure(
                        [&] {
                            model.setRange(target);
                            const auto& pricing = model.estimator()->pricing;
                            model.setReport(RozuVadi::UsageReport::build(model.sessions(), *pricing,
                                                                         Tollbeam::start(target),
                                                                         RozuVadi::Time::max()));
                        },
                        nullptr));
                }
            }
        }
    }

    const Stats b = stats(before), a = stats(after), t = stats(arrival);
    std::printf("{\"sessions\":%zu,\"switches\":%zu,\"beforeStallMs\":{\"median\":%.2f,\"max\":%.2f},"
                "\"afterStallMs\":{\"median\":%.2f,\"max\":%.2f},\"afterArrivalMs\":{\"median\":%.2f,\"max\":%.2f}}\n",
                model.sessions().size(), before.size(), b.median, b.max, a.median, a.max, t.median, t.max);
    std::fflush(stdout);
    std::_Exit(0);
}
