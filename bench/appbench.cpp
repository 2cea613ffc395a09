// The desktop application's model as it runs at start, measured offscreen over
// the usual environment (HOME, CLAUDE_CONFIG_DIR, CODEX_HOME, XDG_DATA_HOME):
//   firstTotalSeconds  from the process's start to the first published today's total;
//   maxStallMs         the longest the main thread went without running its events
//                      while the first refreshes ran (a 1 ms timer's largest gap);
//   idleCpuPercent     the process's CPU time over `--idle` seconds (default 60)
//                      after the first refresh, as a share of one core;
//   peakRssKiB         the largest resident set of the whole run.
// Prints one JSON object.
#include "StallWatch.hpp"
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "Model/AppModel.hpp"

namespace {

// Seconds since this process started, from the kernel's start time.
double sinceProcessStart() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long start = 0;
    for (int i = 3; i <= 22 && rest >> field; ++i)
        if (i == 22) start = std::stoull(field);
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 -
           static_cast<double>(start) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    double idleSeconds = 60;
    int stallRefreshes = 3;  // the first refresh and the next ones, watched for stalls
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--idle" && i + 1 < argc) idleSeconds = std::atof(argv[++i]);
        else if (a == "--stall-refreshes" && i + 1 < argc) stallRefreshes = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: tollbeam-appbench [--idle SECONDS] [--stall-refreshes N]\n");
            return 2;
        }
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);

    double firstTotal = -1;
    double maxStallMs = 0;
    int published = 0;
    double idleCpu = 0;

    // The stall watch: a precise 1 ms timer; any larger gap is time the main
    // thread spent elsewhere.
    QElapsedTimer gap;
    QTimer watch;
    watchStalls(watch, gap, maxStallMs);
    gap.start();
    watch.start();

    auto& model = Tollbeam::AppModel::shared();
    auto firstPublished = [&] {
        if (firstTotal < 0) firstTotal = sinceProcessStart();
    };
    QObject::connect(&model, &Tollbeam::AppModel::todayTotalChanged, firstPublished);
    QObject::connect(&model, &Tollbeam::AppModel::loadingChanged, firstPublished);  // a total of 0 is not announced
    double idleStart = 0;
    QObject::connect(&model, &Tollbeam::AppModel::lastRefreshChanged, [&] {
        if (++published != stallRefreshes) return;
        // Stop watching (the watch itself costs CPU) and idle.
        watch.stop();
        idleStart = cpuSeconds();
        QTimer::singleShot(static_cast<int>(idleSeconds * 1000), [&] {
            idleCpu = cpuSeconds() - idleStart;
            app.quit();
        });
    });
    app.exec();

    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf(
        "{\"sessions\":%zu,\"firstTotalSeconds\":%.4f,\"todayTotal\":%.4f,\"maxStallMs\":%.2f,\"idleSeconds\":%.1f,"
        "\"idleCpuPercent\":%.3f,\"peakRssKiB\":%ld}\n",
        model.sessions().size(), firstTotal, model.todayTotal(), maxStallMs, idleSeconds,
        100 * idleCpu / idleSeconds, u.ru_maxrss);
    std::fflush(stdout);
    std::_Exit(0);  // the model lives for the process; no teardown to measure
}
