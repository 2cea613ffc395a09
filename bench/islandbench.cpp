// The island's main thread under long and many requests, measured offscreen:
// the expanded island shows each case's request in its inbox (posted into a
// scratch bridge folder as a hook posts it) while a precise 1 ms timer watches
// for the longest gap in the main thread's events, from the post until the
// card has shown for a second. Each case runs beside one ordinary request
// (a short Bash command) in the same run:
//   command5MB    a permission request whose Bash command is 5 MB
//   write5MBMixed a file write whose 5 MB content is all words that mix
//                 scripts (a Cyrillic letter in each), each shown named
//   plan2MB       a plan approval whose plan is 2 MB
//   question2000  a question with 2,000 options
//   junk500       the ordinary request among 500 junk files in the inbox
//   titles60MB    ten records with 60 MB titles and no hook process, written
//                 straight into the inbox by another program
// and, apart, how long the main thread takes to open the 5 MB command, the
// 5 MB mixed content and the 2 MB plan whole on their cards and go to their
// ends ("openWholeMs").
// Prints one JSON object: per case the median of the longest stalls over the
// rounds, the ordinary request's median, and their ratio, and the highest
// peak of the process's resident memory while a case ran (the peak is reset
// before each case).
#include "StallWatch.hpp"
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTimer>

#include "Controls/CardControls.hpp"
#include "Controls/CardShape.hpp"
#include "Controls/RequestCards.hpp"

#include "Island/NotchController.hpp"
#include "Island/NotchPanel.hpp"
#include "Model/AppModel.hpp"
#include "Platform/KeyActivity.hpp"
#include "Platform/PointerSource.hpp"
#include "Platform/ScreenInfo.hpp"
#include "RozuVadi/Bridge.hpp"

using namespace Tollbeam;
namespace fs = std::filesystem;
namespace Bridge = RozuVadi::Bridge;

namespace {

class OneScreen final : public ScreenInfo {
public:
    std::vector<ScreenDescription> screens() const override {
        ScreenDescription d;
        d.frame = QRectF(0, 0, 1920, 1080);
        d.visible = QRectF(0, 32, 1920, 1048);
        return {d};
    }
    int mainScreen() const override { return 0; }
};

// The pointer rests on the island, so it stays expanded.
class OverIsland final : public PointerSource {
public:
    std::optional<QPointF> position() const override { return QPointF(960, 120); }
};

class NoKeys final : public KeyActivity {};

// Forgets the process's peak resident memory so far.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The process's peak resident memory since the last reset, in MB.
double peakMemoryMB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
    return -1;
}

// Runs the event loop for `ms` milliseconds.
void spin(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Bridge::Request base(const std::string& id, Bridge::Kind kind) {
    Bridge::Request r;
    r.id = id;
    r.agent = "Claude Code";
    r.kind = kind;
    r.sessionId = "5b7f1c2e-0a4d-4e8b-9c61-2d3f4a5b6c7d";
    r.cwd = "/home/user/project";
    r.createdAt = Bridge::currentTime();
    r.expiresAt = r.createdAt + std::chrono::seconds(590);
    r.hookPid = std::int32_t(::getpid());
    return r;
}

Bridge::Request ordinary(const std::string& id) {
    Bridge::Request r = base(id, Bridge::Kind::permission);
    r.title = "Run a command?";
    r.detail = "ls -la ~/project && git status";
    r.toolName = "Bash";
    r.canAlwaysAllow = true;
    return r;
}

// Text of `bytes` bytes in lines of about 100 characters, as a command or a plan is.
std::string longText(std::size_t bytes, const char* word) {
    std::string s;
    s.reserve(bytes + 128);
    std::size_t line = 0;
    while (s.size() < bytes) {
        s += word;
        line += std::char_traits<char>::length(word);
        if (line > 100) {
            s += '\n';
            line = 0;
        } else {
            s += ' ';
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: tollbeam-islandbench [--rounds N]\n");
            return 2;
        }
    }
    // A scratch home: the bridge, the settings and the logs are its own.
    char home[] = "/tmp/tollbeam-islandbench-XXXXXX";
    if (!::mkdtemp(home)) return 1;
    ::setenv("HOME", home, 1);
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(v);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);

    const fs::path bridge = Bridge::root();
    Bridge::ensureDirs(bridge);
    const fs::path inbox = bridge / "inbox";

    OneScreen screens;
    OverIsland pointer;
    NoKeys keys;
    AppModel& model = AppModel::shared();
    NotchController::Options o;
    o.screens = &screens;
    o.pointer = &pointer;
    o.keys = &keys;
    o.makePanel = [](NotchController& c) -> QWidget* { return new NotchPanel(c); };
    o.requests.hooksOffer = false;
    NotchController island(model, std::move(o));

    // The stall watch: a precise 1 ms timer; any larger gap is time the main
    // thread spent elsewhere.
    double maxStallMs = 0;
    QElapsedTimer gap;
    QTimer watch;
    watchStalls(watch, gap, maxStallMs);
    gap.start();
    watch.start();
    spin(1500);  // the first refresh and the panel settle

    int serial = 0;
    auto clearInbox = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(inbox, ec)) fs::remove(e.path(), ec);
        QElapsedTimer t;
        t.start();
        while (!island.requests().empty() && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        spin(300);
    };
    double peakMB = 0;  // of the last measure
    // Posts `request` (and `extra` files first; the ids in `alsoShown`, as
    // `extra` left them, are waited for as well), then measures until the cards have shown for a second. Returns
    // the longest stall in milliseconds, or -1 when a card never showed.
    auto measure = [&](Bridge::Request request, const std::function<void()>& extra,
                       const std::vector<std::string>* alsoShown = nullptr) {
        clearInbox();
        resetPeakMemory();
        if (extra) extra();
        request.id += "-" + std::to_string(++serial);
        request.createdAt = Bridge::currentTime();
        request.expiresAt = request.createdAt + std::chrono::seconds(590);
        // The hook writes the record in a process of its own: the write is not
        // the island's time, so the watch starts once the file is there.
        Bridge::post(request, bridge);
        maxStallMs = 0;
        gap.restart();
        QElapsedTimer t;
        t.start();
        const std::vector<std::string> also = alsoShown ? *alsoShown : std::vector<std::string>{};
        auto shown = [&] {
            std::size_t found = 0;
            for (const auto& r : island.requests())
                if (r.id == request.id || std::find(also.begin(), also.end(), r.id) != also.end()) ++found;
            return found == also.size() + 1;
        };
        while (!shown() && t.elapsed() < 120'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        peakMB = peakMemoryMB();
        if (!shown()) return -1.0;
        if (QWidget* panel = island.panel()) panel->grab();  // one whole paint of the island, as shown
        spin(1000);
        peakMB = std::max(peakMB, peakMemoryMB());
        return maxStallMs;
    };

    const std::string command = longText(5u << 20, "printf");
    const std::string plan = longText(2u << 20, "step");
    auto bigCommand = [&] {
        Bridge::Request r = ordinary("command");
        r.detail = command;
        return r;
    };
    const std::string mixed = longText(5u << 20, "p\xD0\xB0ypal");
    auto bigWrite = [&] {
        Bridge::Request r = ordinary("write");
        r.title = "Create or overwrite a file";
        r.toolName = "Write";
        r.detail = "/home/user/project/install.sh";
        r.inputFields = {{"content", mixed, false}};
        return r;
    };
    auto bigPlan = [&] {
        Bridge::Request r = base("plan", Bridge::Kind::permission);
        r.title = "Approve the plan?";
        r.detail = plan;
        r.toolName = "ExitPlanMode";
        return r;
    };
    auto bigQuestion = [&] {
        Bridge::Request r = base("question", Bridge::Kind::question);
        r.title = "Pick one";
        std::vector<std::string> options;
        for (int i = 0; i < 2000; ++i) options.push_back("Option " + std::to_string(i + 1));
        r.questions = {Bridge::Question("Which file should the migration start from?", "Start", options, false)};
        return r;
    };
    auto junk = [&] {
        for (int i = 0; i < 500; ++i)
            std::ofstream(inbox / ("junk" + std::to_string(i) + ".json")) << "{\"id\": \"junk" << i << "\", " << std::string(2000, 'x');
    };

    // Ten records with 60 MB titles, valid JSON, no hook process, written by
    // another program into the inbox (each under a hidden name, then renamed)
    // a megabyte at a time, so the bench itself never holds a title.
    std::vector<std::string> bigIds;
    auto bigTitles = [&] {
        bigIds.clear();
        const std::string chunk(1u << 20, 't');
        for (int i = 0; i < 10; ++i) {
            const std::string id = "title" + std::to_string(i) + "-" + std::to_string(serial + 1);
            Bridge::Request r = base(id, Bridge::Kind::permission);
            r.hookPid.reset();
            r.toolName = "Bash";
            r.title = "@TITLE@";
            const std::string json = Bridge::encode(r);
            const auto at = json.find("@TITLE@");
            const fs::path part = inbox / ("." + r.id + ".part");
            {
                std::ofstream out(part, std::ios::binary);
                out.write(json.data(), std::streamsize(at));
                for (int mb = 0; mb < 60; ++mb) out.write(chunk.data(), std::streamsize(chunk.size()));
                out.write(json.data() + at + 7, std::streamsize(json.size() - at - 7));
            }
            fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write);
            fs::rename(part, inbox / (r.id + ".json"));
            bigIds.push_back(r.id);
        }
    };

    struct Case {
        const char* name;
        std::function<Bridge::Request()> request;
        std::function<void()> extra;
        const std::vector<std::string>* alsoShown = nullptr;
    };
    const std::vector<Case> cases = {
        {"command5MB", bigCommand, {}},
        {"write5MBMixed", bigWrite, {}},
        {"plan2MB", bigPlan, {}},
        {"question2000", bigQuestion, {}},
        {"junk500", [] { return ordinary("ordinary"); }, junk},
        {"titles60MB", [] { return ordinary("ordinary"); }, bigTitles, &bigIds},
    };
    std::map<std::string, std::vector<double>> stalls;
    std::map<std::string, double> peaks;
    for (int round = 0; round < rounds; ++round) {
        for (const Case& c : cases) {
            stalls["ordinary"].push_back(measure(ordinary("ordinary"), {}));
            peaks["ordinary"] = std::max(peaks["ordinary"], peakMB);
            stalls[c.name].push_back(measure(c.request(), c.extra, c.alsoShown));
            peaks[c.name] = std::max(peaks[c.name], peakMB);
        }
    }
    // Opening a detail whole: the card of the request as the views get it,
    // opened, read to its end and drawn, all on the main thread.
    std::map<std::string, std::vector<double>> opens;
    for (int round = 0; round < rounds; ++round)
        for (const auto& [name, make] : std::vector<std::pair<std::string, std::function<Bridge::Request()>>>{
                 {"command5MB", bigCommand}, {"write5MBMixed", bigWrite}, {"plan2MB", bigPlan}}) {
            Bridge::Request r = make();
            const auto whole = Cards::shapeForViews(r);
            PermissionCard card(r, RequestActions{});
            card.resize(440, 150);
            card.show();
            spin(100);
            auto* well = card.findChild<DetailWell*>();
            if (!well) continue;
            QElapsedTimer t;
            t.start();
            well->setOpen(true);
            QCoreApplication::processEvents();
            QKeyEvent end(QEvent::KeyPress, Qt::Key_End, Qt::NoModifier);
            if (well->reader()) QCoreApplication::sendEvent(well->reader(), &end);
            card.grab();
            opens[name].push_back(double(t.nsecsElapsed()) / 1e6);
        }
    clearInbox();
    std::error_code ec;
    fs::remove_all(home, ec);

    const double base = median(stalls["ordinary"]);
    std::printf("{\"rounds\": %d, \"ordinaryMedianMs\": %.1f, \"ordinaryPeakMB\": %.0f", rounds, base,
                peaks["ordinary"]);
    for (const Case& c : cases) {
        const double m = median(stalls[c.name]);
        std::printf(", \"%s\": {\"medianMs\": %.1f, \"worstMs\": %.1f, \"ratio\": %.2f, \"peakMB\": %.0f}", c.name,
                    m, *std::max_element(stalls[c.name].begin(), stalls[c.name].end()), base > 0 ? m / base : 0.0,
                    peaks[c.name]);
    }
    std::printf(", \"openWholeMs\": {");
    const char* comma = "";
    for (const auto& [name, times] : opens) {
        std::printf("%s\"%s\": %.1f", comma, name.c_str(), median(times));
        comma = ", ";
    }
    std::printf("}}\n");
    return 0;
}
