// The extension scan as the app runs it, measured offscreen: the "Skills & MCP"
// screen is shown on a store of its own, which starts the scan on its worker;
// the main thread keeps running a 1 ms timer meanwhile.
//   scanSeconds     from showing the screen to the published report;
//   openMs          showing the screen and drawing it the first time;
//   scanStallMs     the longest the main thread went without running its events
//                   while the scan ran (after the first drawing);
//   publishStallMs  the same from the publication until 0.5 s after the report
//                   was drawn (building the tiles and tables, laying them out);
//   skills, servers, scannedSessions   what the report holds.
// The inventory is read from HOME and the logs from CLAUDE_CONFIG_DIR, as in
// the app; `--fixture DIR` first writes a home with 50 skills and 10 MCP
// servers into DIR (which should then be HOME) and scans its project folder too.
// `--whole-corpus` moves the scan's 30-day window to end at the newest log and
// widens it to the oldest, so that every log is priced whatever the files' dates
// (a generated corpus carries the dates of its sessions). Prints one JSON object.
#include "StallWatch.hpp"
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "Model/ExtensionStore.hpp"
#include "RozuVadi/ClaudeCodeReader.hpp"
#include "Controls/Controls.hpp"
#include "Window/ExtensionsScreen.hpp"
#include "Controls/Theme.hpp"

namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// 40 personal skills, 10 of a project, 6 user servers and 4 of the project.
void writeFixture(const fs::path& home) {
    const fs::path project = home / "work/app";
    for (int i = 0; i < 50; ++i) {
        const std::string name = "skill-" + std::to_string(i);
        const fs::path dir = i < 40 ? home / ".claude/skills" / name : project / ".claude/skills" / name;
        std::string body = "---\nname: " + name + "\ndescription: Does step " + std::to_string(i) +
                           " of the release, carefully.\n---\n";
        for (int line = 0; line < 40 + i * 3; ++line) body += "Some instruction text for the agent to follow.\n";
        writeFile(dir / "SKILL.md", body);
    }
    std::string servers = "{\"mcpServers\":{";
    for (int i = 0; i < 6; ++i)
        servers += (i ? "," : "") + ("\"user-" + std::to_string(i) + "\":{\"type\":\"stdio\",\"command\":\"srv\"}");
    servers += "},\"projects\":{\"" + project.string() + "\":{\"mcpServers\":{";
    for (int i = 0; i < 4; ++i)
        servers += (i ? "," : "") + ("\"proj-" + std::to_string(i) + "\":{\"type\":\"http\",\"url\":\"https://x\"}");
    servers += "}}}}";
    writeFile(home / ".claude.json", servers);
}

// The modification times of the Claude Code logs, oldest and newest.
std::pair<RozuVadi::Time, RozuVadi::Time> logSpan() {
    RozuVadi::Time oldest = RozuVadi::Time::max(), newest = RozuVadi::Time::min();
    for (const auto& f : RozuVadi::ClaudeCodeReader().sessionFiles()) {
        std::error_code ec;
        const auto m = fs::last_write_time(f, ec);
        if (ec) continue;
        const auto t = std::chrono::time_point_cast<std::chrono::microseconds>(
            std::chrono::file_clock::to_sys(m));
        oldest = std::min(oldest, t);
        newest = std::max(newest, t);
    }
    return {oldest, newest};
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<fs::path> fixture;
    bool wholeCorpus = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--fixture" && i + 1 < argc) {
            fixture = argv[++i];
            writeFixture(*fixture);
        } else if (a == "--reduce-motion") {
            Tollbeam::Style::setReduceMotion(true);
        } else if (a == "--whole-corpus") {
            wholeCorpus = true;
        } else {
            std::fprintf(stderr, "usage: tollbeam-extbench [--fixture HOME] [--whole-corpus]\n");
            return 2;
        }
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    Tollbeam::Style::installAppLook();

    // The store scans without a model: the app's model would add its project
    // folders, which the fixture's project is one of.
    Tollbeam::ExtensionStore::Options o;
    o.model = [] { return static_cast<Tollbeam::AppModel*>(nullptr); };
    std::optional<RozuVadi::Time> now;
    std::int64_t days = Tollbeam::ExtensionStore::days;
    if (wholeCorpus) {
        const auto [oldest, newest] = logSpan();
        if (newest > oldest) {
            now = newest + std::chrono::seconds(1);
            days = std::max<std::int64_t>(days, std::chrono::duration_cast<std::chrono::hours>(newest - oldest).count() / 24 + 2);
        }
    }
    std::vector<std::string> extraProjects;
    if (fixture) extraProjects.push_back((*fixture / "work/app").string());
    o.scanner = [now, days, extraProjects](const std::shared_ptr<const RozuVadi::PricingTable>& pricing, std::int64_t,
                                           std::vector<std::string> projects) {
        projects.insert(projects.end(), extraProjects.begin(), extraProjects.end());
        return RozuVadi::ExtensionScanner::scan(pricing, days, projects,
                                                now.value_or(RozuVadi::ExtensionScanner::currentTime()));
    };
    Tollbeam::ExtensionStore store(o);
    // The screen's own work at publication, apart from the layout and drawing after it.
    QElapsedTimer publishing;
    double buildMs = 0;
    QObject::connect(&store, &Tollbeam::ExtensionStore::reportChanged, [&] { publishing.start(); });
    Tollbeam::ExtensionsScreen screen(store);
    screen.resize(880, 740);

    double maxStallMs = 0;  // of the current phase
    double openMs = -1, scanStallMs = 0;
    QElapsedTimer gap;
    QTimer watch;
    watchStalls(watch, gap, maxStallMs);

    QElapsedTimer clock;
    double scanSeconds = -1;
    QObject::connect(&store, &Tollbeam::ExtensionStore::loadingChanged, [&] {
        if (store.loading() || scanSeconds >= 0) return;
        buildMs = publishing.nsecsElapsed() / 1e6;
        scanSeconds = clock.nsecsElapsed() / 1e9;
        scanStallMs = maxStallMs;
        maxStallMs = 0;
        // The stall of the publication includes this drawing.
        QTimer::singleShot(500, &app, [&] { app.quit(); });
    });
    QTimer::singleShot(0, &app, [&] {
        gap.start();
        watch.start();
        clock.start();
        screen.show();  // coming into view starts the scan
        screen.repaint();
        openMs = clock.nsecsElapsed() / 1e6;
        gap.restart();
    });
    app.exec();

    const auto& r = store.report();
    std::printf("{\"scanSeconds\":%.4f,\"openMs\":%.2f,\"scanStallMs\":%.2f,\"publishStallMs\":%.2f,"
                "\"buildMs\":%.2f,\"skills\":%zu,\"servers\":%zu,\"scannedSessions\":%lld}\n",
                scanSeconds, openMs, scanStallMs, maxStallMs, buildMs, r ? r->skills.size() : 0, r ? r->mcpServers.size() : 0,
                static_cast<long long>(r ? r->scannedSessions : 0));
    std::fflush(stdout);
    std::_Exit(0);
}
