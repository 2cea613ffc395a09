// The --probe mode, run as the real program under a virtual X display and without one.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>

#include "AppModelTestSupport.hpp"

using namespace ModelTest;

// The expected session line joins two sources: the pid and folder come from a live process, the
// prompt text and id from a transcript in the scratch home. Both must name the same work folder,
// and the process must still be running while the probe looks.
TEST(Probe, PrintsDetectionLinesAfterTheFirstRefreshAndExitsZero) {
    if (QStandardPaths::findExecutable("xvfb-run").isEmpty()) GTEST_SKIP() << "xvfb-run is not installed";
    TestSupport::TempDir dir;
    const auto home = dir.path() / "home";
    const auto work = dir.path() / "work";
    fs::create_directories(work);
    Transcript{"5d0f6c1e-2a8b-4c3e-9f41-7b2d9e0a1c55", work.string(),
               {{RozuVadi::Bridge::currentTime() - std::chrono::minutes(2)}}}
        .write(home / ".claude/projects");

    // A stand-in agent: a program whose process name is "claude", in the work folder.
    const auto fake = dir.path() / "claude";
    // Linux names a process after the file it executes, so a copy of sleep called "claude" shows
    // up under that name. copy_file carries the permission bits along, so the copy can be run.
    fs::copy_file("/bin/sleep", fake);
    QProcess agent;
    agent.setWorkingDirectory(QString::fromStdString(work.string()));
    agent.start(QString::fromStdString(fake.string()), {"20"});
    ASSERT_TRUE(agent.waitForStarted());
    // Read while the process runs: processId() gives 0 once it has ended, and the pid is needed
    // after the kill.
    const qint64 agentPid = agent.processId();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.string()));
    env.insert("CLAUDE_CONFIG_DIR", QString::fromStdString((home / ".claude").string()));
    env.insert("CODEX_HOME", QString::fromStdString((home / ".codex").string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((home / ".local/share").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((home / ".config").string()));
    // An inherited QT_QPA_PLATFORM, such as offscreen, would overrule Qt's own choice of platform;
    // xvfb-run sets DISPLAY itself for the program it starts.
    env.remove("QT_QPA_PLATFORM");
    env.remove("DISPLAY");
    QProcess probe;
    probe.setProcessEnvironment(env);
    // "-a" picks a free server number, so parallel runs do not collide. Although --snapshot is
    // given too, the probe's "detected:" line must come last.
    probe.start("xvfb-run", {"-a", TOLLBEAM_APP_EXE, "--probe", "--snapshot", "/dev/null"});
    ASSERT_TRUE(probe.waitForFinished(60'000));
    agent.kill();
    agent.waitForFinished();
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();

    const QStringList lines = QString::fromUtf8(probe.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 4) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], "frontmost: ? 0") << "no window manager, so no application in front";
    EXPECT_TRUE(lines[1].startsWith("seconds since last key press: ")) << lines[1].toStdString();
    // The brackets hold the first eight characters of the transcript's id. The path is filled in
    // last, so a percent sign in it is not taken for another place marker.
    const QString mine = QString("  Claude Code pid %1 host - cwd %2 \u2192 do step 1 (5d0f6c1e)")
                             .arg(agentPid)
                             .arg(QString::fromStdString(work.string()));
    EXPECT_TRUE(lines.contains(mine)) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.back(), "detected: do step 1");
}

TEST(Probe, WithoutADisplayRunsOffscreenAndCountsKeylessTimeFromBoot) {
    TestSupport::TempDir dir;
    const auto home = dir.path() / "home";
    fs::create_directories(home);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.string()));
    env.insert("CLAUDE_CONFIG_DIR", QString::fromStdString((home / ".claude").string()));
    env.insert("CODEX_HOME", QString::fromStdString((home / ".codex").string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((home / ".local/share").string()));
    for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) env.remove(v);
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.start(TOLLBEAM_APP_EXE, {"--probe"});
    ASSERT_TRUE(probe.waitForFinished(60'000));
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();

    const QStringList lines = QString::fromUtf8(probe.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 3) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], "frontmost: ? 0");
    const QString prefix = "seconds since last key press: ";
    ASSERT_TRUE(lines[1].startsWith(prefix)) << lines[1].toStdString();
    bool number = false;
    const double idle = lines[1].mid(prefix.size()).toDouble(&number);
    ASSERT_TRUE(number) << lines[1].toStdString();
    // The first field of /proc/uptime is the seconds since boot. It is read after the probe has
    // ended, so it can only have grown; the extra second below allows for rounding.
    double uptime = 0;
    std::ifstream("/proc/uptime") >> uptime;
    EXPECT_GT(idle, 0);
    EXPECT_LE(idle, uptime + 1) << "no key press seen: the time since boot";
    EXPECT_EQ(lines.back(), "detected: none") << "no sessions in this home";
}
