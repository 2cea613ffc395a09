// The Sessions screen's search over every session of the usual environment
// (HOME, CLAUDE_CONFIG_DIR, CODEX_HOME, XDG_DATA_HOME), on the main thread as
// the user types: after the model's first refresh it types a title fragment, an
// id prefix and a query that matches nothing, one character at a time, then
// deletes them again. Per keystroke it times
//   filterMs  the screen's reaction to the new query (filter, groups, list layout);
//   paintMs   that plus painting the list once at 1120 × 740.
// Prints one JSON object with the median, 95th percentile and largest of each.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "Model/AppModel.hpp"
#include "Window/MainWindow.hpp"
#include "Platform/DefaultsStore.hpp"
#include "Platform/SerialExecutor.hpp"
#include "RozuVadi/Models.hpp"
#include "Window/SessionsScreen.hpp"
#include "Controls/Theme.hpp"

namespace {

struct Stats {
    double median = 0, p95 = 0, max = 0;
};

Stats stats(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.95), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: tollbeam-sessionsbench [--rounds N]\n");
            return 2;
        }
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    Tollbeam::Style::installAppLook();

    auto& model = Tollbeam::AppModel::shared();
    QObject::connect(&model, &Tollbeam::AppModel::loadingChanged, &app, [&] {
        if (!model.loading()) app.quit();
    });
    if (model.loading()) app.exec();
    model.stopTimers();

    Tollbeam::MemoryDefaultsStore store;
    Tollbeam::MainWindow nav(store, [](Tollbeam::MainWindow&) { return new QWidget; });
    Tollbeam::SessionsScreen::Options options;
    options.pending = [] { return std::vector<RozuVadi::Bridge::Request>{}; };
    options.pollQueue = std::make_shared<Tollbeam::InlineExecutor>();
    options.pollIntervalMs = 1 << 30;
    Tollbeam::SessionsScreen screen(model, nav, options);
    screen.resize(1120, 740);
    screen.show();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();

    // What a user would type: part of a title from the middle of the list, the
    // start of an id, and something that matches nothing.
    const auto& recent = model.recentSessions();
    std::vector<QString> words{QStringLiteral("zqxj")};
    if (!recent.empty()) {
        const auto& mid = recent[recent.size() / 2];
        words.insert(words.begin(), QString::fromStdString(mid->id).left(6));
        words.insert(words.begin(), QString::fromStdString(mid->displayTitle()).simplified().left(8));
    }
    std::vector<double> filter, paint;
    for (int r = 0; r < rounds; ++r)
        for (const QString& word : words) {
            std::vector<QString> typed;
            for (int n = 1; n <= word.size(); ++n) typed.push_back(word.left(n));
            for (int n = int(word.size()) - 1; n >= 0; --n) typed.push_back(word.left(n));
            for (const QString& q : typed) {
                QElapsedTimer t;
                t.start();
                screen.setQuery(q);
                const double f = t.nsecsElapsed() / 1e6;
                screen.list()->viewport()->repaint();
                filter.push_back(f);
                paint.push_back(t.nsecsElapsed() / 1e6);
            }
        }
    const Stats fs = stats(filter), ps = stats(paint);
    std::printf(
        "{\"sessions\":%zu,\"recentSessions\":%zu,\"keystrokes\":%zu,\"filterMs\":{\"median\":%.3f,\"p95\":%.3f,"
        "\"max\":%.3f},\"filterAndPaintMs\":{\"median\":%.3f,\"p95\":%.3f,\"max\":%.3f}}\n",
        model.sessions().size(), recent.size(), filter.size(), fs.median, fs.p95, fs.max, ps.median, ps.p95, ps.max);
    std::fflush(stdout);
    std::_Exit(0);  // the shared model lives for the process; no teardown to measure
}
