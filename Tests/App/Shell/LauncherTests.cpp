/*
 * Tests the start of the app at two levels. The first tests call the launcher's parsing, the
 * copying of former defaults, the shortcut filter and the search for other copies directly, with
 * in-memory stores and a made-up process folder in place of the real ones. The RunningApp tests
 * then start the built program as a child process with a throwaway home, wait for signs of
 * progress in /proc or in the files it makes, and judge it by exit status, output and what is left
 * on disk. Signals are sent after one of these waits, since a signal that comes too early ends the
 * process by default action.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>

#include <QKeyEvent>
#include <QProcess>
#include <QTest>
#include <QWidget>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "Shell/AppDelegate.hpp"
#include "Shell/Launcher.hpp"
#include "Platform/DefaultsStore.hpp"
#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/Bridge.hpp"
#include "RozuVadi/JSONL.hpp"
#include "Model/Settings.hpp"
#include "TestSupport.hpp"

using namespace Tollbeam;
using Launcher::Mode;
using Launcher::parseCommandLine;
namespace fs = std::filesystem;

namespace {

// Makes a new folder under the system's temporary one and returns its path, or an empty path on
// failure. mkdtemp overwrites the six X characters in place, which is why it is given a mutable
// string and not the path itself. The caller removes the folder.
fs::path scratch(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("tollbeam-" + name + "-XXXXXX");
    std::string s = dir.string();
    if (!::mkdtemp(s.data())) return {};
    return s;
}

}  // namespace

// Each row goes through parseCommandLine and is compared as a whole Mode, so a field that a row
// does not name must come back with its default value. The program name is part of the arguments,
// as it is in argv.
TEST(Launcher, CommandLineModesInOrderWithWholeArgumentsOnly) {
    using K = Mode::Kind;
    struct Case {
        std::vector<std::string> args;
        Mode mode;
    };
    // The refusal text is part of the compared value, so a change of wording in the launcher has
    // to be made here too.
    const auto refused = [](const char* line) { return Mode{.kind = K::refused, .refusal = line}; };
    const Mode windowNeeds = refused(
        "Tollbeam: --window-preview needs a screen and a PNG path (--window-preview <screen> <png>).");
    const Mode settingsNeeds = refused("Tollbeam: --settings-preview needs a PNG path (--settings-preview <png>).");
    const Mode shotsNeeds = refused("Tollbeam: --shots needs a folder (--shots <folder>).");
    const Mode siteNeeds = refused(
        "Tollbeam: --site needs a rendering mode (--window-preview, --settings-preview, --question-preview, --shots "
        "or --snapshot).");
    const Mode demoNeeds = refused("Tollbeam: --demo needs --settings-preview.");
    // An expected {} is the default Mode, which unknown flags and near misses such as --probe=1 or
    // --PROBE also give. Worked example: in "--site --window-preview --site chat --other chat.png
    // extra" the flags are skipped, chat becomes the screen, chat.png the path, and extra is
    // ignored. An offset has to be a number as a whole: -40.5 is kept, while 12px, lots and nan
    // give 0.
    const Case cases[] = {
        {{"Tollbeam"}, {}},
        {{"Tollbeam", "--unknown", "-x", "file"}, {}},
        {{"Tollbeam", "--probe"}, {.kind = K::probe}},
        {{"Tollbeam", "--snapshot", "a.png", "--probe"}, {.kind = K::probe}},
        {{"Tollbeam", "--window-preview", "--probe"}, {.kind = K::probe}},
        {{"Tollbeam", "--probe=1"}, {}},
        {{"Tollbeam", "--PROBE"}, {}},
        {{"Tollbeam", "--window-preview", "spend", "w.png"}, {.kind = K::windowPreview, .screen = "spend", .png = "w.png"}},
        // Flags stand anywhere: the screen and the path are the arguments that are not flags.
        {{"Tollbeam", "--window-preview", "chat", "--site", "chat.png"},
         {.kind = K::windowPreview, .screen = "chat", .png = "chat.png"}},
        {{"Tollbeam", "--site", "--window-preview", "--site", "chat", "--other", "chat.png", "extra"},
         {.kind = K::windowPreview, .screen = "chat", .png = "chat.png"}},
        {{"Tollbeam", "--settings-preview", "--demo", "--bottom", "s.png"}, {.kind = K::settingsPreview, .png = "s.png"}},
        // A mode without its arguments is refused, saying what it needs.
        {{"Tollbeam", "--window-preview"}, windowNeeds},
        {{"Tollbeam", "--window-preview", "sessions"}, windowNeeds},
        {{"Tollbeam", "--window-preview", "chat", "--site"}, windowNeeds},
        {{"Tollbeam", "--settings-preview"}, settingsNeeds},
        {{"Tollbeam", "--settings-preview", "--demo"}, settingsNeeds},
        {{"Tollbeam", "--question-preview"},
         refused("Tollbeam: --question-preview needs a PNG path (--question-preview <png> [<offset>]).")},
        {{"Tollbeam", "--shots"}, shotsNeeds},
        {{"Tollbeam", "--snapshot"}, refused("Tollbeam: --snapshot needs a PNG path (--snapshot <png>).")},
        // The first mode flag decides; another mode's flag ends its arguments, so
        // one mode never takes the other's path.
        {{"Tollbeam", "--window-preview", "spend", "--settings-preview", "s.png"}, windowNeeds},
        {{"Tollbeam", "--settings-preview", "s.png", "--window-preview", "spend"}, windowNeeds},
        {{"Tollbeam", "--window-preview", "spend", "w.png", "--settings-preview", "s.png"},
         {.kind = K::windowPreview, .screen = "spend", .png = "w.png"}},
        {{"Tollbeam", "--snapshot", "a.png", "--shots"}, shotsNeeds},
        {{"Tollbeam", "--settings-preview", "--settings-preview"}, settingsNeeds},
        {{"Tollbeam", "--question-preview", "q.png"}, {.kind = K::questionPreview, .png = "q.png", .scrollTo = 0}},
        {{"Tollbeam", "--question-preview", "q.png", "120"}, {.kind = K::questionPreview, .png = "q.png", .scrollTo = 120}},
        {{"Tollbeam", "--question-preview", "q.png", "-40.5"}, {.kind = K::questionPreview, .png = "q.png", .scrollTo = -40.5}},
        {{"Tollbeam", "--question-preview", "q.png", "lots"}, {.kind = K::questionPreview, .png = "q.png", .scrollTo = 0}},
        {{"Tollbeam", "--question-preview", "q.png", "12px"}, {.kind = K::questionPreview, .png = "q.png", .scrollTo = 0}},
        {{"Tollbeam", "--question-preview", "q.png", "nan"}, {.kind = K::questionPreview, .png = "q.png", .scrollTo = 0}},
        {{"Tollbeam", "--shots", "out"}, {.kind = K::shots, .shotsDir = "out"}},
        // --shots beats --snapshot, wherever each stands.
        {{"Tollbeam", "--snapshot", "a.png", "--shots", "out"}, {.kind = K::shots, .shotsDir = "out"}},
        {{"Tollbeam", "--snapshot=a.png"}, {}},
        // Only the first occurrence counts.
        {{"Tollbeam", "x", "--snapshot", "a.png", "--snapshot"}, {.kind = K::snapshot, .png = "a.png"}},
        // The program path takes part like any argument.
        {{"--probe"}, {.kind = K::probe}},
        // Asking for help or the version does nothing else, whatever else the line asks.
        {{"Tollbeam", "--help"}, {.kind = K::help}},
        {{"Tollbeam", "-h"}, {.kind = K::help}},
        {{"Tollbeam", "--snapshot", "a.png", "--help"}, {.kind = K::help}},
        {{"Tollbeam", "--version", "-h"}, {.kind = K::help}},
        {{"Tollbeam", "--probe", "--version"}, {.kind = K::version}},
        {{"Tollbeam", "--window-preview", "--version"}, {.kind = K::version}},
        {{"Tollbeam", "-help"}, {}},
        {{"Tollbeam", "--help=1"}, {}},
        // A flag for a mode the line does not ask for is refused, not an app start.
        {{"Tollbeam", "--site"}, siteNeeds},
        {{"Tollbeam", "--demo"}, demoNeeds},
        {{"Tollbeam", "--bottom"}, refused("Tollbeam: --bottom needs --settings-preview.")},
        {{"Tollbeam", "--unknown", "--demo", "--site"}, demoNeeds},
        {{"Tollbeam", "--snapshot", "a.png", "--demo"}, demoNeeds},
        {{"Tollbeam", "--window-preview", "spend", "w.png", "--bottom"},
         refused("Tollbeam: --bottom needs --settings-preview.")},
        {{"Tollbeam", "--probe", "--site", "--demo"}, {.kind = K::probe}},
        {{"Tollbeam", "--shots", "out", "--site"}, {.kind = K::shots, .shotsDir = "out"}},
        {{"Tollbeam", "--site", "--snapshot", "a.png"}, {.kind = K::snapshot, .png = "a.png"}},
        {{"Tollbeam", "--question-preview", "--site", "q.png"}, {.kind = K::questionPreview, .png = "q.png"}},
        {{"Tollbeam", "--settings-preview", "--site", "s.png", "--bottom", "--demo"},
         {.kind = K::settingsPreview, .png = "s.png"}},
    };
    for (const auto& c : cases) {
        std::string line;
        // The arguments are joined again so that a failure names the command line it came from.
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(parseCommandLine(c.args), c.mode) << line;
    }
}

// Covers which value wins, that the copy happens once, and what is done with stores that are
// empty, flagged with the wrong type, damaged or missing.
TEST(Launcher, FormerDefaultsAreCopiedOnceWithTheFirstDomainWinning) {
    const auto date = RozuVadi::Dates::parse(std::string_view("2026-01-05T10:00:00Z")).value();
    // "odd" holds an array, a kind the typed getters do not serve, to show that the presence of a
    // key decides and not whether its value can be read.
    MemoryDefaultsStore standard(nlohmann::json{{"away.sound", "Ping"}, {"odd", nlohmann::json::array()}});
    MemoryDefaultsStore first(nlohmann::json{{"away.on", true}, {"dailyBudget", 12.5}, {"away.sound", "Basso"}});
    MemoryDefaultsStore second(nlohmann::json{{"away.on", false},
                                              {"weeklyBudget", 40},
                                              {"odd", "replaced?"},
                                              {"awake.lidHeldSince", {{"date", "2026-01-05T10:00:00Z"}}},
                                              {"nested", {{"a", 1}, {"b", 2}}}});
    // The order of the list is the order of precedence: away.on is true in first and false in
    // second, and ends up true, while weeklyBudget is found in second alone and is taken from
    // there.
    Launcher::migrateLegacyDefaults(standard, {&first, &second});
    EXPECT_EQ(standard.boolean("away.on"), true) << "the first domain wins";
    EXPECT_EQ(standard.number("dailyBudget"), 12.5);
    EXPECT_EQ(standard.integer("weeklyBudget"), 40);
    EXPECT_EQ(standard.date("awake.lidHeldSince"), date);
    EXPECT_EQ(standard.string("away.sound"), "Ping") << "a key already set keeps its value";
    EXPECT_TRUE(standard.snapshot()["odd"].is_array()) << "a present key is never replaced, even one we cannot read";
    EXPECT_FALSE(standard.contains("nested")) << "a value of no kind of ours is not copied";
    EXPECT_EQ(standard.boolean(DefaultsKeys::migratedFromTallowcap), true);

    // A later start copies nothing, even when the former domains changed.
    MemoryDefaultsStore changed(nlohmann::json{{"away.repeat", false}, {"connectOfferDismissed", true}});
    // Comparing the number of writes also catches a second run that stores the same values or the
    // flag again, which a look at the contents would miss.
    const int writes = standard.writes();
    Launcher::migrateLegacyDefaults(standard, {&changed, &second});
    EXPECT_EQ(standard.writes(), writes);
    EXPECT_FALSE(standard.contains("away.repeat"));

    // Both domains empty (or missing): the flag is set all the same.
    MemoryDefaultsStore fresh, none1, none2;
    // The whole snapshot is compared, so the flag has to be the one thing written. Setting it even
    // with nothing to copy keeps a later start from copying.
    Launcher::migrateLegacyDefaults(fresh, {&none1, &none2});
    EXPECT_EQ(fresh.snapshot(), (nlohmann::json{{"migratedFromTallowcap", true}}));
    // A text "true" is not the flag: the copy runs.
    MemoryDefaultsStore textFlag(nlohmann::json{{"migratedFromTallowcap", "true"}});
    Launcher::migrateLegacyDefaults(textFlag, {&first});
    EXPECT_EQ(textFlag.boolean("away.on"), true);

    // Files: a damaged settings file is left alone; a missing one is created.
    const fs::path dir = scratch("migrate");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a store opens it. The text breaks off inside the word true, so it cannot be
    // parsed as JSON.
    std::ofstream(dir / "broken.json") << "{\"away.on\": tru";
    FileDefaultsStore broken(dir / "broken.json"), missing(dir / "missing.json");
    Launcher::migrateLegacyDefaults(broken, {&first});
    Launcher::migrateLegacyDefaults(missing, {&first});
    // Read as raw text rather than through a store, because the point is that the bytes on disk
    // are unchanged.
    std::ifstream in(dir / "broken.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"away.on\": tru");
    EXPECT_TRUE(broken.damaged());
    EXPECT_FALSE(missing.damaged());
    // A new store reads the file again, so this checks what reached the disk and not what the
    // first store still holds in memory.
    EXPECT_EQ(FileDefaultsStore(dir / "missing.json").boolean(DefaultsKeys::migratedFromTallowcap), true);
    fs::remove_all(dir);
}

// The quit action is replaced by a counter, so the test process survives its own Ctrl+Q.
TEST(AppShortcuts, CtrlQQuitsAndCtrlWClosesTheWindowTheKeyWentTo) {
    int quits = 0;
    AppShortcuts shortcuts([&] { ++quits; });
    // A filter on the application object sees the events of every widget in the GUI thread, so the
    // keys can go to a child with no shortcut handling of its own.
    qApp->installEventFilter(&shortcuts);
    QWidget window;
    auto* child = new QWidget(&window);
    window.show();
    // Neither a bare Q nor Ctrl+Shift+Q may quit: Control has to be the one modifier held.
    QTest::keyClick(child, Qt::Key_Q);
    QTest::keyClick(child, Qt::Key_Q, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(quits, 0);
    QTest::keyClick(child, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(window.isVisible());
    // The key goes to the child, yet its top-level window has to close.
    QTest::keyClick(child, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(window.isVisible());
    // qApp is shared with the other tests in this binary, so the filter is taken off again.
    qApp->removeEventFilter(&shortcuts);
}

// Builds a folder laid out like /proc, with an exe link and an environ file for each process, so
// the search can be tested without real processes. The quit column says which entries have to be
// found.
TEST(AppDelegate, OtherCopiesAreThisUsersProcessesWithOurExactNamesAndHome) {
    const fs::path proc = scratch("proc");
    const fs::path home = "/home/someone";
    struct Entry {
        const char* pid;
        const char* exe;
        const char* environ;
        bool quit;
    };
    // Variables in environ are separated by NUL bytes, so the string holds them too. Adding '\0'
    // as a character appends it, where a literal would end at it.
    const std::string homeEnv = std::string("PATH=/bin") + '\0' + "HOME=" + home.string() + '\0';
    const Entry entries[] = {
        {"101", "/opt/tollbeam/Tollbeam", homeEnv.c_str(), true},
        {"102", "/Applications/TollbeamApp", homeEnv.c_str(), true},
        {"103", "/usr/bin/Tallowcap", homeEnv.c_str(), true},
        {"104", "/usr/bin/TallowcapApp", homeEnv.c_str(), true},
        {"105", "/opt/tollbeam/Tollbeam (deleted)", homeEnv.c_str(), true},
        {"201", "/opt/tollbeam/tollbeam", homeEnv.c_str(), false},  // the helper
        {"202", "/opt/tollbeam/TollbeamAppTests", homeEnv.c_str(), false},
        {"203", "/usr/bin/tollbeam-app", homeEnv.c_str(), false},
        {"204", "/opt/tollbeam/Tollbeam", "HOME=/tmp/another-home", false},
        {"300", "/opt/tollbeam/Tollbeam", homeEnv.c_str(), false},  // this process
        {"self", "/opt/tollbeam/Tollbeam", homeEnv.c_str(), false},
    };
    for (const auto& e : entries) {
        fs::create_directories(proc / e.pid);
        // The link targets need not exist, since creating a symlink does not check them. "
        // (deleted)" is what the kernel adds to the link when the running file has been removed or
        // replaced.
        fs::create_symlink(e.exe, proc / e.pid / "exe");
        // A plain C string would end at the first NUL: of homeEnv's 29 bytes just the 9 of
        // PATH=/bin would be written, and HOME would be lost. Comparing pointers finds the rows
        // that share homeEnv and gives them its full size; homeEnv must therefore not change once
        // the table is built.
        std::ofstream(proc / e.pid / "environ", std::ios::binary)
            << std::string(e.environ, e.environ == homeEnv.c_str() ? homeEnv.size() : std::strlen(e.environ));
    }
    // The vectors are compared in order, so the result has to come sorted by process id as the
    // table is, whatever order the folder is read in.
    std::vector<pid_t> expected;
    for (const auto& e : entries)
        if (e.quit) expected.push_back(std::stoi(e.pid));
    // Giving a folder to another user takes root, so this part is left out for anyone else. The
    // owner of the process folder stands for the owner of the process.
    if (::getuid() == 0) {
        // Another user's copy is never asked.
        fs::create_directories(proc / "400");
        fs::create_symlink("/opt/tollbeam/Tollbeam", proc / "400" / "exe");
        std::ofstream(proc / "400" / "environ", std::ios::binary) << homeEnv;
        ASSERT_EQ(::lchown((proc / "400").c_str(), 12345, 12345), 0);
    }
    // 300 is passed as our own process id, which is why that entry is expected to be left out
    // although its name and home match.
    EXPECT_EQ(otherInstances(proc, ::getuid(), 300, home), expected);

    // Of those, only a copy of this very program file is asked to re-open.
    const fs::path program = "/opt/tollbeam/Tollbeam";
    const std::pair<pid_t, bool> sameBuild[] = {
        {101, true}, {102, false}, {103, false}, {105, false} /* replaced since it started */, {999, false} /* gone */};
    for (const auto& [pid, same] : sameBuild) EXPECT_EQ(runsProgram(proc, pid, program), same) << pid;
    // 101 matched the real path above, so the empty path is the sole reason for the refusal here.
    EXPECT_FALSE(runsProgram(proc, 101, fs::path())) << "our own program file unknown";
    fs::remove_all(proc);
}

// The built app, started with a home of its own.
class RunningApp : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = scratch("apphome");
        runtime_ = scratch("appruntime");
        ASSERT_FALSE(home_.empty());
        ASSERT_FALSE(runtime_.empty());
        // The XDG rules want the runtime folder open to its owner alone.
        fs::permissions(runtime_, fs::perms::owner_all);
        // The path comes from the same AppPaths function for this home, so the tests need not
        // spell out the folder layout.
        bridge_ = RozuVadi::AppPaths::supportIn(home_) / "bridge";
    }
    void TearDown() override {
        // Catches processes that a failed assertion left running. They have to be gone before the
        // folders are removed, or they could write into them again.
        for (auto& p : processes_)
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        // With an error code a failed removal does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(home_, ec);
        fs::remove_all(runtime_, ec);
    }

    // Starts the app in an environment cut off from the session the tests run in. The fixture owns
    // the returned process, and the pointer stays valid until the fixture goes, because the vector
    // moves its unique_ptrs and not the processes.
    QProcess* start(const std::function<void(QProcessEnvironment&)>& adjust = {}) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Without these variables the app finds neither a display nor a session bus through the
        // environment, and the config and data folders are not redirected away from the temporary
        // home.
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
            env.remove(v);
        env.insert("HOME", QString::fromStdString(home_.string()));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime_.string()));
        env.insert("CLAUDE_CONFIG_DIR", QString::fromStdString((home_ / ".claude").string()));
        env.insert("CODEX_HOME", QString::fromStdString((home_ / ".codex").string()));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // Runs last, so a test can change or remove whatever was set above, the offscreen platform
        // included.
        if (adjust) adjust(env);
        p->setProcessEnvironment(env);
        p->setProgram(TOLLBEAM_APP_EXE);
        p->start();
        // An ASSERT needs a function that returns void, so a failed start is recorded here and the
        // caller carries on with the pointer.
        EXPECT_TRUE(p->waitForStarted(10000));
        processes_.push_back(std::move(p));
        return processes_.back().get();
    }

    // True once the process catches SIGTERM: from then on a signal is a normal quit.
    static bool catchesTerm(qint64 pid) {
        // SigCgt is a hexadecimal mask in which signal n has bit n - 1. SIGTERM is 15, so a mask
        // of 0000000000004000 shifted right by 14 leaves 1. substr(7) cuts off "SigCgt:", and
        // stoull skips the tab after it.
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
        // Reached when the process is gone and its status file cannot be read.
        return false;
    }
    static bool waitUntilReady(QProcess* p) {
        // The wait also ends when the process stops, so an early crash does not cost the full 20
        // seconds; the second test of the state then turns that into false.
        return QTest::qWaitFor([p] { return p->state() != QProcess::Running || catchesTerm(p->processId()); }, 20000) &&
               p->state() == QProcess::Running;
    }
    // True once the process has finished launching: it has asked other copies to
    // quit and made the shared model, whose refresh queue is a named thread.
    static bool waitUntilLaunched(QProcess* p) {
        auto launched = [p] {
            std::error_code ec;
            const fs::path tasks = "/proc/" + std::to_string(p->processId()) + "/task";
            // Threads can end while the folder is being read, so errors end the loop instead of
            // throwing, and the next poll looks again.
            for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
                std::ifstream in(it->path() / "comm");
                std::string name;
                // Linux keeps at most 15 characters of a thread name, and this one has exactly 15;
                // a longer name would be cut short and not match.
                if (std::getline(in, name) && name == "tollbeam.engine") return true;
            }
            return false;
        };
        return QTest::qWaitFor([&] { return p->state() != QProcess::Running || launched(); }, 20000) &&
               p->state() == QProcess::Running;
    }
    static void expectCleanExit(QProcess* p, const char* what) {
        // A failed ASSERT returns from this helper alone; the calling test goes on.
        ASSERT_TRUE(p->waitForFinished(20000)) << what;
        // A process ended by an unhandled signal is reported as CrashExit, so NormalExit shows
        // that the app caught the signal and left by itself.
        EXPECT_EQ(p->exitStatus(), QProcess::NormalExit) << what;
        EXPECT_EQ(p->exitCode(), 0) << what << ": " << p->readAllStandardError().toStdString();
    }
    void placeHeartbeat() {
        // Put there by the test, so that a missing file afterwards means the app removed it, even
        // if the app had not yet written one of its own.
        RozuVadi::Bridge::touchHeartbeat(RozuVadi::Bridge::currentTime(), bridge_);
        ASSERT_TRUE(fs::exists(bridge_ / "app.alive"));
    }

    fs::path home_, runtime_, bridge_;
    // Held by pointer because a QProcess can be neither copied nor moved.
    std::vector<std::unique_ptr<QProcess>> processes_;
};

TEST_F(RunningApp, ATerminationSignalEndsTheAppNormallyAndRemovesTheHeartbeat) {
    // The three runs share one home, so the second and third start among the files the first one
    // left.
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        placeHeartbeat();
        QProcess* app = start();
        // Before the handler is in place the signal would kill the process outright, and the exit
        // check would fail for the wrong reason.
        ASSERT_TRUE(waitUntilReady(app)) << app->readAllStandardError().toStdString();
        ::kill(static_cast<pid_t>(app->processId()), signo);
        expectCleanExit(app, strsignal(signo));
        EXPECT_FALSE(fs::exists(bridge_ / "app.alive")) << strsignal(signo);
        EXPECT_TRUE(app->readAllStandardOutput().isEmpty()) << "the app prints nothing";
    }
    // The start recorded the one-time defaults copy and the status item's first
    // place in the panel, and no setting.
    FileDefaultsStore defaults(home_ / ".config" / "Tollbeam" / "defaults.json");
    // The whole list is compared after three starts, so any further key, or another order, fails.
    EXPECT_EQ(defaults.keys(),
              (std::vector<std::string>{"NSStatusItem Preferred Position Tollbeam", "migratedFromTallowcap"}));
}

// Under an open umask, in a home without ~/.config, ~/.cache or ~/.local, every
// folder the app makes is 0700 and every file 0600, the base folders included.
TEST_F(RunningApp, UnderAnOpenUmaskWhatTheAppMakesIsTheUsersAlone) {
    // The permissions are judged over the whole home, so nothing may be there that the app did not
    // make.
    ASSERT_TRUE(fs::is_empty(home_));
    QProcess* app = nullptr;
    {
        // A child inherits the umask at the moment it starts, so start() is all that has to run in
        // this block. With a umask of 0 a folder asked for as 0777 stays 0777, so the app has to
        // ask for the narrow modes itself.
        TestSupport::ScopedUmask open(0);
        app = start();
    }
    ASSERT_TRUE(waitUntilLaunched(app));
    const fs::path calibration = RozuVadi::AppPaths::cachesIn(home_) / "calibration.json";
    // These files appear some time after the launch; stopping the app sooner would leave them out
    // of the listing below.
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(calibration) && fs::exists(bridge_ / "app.alive"); }, 20000));
    ::kill(static_cast<pid_t>(app->processId()), SIGTERM);
    expectCleanExit(app, "the app");
    const auto modes = TestSupport::modesUnder(home_);
    // Without this list the loop over the modes would also pass on an empty home.
    for (const char* made : {".config/", ".config/Tollbeam/", ".config/Tollbeam/defaults.json",
                             ".config/Tollbeam/defaults.json.lock", ".cache/", ".cache/Tollbeam/calibration.json",
                             ".local/", ".local/share/", ".local/share/Tollbeam/bridge/"})
        EXPECT_TRUE(modes.contains(made)) << made;
    // Folders are told from files by the slash at the end of their names.
    for (const auto& [name, mode] : modes) EXPECT_EQ(mode, name.ends_with("/") ? 0700u : 0600u) << name;
}

// Another process holding the settings lock holds nothing of the app: it
// starts, its island writes the heartbeat, and what it stores at start lands
// in the file once the lock is let go.
TEST_F(RunningApp, AHeldSettingsLockHoldsNothingOfTheApp) {
    const fs::path file = home_ / ".config/Tollbeam/defaults.json";
    fs::create_directories(file.parent_path());
    // An flock belongs to the open file description, not to the process. O_CLOEXEC keeps the app
    // from inheriting it; otherwise the lock would stay held after the close below.
    const int holder = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    QProcess* app = start();
    // The results are kept and checked after the lock is released, so that a failure does not
    // leave the app waiting on it. untouched is read last, when the app has had time to try a
    // write.
    const bool launched = waitUntilLaunched(app);
    const bool beating = launched && QTest::qWaitFor([&] { return fs::exists(bridge_ / "app.alive"); }, 20000);
    const bool untouched = !fs::exists(file);
    ::close(holder);
    EXPECT_TRUE(launched);
    EXPECT_TRUE(beating) << "the heartbeat is written while the lock is held";
    EXPECT_TRUE(untouched) << "nothing is written while the lock is held";
    // Polled, because the app is not told when the lock becomes free and writes at its own next
    // attempt.
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(file); }, 10000)) << "written once the lock is free";
    ::kill(static_cast<pid_t>(app->processId()), SIGTERM);
    expectCleanExit(app, "the app");
    FileDefaultsStore defaults(file);
    EXPECT_EQ(defaults.keys(),
              (std::vector<std::string>{"NSStatusItem Preferred Position Tollbeam", "migratedFromTallowcap"}));
}

TEST_F(RunningApp, ADamagedSettingsFileIsLeftByteIdenticalThroughAStartAndStop) {
    const fs::path file = home_ / ".config/Tollbeam/defaults.json";
    fs::create_directories(file.parent_path());
    // Cut off after a comma, so the beginning looks like good settings but the whole is not valid
    // JSON.
    const std::string damaged = "{\"away.on\": true, \"dailyBudget\": 12,";
    std::ofstream(file, std::ios::binary) << damaged;
    QProcess* app = start();
    // Waiting for the full launch makes sure the app has got past the point where it would store
    // its start values.
    ASSERT_TRUE(waitUntilLaunched(app));
    ::kill(static_cast<pid_t>(app->processId()), SIGTERM);
    ASSERT_TRUE(app->waitForFinished(20000));
    EXPECT_EQ(app->exitCode(), 0);
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), damaged);
    // The status item's first place in the panel was kept in memory, and said so once.
    const QString said = QString::fromUtf8(app->readAllStandardError());
    // The message is recognised by the file's path, so its wording may change. Two mentions fail
    // as well as none.
    EXPECT_EQ(said.count(QString::fromStdString(file.string())), 1) << said.toStdString();
}

// Without a session bus the running copy cannot be asked to re-open: it is asked to quit.
TEST_F(RunningApp, ASecondCopyMakesTheFirstOneQuit) {
    QProcess* first = start();
    ASSERT_TRUE(waitUntilLaunched(first));
    // Placed after the launch, so that the file is there when the second copy starts.
    placeHeartbeat();
    // Marked, so that the one the second copy's island makes anew is told apart.
    std::ofstream(bridge_ / "app.alive", std::ios::app) << "first";
    QProcess* second = start();
    // The test sends the first copy no signal; the one thing that can end it here is the second
    // copy's request.
    expectCleanExit(first, "the first copy");
    // Two outcomes are right: no file, or an empty one that the second copy has made since. A file
    // with bytes in it still carries the mark, so the first copy did not remove it.
    EXPECT_TRUE(!fs::exists(bridge_ / "app.alive") || fs::file_size(bridge_ / "app.alive") == 0)
        << "the first copy went through its termination";
    ASSERT_TRUE(waitUntilReady(second));
    EXPECT_EQ(second->state(), QProcess::Running) << "the second copy stays";
    ::kill(static_cast<pid_t>(second->processId()), SIGTERM);
    expectCleanExit(second, "the second copy");
}

// A start that cannot open its display says so in one line and ends with
// status 1, before it has written anything: no settings, no lock, no folders.
TEST_F(RunningApp, AStartWithoutADisplayWritesNothingAndSaysWhichDisplayFailed) {
    // A display number no server listens on.
    int unused = 150;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(unused))) ++unused;
    // An X server for display :N listens on the socket /tmp/.X11-unix/XN, so the first number from
    // 150 up without such a file is taken as free.
    const std::string deadDisplay = ":" + std::to_string(unused);
    struct Case {
        const char* what;
        std::function<void(QProcessEnvironment&)> env;
        std::string says;
    };
    // Each change is applied on top of start()'s settings, which already leave DISPLAY out; the
    // first row therefore just has to drop the offscreen platform.
    const std::vector<Case> cases{
        {"no display at all", [](QProcessEnvironment& env) { env.remove("QT_QPA_PLATFORM"); },
         "Tollbeam needs a graphical desktop session, and none was found (DISPLAY is not set)."},
        {"a display no server answers",
         [&](QProcessEnvironment& env) {
             env.remove("QT_QPA_PLATFORM");
             env.insert("DISPLAY", QString::fromStdString(deadDisplay));
         },
         "Tollbeam could not open the X11 display \"" + deadDisplay + "\"."},
        {"the X11 platform asked for by name",
         [&](QProcessEnvironment& env) {
             // Naming the platform takes another way into Qt than letting it choose, and the
             // message has to be the same.
             env.insert("QT_QPA_PLATFORM", "xcb");
             env.insert("DISPLAY", QString::fromStdString(deadDisplay));
         },
         "Tollbeam could not open the X11 display \"" + deadDisplay + "\"."},
    };
    for (const Case& c : cases) {
        QProcess* app = start(c.env);
        ASSERT_TRUE(app->waitForFinished(20000)) << c.what;
        EXPECT_EQ(app->exitStatus(), QProcess::NormalExit) << c.what;
        EXPECT_EQ(app->exitCode(), 1) << c.what;
        // The whole of standard error is compared, so a warning from Qt beside the one line fails
        // too.
        EXPECT_EQ(app->readAllStandardError().toStdString(), c.says + "\n") << c.what;
        EXPECT_TRUE(app->readAllStandardOutput().isEmpty()) << c.what;
        // Looked at after each case, because the cases share a home and a stray file should be
        // blamed on the one that made it.
        EXPECT_TRUE(fs::is_empty(home_)) << c.what << ": the home is left as it was";
    }
}

// Asking the program what it is answers on standard output with status 0, and a
// flag for a mode the line does not ask for is refused in one line with status
// 2: with a desktop or without one, before anything is opened or written.
TEST_F(RunningApp, HelpAndVersionAnswerAndAModesFlagAloneIsRefusedWithoutADisplay) {
    int unused = 150;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(unused))) ++unused;
    const QString deadDisplay = ":" + QString::number(unused);
    // Taken from the function linked into the tests, so the program's output is compared with the
    // same text without a copy of it here.
    const std::string usage = Launcher::usage();
    struct Row {
        QStringList args;
        int status;
        std::string out, err;
    };
    // Status 2 is a refused command line, apart from the 1 of a display that cannot be opened.
    // When --bottom and --site are both out of place, the complaint about --bottom is the one
    // printed.
    const std::vector<Row> rows = {
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"--snapshot", "page.png", "--help"}, 0, usage, ""},
        {{"--version"}, 0, "Tollbeam " TOLLBEAM_VERSION "\n", ""},
        {{"--site"}, 2, "",
         "Tollbeam: --site needs a rendering mode (--window-preview, --settings-preview, --question-preview, --shots "
         "or --snapshot).\n"},
        {{"--demo"}, 2, "", "Tollbeam: --demo needs --settings-preview.\n"},
        {{"--bottom", "--site"}, 2, "", "Tollbeam: --bottom needs --settings-preview.\n"},
        {{"--snapshot", "page.png", "--demo"}, 2, "", "Tollbeam: --demo needs --settings-preview.\n"},
    };
    struct Desktop {
        const char* what;
        std::function<void(QProcessEnvironment&)> env;
    };
    const std::vector<Desktop> desktops = {
        {"no display", [](QProcessEnvironment& env) { env.remove("QT_QPA_PLATFORM"); }},
        {"a display no server answers",
         [&](QProcessEnvironment& env) {
             env.remove("QT_QPA_PLATFORM");
             env.insert("DISPLAY", deadDisplay);
             // The runtime folder is new and empty, so no Wayland socket of this name can be found
             // there.
             env.insert("WAYLAND_DISPLAY", "wayland-none");
         }},
    };
    // Two desktops times eight rows make 16 runs in one home, which each of them has to leave
    // empty.
    for (const Desktop& desktop : desktops) {
        for (const Row& row : rows) {
            const std::string what = std::string(desktop.what) + ": " + row.args.join(' ').toStdString();
            // Not started through start(), which passes no arguments and sets the offscreen
            // platform. Being local, the process is also ended when an assertion leaves the test.
            QProcess p;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("HOME", QString::fromStdString(home_.string()));
            env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime_.string()));
            for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME"})
                env.remove(v);
            // Comes after the removals above, which would otherwise take out the DISPLAY and
            // WAYLAND_DISPLAY it sets.
            desktop.env(env);
            p.setProcessEnvironment(env);
            // page.png is a relative path, so if the program did render it the file would land in
            // the home and fail the check for an empty folder.
            p.setWorkingDirectory(QString::fromStdString(home_.string()));
            p.start(TOLLBEAM_APP_EXE, row.args);
            ASSERT_TRUE(p.waitForFinished(20000)) << what;
            EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << what;
            EXPECT_EQ(p.exitCode(), row.status) << what;
            EXPECT_EQ(p.readAllStandardOutput().toStdString(), row.out) << what;
            EXPECT_EQ(p.readAllStandardError().toStdString(), row.err) << what;
            EXPECT_TRUE(fs::is_empty(home_)) << what << ": nothing written";
            EXPECT_TRUE(fs::is_empty(runtime_)) << what << ": nothing opened";
        }
    }
    // One line for each mode and each flag, each of them at the start of its line.
    for (const char* flag : {"--probe", "--window-preview <screen> <png>", "--settings-preview <png>",
                             "--question-preview <png> [<offset>]", "--shots <folder>", "--snapshot <png>", "--site",
                             "--demo", "--bottom", "-h, --help", "--version"})
        EXPECT_NE(usage.find("\n  " + std::string(flag) + " "), std::string::npos) << flag << "\n" << usage;
    EXPECT_NE(usage.find("sessions, spend, settings, settings-away, actions, actions-demo, extensions, chat"),
              std::string::npos);
}
