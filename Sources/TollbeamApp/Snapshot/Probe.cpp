/*
 * Prints what the program detects on this machine: the frontmost application, the seconds since
 * the last key press, the agent processes with their sessions, and the session in front. The
 * shared key listener and desktop lookup are fetched before the model, and the event loop then
 * runs until the model stops loading, because the session lookups that follow depend on it. The
 * exit status is 0 even when nothing is detected.
 */
#include "Snapshot/Probe.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include "Model/ActivityMonitor.hpp"
#include "Model/AppModel.hpp"
#include "Platform/DesktopApps.hpp"
#include "Platform/KeyActivity.hpp"

namespace Tollbeam::Probe {

namespace {

// A process without a host is looked up as pid 0; a missing or empty name becomes a dash, so the
// column is never blank.
std::string hostName(const std::optional<std::int32_t>& hostPid) {
    auto name = DesktopApps::shared().appName(hostPid.value_or(0));
    return name && !name->empty() ? *name : "-";
}

// The first figure of /proc/uptime; 0 when it cannot be read.
double secondsSinceBoot() {
    std::ifstream in("/proc/uptime");
    double seconds = 0;
    if (!(in >> seconds) || !std::isfinite(seconds) || seconds < 0) return 0;
    return seconds;
}

}  // namespace

int run(int argc, char** argv) {
    std::unique_ptr<QApplication> ownApp;
    // The event loops below need an application object; one that already exists is reused, since
    // Qt allows only one.
    if (!QCoreApplication::instance()) ownApp = std::make_unique<QApplication>(argc, argv);

    // Listening for keys starts now, so presses during the first refresh count.
    auto& keys = KeyActivity::shared();
    auto& apps = DesktopApps::shared();

    AppModel& model = AppModel::shared();
    while (model.loading()) {
        QEventLoop slice;
        QTimer::singleShot(100, &slice, &QEventLoop::quit);
        slice.exec();
    }

    const auto front = apps.frontmostPid();
    if (front) {
        auto name = apps.appName(*front);
        std::printf("frontmost: %s %d\n", name && !name->empty() ? name->c_str() : "?", static_cast<int>(*front));
    } else {
        std::printf("frontmost: ? 0\n");
    }

    // No key press seen (or no way to see keys): none since the computer started.
    const double idle = keys.secondsSinceLastKeyPress().value_or(secondsSinceBoot());
    std::printf("seconds since last key press: %.1f\n", idle);

    const auto processes = ActivityProbe::agentProcesses();
    for (const auto& p : processes) {
        std::string line = "  " + std::string(RozuVadi::toString(p.agent)) + " pid " + std::to_string(p.pid) +
                           " host " + hostName(p.hostPid) + " cwd " + p.cwd + " \u2192 ";
        if (auto s = model.session({p}))
            line += RozuVadi::Text::prefix(s->displayTitle(), 40) + " (" + RozuVadi::Text::prefix(s->id, 8) + ")";
        else
            line += "no session";
        std::printf("%s\n", line.c_str());
    }

    // With front 500, processes hosted by 500 are kept and those hosted by 700 or by none are
    // dropped; with no front, only processes without a host are kept.
    std::vector<AgentProcess> inFront;
    for (const auto& p : processes)
        if (front ? p.hostPid == *front : !p.hostPid) inFront.push_back(p);
    auto detected = model.session(inFront);
    std::printf("detected: %s\n", detected ? detected->displayTitle().c_str() : "none");
    std::fflush(stdout);
    return 0;
}

}  // namespace Tollbeam::Probe
