// The island's More menu: its rows in each hooks state, the connection status,
// connecting (with its alert) and disconnecting, the snippet, the prices folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

#include "Island/AppMenu.hpp"
#include "Model/HooksStatus.hpp"
#include "Model/AppModel.hpp"
#include "IslandPanelTestSupport.hpp"
#include "RozuVadi/ClaudeHooks.hpp"
#include "RozuVadi/Pricing.hpp"
#include "AsNobody.hpp"
#include "TestSupport.hpp"

using namespace Tollbeam;
using namespace PanelTest;
namespace fs = std::filesystem;

namespace {

// Flattens the menu to one string per action, so a single comparison checks order, separators and
// enabled state together. A separator becomes "-" and a disabled row gets the prefix "(off) ".
QStringList rows(QMenu& menu) {
    QStringList out;
    for (auto* a : menu.actions()) {
        if (a->isSeparator()) out << "-";
        else out << (a->isEnabled() ? "" : "(off) ") + a->text();
    }
    return out;
}

// Matches the whole row text, so the ellipsis in "Edit prices…" belongs to the title. The result
// points into the menu and lives no longer than it does.
QAction* find(QMenu& menu, const QString& title) {
    for (auto* a : menu.actions())
        if (a->text() == title) return a;
    return nullptr;
}

// A scratch Claude Code folder and a helper file for one test.
struct Rig {
    // Stays ahead of helper, whose initialiser calls dir.path(): members are initialised in
    // declaration order.
    TestSupport::TempDir dir;
    // Empty when the variable was not set, which tells the destructor to unset it rather than
    // restore a value.
    std::optional<std::string> oldConfig;
    fs::path helper = dir.path() / "bin" / "tollbeam";
    std::vector<std::pair<QString, QString>> alerts;  // text, informative text
    QString answer;                                  // the button the user clicks
    std::vector<fs::path> opened;
    // What the menu is told, not what the installer has done; a test sets it by hand before
    // building the menu.
    bool installed = false;
    std::optional<RozuVadi::Bridge::HookEvent> lastEvent;
    // A fixed clock, so the ages shown in the menu do not depend on when the test runs.
    Time now = seconds(1'000'000);

    Rig() {
        // Read before the setenv below replaces it.
        if (const char* c = std::getenv("CLAUDE_CONFIG_DIR")) oldConfig = c;
        ::setenv("CLAUDE_CONFIG_DIR", (dir.path() / "claude").c_str(), 1);
        // An ofstream creates a file but not its folder. The file then gets mode 0755, because
        // connecting refuses a helper that cannot be executed.
        fs::create_directories(helper.parent_path());
        std::ofstream(helper) << "#!/bin/sh\n";
        ::chmod(helper.c_str(), 0755);
        // The lambdas capture this and read the fields at each call, so a test can change
        // installed, lastEvent or answer later without setting the environment again.
        AppMenu::Environment env;
        env.hooksInstalled = [this] { return installed; };
        env.lastHookEvent = [this] { return lastEvent; };
        env.now = [this] { return now; };
        env.pricesUpdated = [] { return std::string("2026-04-01"); };
        env.helperPath = [this] { return helper; };
        env.openFolder = [this](const fs::path& p) { opened.push_back(p); };
        env.openWindow = [] {};
        env.quit = [] {};
        // Takes the place of showing the box: it records both texts, then clicks the button
        // labelled with answer. The return value is 0 whatever was clicked, so the choice reaches
        // the menu code through the click. An answer that matches no button clicks nothing.
        env.runAlert = [this](QMessageBox& box) {
            alerts.emplace_back(box.text(), box.informativeText());
            for (auto* b : box.buttons())
                if (b->text() == answer) b->click();
            return 0;
        };
        AppMenu::shared().setEnvironmentForTesting(env);
    }
    ~Rig() {
        // The shared menu outlives this object, so the lambdas that hold this are replaced before
        // the fields go away.
        AppMenu::shared().setEnvironmentForTesting({});
        if (oldConfig) ::setenv("CLAUDE_CONFIG_DIR", oldConfig->c_str(), 1);
        else ::unsetenv("CLAUDE_CONFIG_DIR");
    }
};

}  // namespace

TEST(AppMenu, RowsInEachHooksState) {
    Rig rig;
    auto menu = AppMenu::shared().build();
    EXPECT_EQ(rows(*menu), (QStringList{"Open Tollbeam Window", "-", "Answer Claude from the notch\u2026", "-",
                                        "Copy Claude Code status line setting", "Edit prices\u2026",
                                        "(off) Prices as of 2026-04-01", "-", "Quit Tollbeam"}));
    // Compares two booleans: a row lacks a shortcut exactly when it is not the Quit row.
    // Separators are checked too, since their text differs as well.
    for (auto* a : menu->actions())
        EXPECT_EQ(a->shortcut().isEmpty(), a->text() != "Quit Tollbeam") << a->text().toStdString();
    EXPECT_EQ(find(*menu, "Quit Tollbeam")->shortcut(), QKeySequence("Ctrl+Q"));

    rig.installed = true;
    // Rows are fixed when the menu is built, so each change of state needs a new build.
    menu = AppMenu::shared().build();
    EXPECT_EQ(rows(*menu), (QStringList{"Open Tollbeam Window", "-", "(off) Claude connected \u00b7 waiting for a session",
                                        "Stop answering Claude from the notch", "-",
                                        "Copy Claude Code status line setting", "Edit prices\u2026",
                                        "(off) Prices as of 2026-04-01", "-", "Quit Tollbeam"}));
    rig.lastEvent = RozuVadi::Bridge::HookEvent{"Stop", rig.now - std::chrono::seconds(59)};
    EXPECT_TRUE(rows(*AppMenu::shared().build()).contains("(off) Claude connected \u00b7 last event just now"));

    struct Case {
        double age;
        const char* text;
    };
    // The cases sit on the edges: 59.9 s is still "just now", 60 s is the first full minute, and 3
    // * 3600 + 600 = 11400 s reads as 3h10m.
    for (auto c : {Case{59.9, "Claude connected \u00b7 last event just now"},
                   Case{60, "Claude connected \u00b7 last event 1m ago"},
                   Case{120, "Claude connected \u00b7 last event 2m ago"},
                   Case{3 * 3600 + 600, "Claude connected \u00b7 last event 3h10m ago"}}) {
        RozuVadi::Bridge::HookEvent e{"Stop", seconds(1'000'000 - c.age)};
        EXPECT_EQ(AppMenu::connectionStatus(e, seconds(1'000'000)), c.text) << c.age;
    }
}

TEST(AppMenu, ConnectAsksThenInstallsAndDisconnectRemoves) {
    Rig rig;
    namespace Hooks = RozuVadi::ClaudeHookInstaller;
    // Declining still shows the question, but must leave no settings file behind.
    rig.answer = "Cancel";
    AppMenu::shared().connectHooks();
    ASSERT_EQ(rig.alerts.size(), 1u);
    EXPECT_EQ(rig.alerts[0].first, "Answer Claude Code from the notch?");
    // It names the file it writes, where CLAUDE_CONFIG_DIR puts it (outside the home here, so in full).
    EXPECT_EQ(rig.alerts[0].second,
              "Tollbeam will add hooks to " + QString::fromStdString((rig.dir.path() / "claude/settings.json").string()) +
                  " (a backup is saved next to it). Then, in every "
              "Claude Code session:\n\u2022 permission prompts, questions and plan approvals appear in the notch "
              "\u2014 answer there or in Claude, whichever is first\n\u2022 when Claude finishes, you can reply from "
              "the notch\n\nHooks run " +
                  QString::fromStdString(rig.helper.string()) + ". New sessions pick this up; restart open ones.");
    EXPECT_FALSE(Hooks::isInstalled());
    EXPECT_FALSE(fs::exists(Hooks::settingsURL()));

    rig.answer = "Add hooks";
    AppMenu::shared().connectHooks();
    EXPECT_TRUE(Hooks::isInstalled());
    // One alert from the cancelled attempt and one from this question.
    EXPECT_EQ(rig.alerts.size(), 2u) << "success shows nothing more";
    EXPECT_EQ(Hooks::installedCommand(), rig.helper.string());

    // Through the menu item, which the next show offers once installed.
    rig.installed = Hooks::isInstalled();
    auto menu = AppMenu::shared().build();
    find(*menu, "Stop answering Claude from the notch")->trigger();
    EXPECT_FALSE(Hooks::isInstalled());
    // Still two: disconnecting asks nothing and reports nothing when it succeeds.
    EXPECT_EQ(rig.alerts.size(), 2u);
}

TEST(AppMenu, ConnectRefusesAMissingHelperAndReportsFailures) {
    Rig rig;
    namespace Hooks = RozuVadi::ClaudeHookInstaller;
    rig.answer = "Add hooks";
    // Replaces the mode from the fixture, so the helper exists but has no execute bit.
    fs::permissions(rig.helper, fs::perms::owner_read | fs::perms::owner_write);  // not executable
    AppMenu::shared().connectHooks();
    // The refusal comes instead of the question, hence a single alert although answer would have
    // agreed.
    ASSERT_EQ(rig.alerts.size(), 1u);
    EXPECT_EQ(rig.alerts[0].first, helperMissingText());
    EXPECT_FALSE(fs::exists(Hooks::settingsURL())) << "nothing written";

    // A settings file that is not a JSON object: the installer's error in an alert, the file kept.
    ::chmod(rig.helper.c_str(), 0755);
    fs::create_directories(Hooks::settingsURL().parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // connecting reads it.
    std::ofstream(Hooks::settingsURL()) << "[1, 2";
    AppMenu::shared().connectHooks();
    // The refusal above, then the question, then the installer's error.
    ASSERT_EQ(rig.alerts.size(), 3u);
    EXPECT_FALSE(rig.alerts[2].first.isEmpty());
    std::ifstream in(Hooks::settingsURL());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[1, 2");
    AppMenu::shared().disconnectHooks();
    EXPECT_EQ(rig.alerts.size(), 4u) << "removing fails the same way, in an alert";
}

TEST(AppMenu, SnippetAndPricesFolder) {
    Rig rig;
    // Different text first, so a snippet left on the clipboard earlier cannot satisfy the check.
    QGuiApplication::clipboard()->setText("something else");
    AppMenu::shared().copyStatusline();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), AppModel::statuslineSnippet());

    const fs::path folder = RozuVadi::PricingTable::overrideURL().parent_path();
    std::error_code ec;
    // The error_code overload does not throw; the assertion below decides whether the folder is
    // really gone.
    fs::remove_all(folder, ec);
    ASSERT_FALSE(fs::exists(folder));
    auto menu = AppMenu::shared().build();
    find(*menu, "Edit prices\u2026")->trigger();
    ASSERT_EQ(rig.opened.size(), 1u);
    EXPECT_EQ(rig.opened[0], folder);
    EXPECT_TRUE(fs::is_directory(folder)) << "a fresh installation gets its support folder first";
    EXPECT_FALSE(fs::exists(RozuVadi::PricingTable::overrideURL())) << "the override file itself is not made";

    // A link another user put at the folder's name is not opened: the alert says why.
    fs::remove_all(folder, ec);
    // The link's target is a real folder, so a refusal cannot come from a dangling link.
    const fs::path theirs = folder.parent_path() / "theirs";
    fs::create_directories(theirs);
    fs::create_directory_symlink(theirs, folder);
    TestSupport::OtherUser other;
    other.owns(folder);
    // The built menu is a temporary that lasts to the end of this statement, long enough for
    // trigger() to run.
    find(*AppMenu::shared().build(), "Edit prices\u2026")->trigger();
    EXPECT_EQ(rig.opened.size(), 1u) << "nothing more is opened";
    ASSERT_FALSE(rig.alerts.empty());
    EXPECT_NE(rig.alerts.back().first.indexOf("is a link of another user"), -1) << rig.alerts.back().first.toStdString();
}
