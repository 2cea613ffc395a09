// The "Skills & MCP" screen with a large inventory, measured offscreen: what its
// main thread spends on entering the screen, on Rescan, on a filter cleared and
// on each of ten keys typed into the filter, and its share of a core at rest
// afterwards.
//
//   tollbeam-extscalebench [--skills 2000] [--servers 200] [--rest 10] [--reduce-motion]
//
// Writes the inventory into HOME (which should be a scratch folder): that many
// personal skills under ~/.claude/skills and user MCP servers in ~/.claude.json;
// the store then runs the core's own scan on its worker. Each phase lasts from
// its action until the main thread has been quiet (under 2 % for 1 s), and its
// cost is the main thread's CPU time over that span (CLOCK_THREAD_CPUTIME_ID),
// so work left to later turns of the event loop counts too. Prints one JSON
// object.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>

#include "Controls/Controls.hpp"
#include "Controls/Theme.hpp"
#include "Model/ExtensionStore.hpp"
#include "Window/ExtensionsScreen.hpp"

namespace fs = std::filesystem;

namespace {

double threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void writeInventory(const fs::path& home, int skills, int servers) {
    for (int i = 0; i < skills; ++i) {
        const std::string name = "skill-" + std::to_string(i);
        std::string body = "---\nname: " + name + "\ndescription: Does step " + std::to_string(i) +
                           " of the release, carefully.\n---\n";
        for (int line = 0; line < 20 + i % 40; ++line) body += "Some instruction text for the agent to follow.\n";
        writeFile(home / ".claude/skills" / name / "SKILL.md", body);
    }
    std::string json = "{\"mcpServers\":{";
    for (int i = 0; i < servers; ++i)
        json += (i ? "," : "") + ("\"server-" + std::to_string(i) + "\":" +
                                  (i % 3 ? "{\"type\":\"stdio\",\"command\":\"srv\"}"
                                         : "{\"type\":\"http\",\"url\":\"https://x.test\"}"));
    json += "}}";
    writeFile(home / ".claude.json", json);
}

}  // namespace

int main(int argc, char** argv) {
    int skills = 2000, servers = 200;
    double rest = 10;
    bool reduceMotion = false;  // without the report's fade-in
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--skills" && i + 1 < argc) skills = std::atoi(argv[++i]);
        else if (a == "--servers" && i + 1 < argc) servers = std::atoi(argv[++i]);
        else if (a == "--rest" && i + 1 < argc) rest = std::atof(argv[++i]);
        else if (a == "--reduce-motion") reduceMotion = true;
        else {
            std::fprintf(stderr, "usage: tollbeam-extscalebench [--skills N] [--servers N] [--rest SECONDS] [--reduce-motion]\n");
            return 2;
        }
    }
    const char* home = std::getenv("HOME");
    if (!home || !*home) return 2;
    writeInventory(home, skills, servers);

    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    Tollbeam::Style::installAppLook();
    if (reduceMotion) Tollbeam::Style::setReduceMotion(true);

    Tollbeam::ExtensionStore::Options o;
    o.model = [] { return static_cast<Tollbeam::AppModel*>(nullptr); };
    Tollbeam::ExtensionStore store(o);
    Tollbeam::ExtensionsScreen screen(store);
    screen.resize(1120 - 237, 740);

    // The main thread's CPU, sampled every 50 ms; a phase ends once the last
    // second stayed under 2 %.
    struct Sample {
        double wall, cpu;
    };
    std::vector<Sample> samples;
    QElapsedTimer wall;
    wall.start();
    QTimer sampler;
    sampler.setInterval(50);
    QObject::connect(&sampler, &QTimer::timeout, [&] { samples.push_back({wall.nsecsElapsed() / 1e9, threadCpu()}); });

    double phaseStart = 0;
    std::function<void(double)> onQuiet;
    bool published = false;
    QTimer quiet;
    quiet.setInterval(50);
    QObject::connect(&quiet, &QTimer::timeout, [&] {
        if (!published || !onQuiet || samples.size() < 2) return;
        const Sample& last = samples.back();
        auto it = std::find_if(samples.rbegin(), samples.rend(),
                               [&](const Sample& s) { return last.wall - s.wall >= 1.0; });
        if (it == samples.rend() || (last.cpu - it->cpu) / (last.wall - it->wall) > 0.02) return;
        if (it->cpu < phaseStart) return;  // the quiet second began before the action
        auto next = std::move(onQuiet);
        onQuiet = nullptr;
        const double cost = it->cpu - phaseStart;
        QTimer::singleShot(0, &app, [next, cost] { next(cost); });
    });
    QObject::connect(&store, &Tollbeam::ExtensionStore::loadingChanged, [&] {
        if (!store.loading()) published = true;
    });

    double enterCost = -1, rescanCost = -1, filterCost = -1, restShare = -1;
    std::function<void()> afterTyping;
    // Typing: the CPU time at each key and each key's cost.
    const QString typed = QStringLiteral("skill-1234");
    std::vector<double> keyCpuAt, keyCpu;
    double typeStart = 0;
    QTimer keys;
    keys.setInterval(150);
    qsizetype next = 0;
    QObject::connect(&keys, &QTimer::timeout, [&] {
        auto* filter = screen.findChild<QLineEdit*>(QStringLiteral("filter"));
        const double now = threadCpu();
        if (!keyCpuAt.empty()) keyCpu.push_back(now - keyCpuAt.back());
        keyCpuAt.push_back(now);
        const QString ch = typed.mid(next++, 1);
        const int key = ch[0].isDigit() ? Qt::Key_0 + ch[0].digitValue()
                        : ch == "-"     ? Qt::Key_Minus
                                        : Qt::Key_A + (ch[0].toUpper().unicode() - 'A');
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, ch);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, ch);
        QCoreApplication::sendEvent(filter, &press);
        QCoreApplication::sendEvent(filter, &release);
        if (next == typed.size()) {
            keys.stop();
            published = true;
        }
    });
    const auto typeKeys = [&](QLineEdit*) {
        typeStart = threadCpu();
        next = 0;
        keys.start();
    };
    const auto begin = [&](const std::function<void()>& action, std::function<void(double)> then, bool waitForScan) {
        samples.clear();
        phaseStart = threadCpu();
        published = !waitForScan;
        onQuiet = std::move(then);
        action();
    };

    QTimer::singleShot(0, &app, [&] {
        sampler.start();
        quiet.start();
        begin([&] { screen.show(); },  // coming into view starts the scan
              [&](double c) {
                  enterCost = c;
                  auto* rescan = screen.findChild<QAbstractButton*>(QStringLiteral("rescan"));
                  begin([rescan] { rescan->click(); },
                        [&](double c2) {
                            rescanCost = c2;
                            auto* filter = screen.findChild<QLineEdit*>(QStringLiteral("filter"));
                            filter->setText(QStringLiteral("skill-19"));
                            begin([filter] { filter->clear(); },
                                  [&, filter](double c3) {
                                      filterCost = c3;
                                      // Ten keys typed into the empty filter, one every 150 ms: each
                                      // key's cost runs until the next key (or the quiet after the last).
                                      begin([&, filter] { typeKeys(filter); },
                                            [&](double c4) {
                                                keyCpu.push_back(c4 + typeStart - keyCpuAt.back());
                                                afterTyping();
                                            },
                                            true);  // quiet counts once the last key is in
                                  },
                                  false);
                        },
                        true);
              },
              true);
    });
    afterTyping = [&] {
        sampler.stop();
        quiet.stop();
        const double c0 = threadCpu();
        const double w0 = wall.nsecsElapsed() / 1e9;
        QTimer::singleShot(int(rest * 1000), &app, [&, c0, w0] {
            restShare = (threadCpu() - c0) / (wall.nsecsElapsed() / 1e9 - w0);
            app.quit();
        });
    };
    QTimer::singleShot(300000, &app, [&] { app.quit(); });
    app.exec();

    const auto& r = store.report();
    double keyMean = -1, keyWorst = -1;
    if (!keyCpu.empty()) {
        keyMean = 0;
        for (double k : keyCpu) keyMean += k / double(keyCpu.size());
        keyWorst = *std::max_element(keyCpu.begin(), keyCpu.end());
    }
    std::printf("{\"skills\":%zu,\"servers\":%zu,\"enterCpuSeconds\":%.3f,\"rescanCpuSeconds\":%.3f,"
                "\"filterClearedCpuSeconds\":%.3f,\"keyCpuSeconds\":%.4f,\"worstKeyCpuSeconds\":%.4f,"
                "\"restShare\":%.4f,\"keys\":[",
                r ? r->skills.size() : 0, r ? r->mcpServers.size() : 0, enterCost, rescanCost, filterCost, keyMean,
                keyWorst, restShare);
    for (std::size_t i = 0; i < keyCpu.size(); ++i) std::printf("%s%.4f", i ? "," : "", keyCpu[i]);
    std::printf("]}\n");
    std::fflush(stdout);
    std::_Exit(0);
}
