// The extension scan as the app runs it, measured offscreen: the "Skills & MCP"
// screen is shown on a store of its own, which starts the scan on its worker;
// the main thread keeps running a 1 ms timer meanwhile.
//   scanSeconds   from showing the screen to the published report;
//   maxStallMs    the longest the main thread went without running its events,
//                 from the show until 0.5 s after the report was drawn;
//   skills, servers, scannedSessions   what the report holds.
// The inventory is read from HOME and the logs from CLAUDE_CONFIG_DIR, as in
// the app; `--fixture DIR` first writes a home with 50 skills and 10 MCP
// servers into DIR (which should then be HOME). Prints one JSON object.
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

#include "ExtensionStore.hpp"
#include "ExtensionsScreen.hpp"
#include "Theme.hpp"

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

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--fixture" && i + 1 < argc) {
            writeFixture(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: tollbeam-extbench [--fixture HOME]\n");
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
    Tollbeam::ExtensionStore store(o);
    Tollbeam::ExtensionsScreen screen(store);
    screen.resize(880, 740);

    double maxStallMs = 0;
    QElapsedTimer gap;
    QTimer watch;
    watch.setTimerType(Qt::PreciseTimer);
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        maxStallMs = std::max(maxStallMs, gap.nsecsElapsed() / 1e6);
        gap.restart();
    });

    QElapsedTimer clock;
    double scanSeconds = -1;
    QObject::connect(&store, &Tollbeam::ExtensionStore::loadingChanged, [&] {
        if (store.loading() || scanSeconds >= 0) return;
        scanSeconds = clock.nsecsElapsed() / 1e9;
        screen.repaint();
        QTimer::singleShot(500, &app, [&] { app.quit(); });
    });
    QTimer::singleShot(0, &app, [&] {
        gap.start();
        watch.start();
        clock.start();
        screen.show();  // coming into view starts the scan
    });
    app.exec();

    const auto& r = store.report();
    std::printf("{\"scanSeconds\":%.4f,\"maxStallMs\":%.2f,\"skills\":%zu,\"servers\":%zu,\"scannedSessions\":%lld}\n",
                scanSeconds, maxStallMs, r ? r->skills.size() : 0, r ? r->mcpServers.size() : 0,
                static_cast<long long>(r ? r->scannedSessions : 0));
    std::fflush(stdout);
    std::_Exit(0);
}
