// The settings rows, the island's settings panel and the settings screen:
// switches write the settings and follow changes made elsewhere, dimmed groups
// do not react, the lid-closed setup shows its errors inline, the hooks switch
// shows what the settings file holds, and the views render with their texts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include "AppModelTestSupport.hpp"
#include "AsNobody.hpp"
#include "AppTestSupport.hpp"
#include "Controls/Controls.hpp"
#include "KeepAwakeFakes.hpp"
#include "KeyFocusTestSupport.hpp"
#include "RozuVadi/ClaudeHooks.hpp"
#include "Controls/SettingsPanel.hpp"
#include "Controls/Theme.hpp"
#include "Window/SettingsScreen.hpp"
#include "Model/HooksStatus.hpp"
#include "Platform/SerialExecutor.hpp"

using namespace Tollbeam;
using namespace KeepAwakeTest;
namespace fs = std::filesystem;

namespace {

struct ViewRig : Rig {
    std::vector<std::optional<std::string>> played;
    // `ownRule`: the hold is granted by our rule, else by the system itself.
    explicit ViewRig(bool helperInstalled = true, bool ownRule = true) : Rig(helperInstalled) {
        admin->rule = helperInstalled && ownRule;
        make();
    }
    SettingsContext context() {
        return {&settings, awake.get(), [this](const std::optional<std::string>& name) { played.push_back(name); }};
    }
};

SettingRow* rowTitled(QWidget* root, const QString& title) {
    for (auto* row : root->findChildren<SettingRow*>())
        if (row->titleLabel()->text() == title) return row;
    ADD_FAILURE() << "no row " << title.toStdString();
    return nullptr;
}

void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }

// Lays `w` out at `size` (rendering does) so clicks land on real geometry.
void layOut(QWidget* w, QSize size) { AppTestSupport::render(w, size, 1); }

}  // namespace

TEST(SettingViews, SwitchesWriteTheSettingsAndFollowChangesMadeElsewhere) {
    ViewRig rig;
    SettingsPanel panel(rig.context());
    layOut(&panel, {440, 600});
    SettingRow* live = rowTitled(panel.column(), "Live cost while agents work");
    ASSERT_TRUE(live);
    EXPECT_TRUE(live->isOn());
    click(live->toggle());
    EXPECT_FALSE(rig.settings.showWorking());
    EXPECT_FALSE(live->isOn());
    EXPECT_EQ(live->toggle()->accessibleDescription(), "Off");
    rig.settings.setShowWorking(true);  // the screen, the menu or the sidebar
    EXPECT_TRUE(live->isOn());

    // Two views over the same settings stay in step.
    SettingsPanel other(rig.context());
    click(rowTitled(&panel, "Away mode")->toggle());
    EXPECT_TRUE(rig.settings.awayMode());
    EXPECT_TRUE(rowTitled(&other, "Away mode")->isOn());

    // The capsule: bright track and black knob at the trailing end when on, faint track and white knob when off.
    // (Drawn over the window colour, 14 of 255 in red.)
    for (bool on : {true, false}) {
        IslandSwitch s(on);
        const QImage img = AppTestSupport::render(&s, {30, 18});
        const QColor track = AppTestSupport::pixelAt(img, on ? QPointF(6, 9) : QPointF(24, 9));
        const QColor knob = AppTestSupport::pixelAt(img, on ? QPointF(21, 9) : QPointF(9, 9));
        EXPECT_NEAR(track.red(), 14 + 241 * (on ? 0.9 : 0.16), 2);
        EXPECT_EQ(knob.red(), on ? 0 : 255);
    }
}

TEST(SettingViews, AwayRowsDimWhileOffAndTheSoundPlaysOnlyWhenChosen) {
    ViewRig rig;
    rig.settings.setAwayMode(false);
    rig.settings.setAwayOnFinish(true);
    AwayModeRows rows(rig.context());
    layOut(&rows, {440, 300});
    EXPECT_TRUE(rows.group()->dimmed());
    EXPECT_DOUBLE_EQ(rows.group()->opacity(), 0.45);
    SettingRow* finish = rowTitled(&rows, "Also when an agent finishes");
    click(finish->toggle());
    EXPECT_TRUE(rig.settings.awayOnFinish());  // unchanged while dimmed
    click(rows.testButton());
    EXPECT_TRUE(rig.played.empty());

    rig.settings.setAwayMode(true);
    EXPECT_FALSE(rows.group()->dimmed());
    EXPECT_DOUBLE_EQ(rows.group()->opacity(), 1.0);
    click(finish->toggle());
    EXPECT_FALSE(rig.settings.awayOnFinish());

    // Showing the rows played nothing; a choice plays that sound, "Test" the chosen one.
    EXPECT_TRUE(rig.played.empty());
    QComboBox* picker = rows.soundPicker();
    ASSERT_EQ(picker->count(), 14);
    EXPECT_EQ(picker->currentText(), "Glass");
    const int ping = picker->findText("Ping");
    picker->setCurrentIndex(ping);
    Q_EMIT picker->activated(ping);
    EXPECT_EQ(rig.settings.awaySound(), "Ping");
    click(rows.testButton());
    EXPECT_EQ(rig.played, (std::vector<std::optional<std::string>>{"Ping", std::nullopt}));
    // Choosing the sound already set is no change: nothing written, nothing played.
    QSignalSpy writes(&rig.settings, &AppSettings::awaySoundChanged);
    Q_EMIT picker->activated(ping);
    EXPECT_EQ(writes.count(), 0);
    EXPECT_EQ(rig.played.size(), 2u);
    rig.settings.setAwaySound("Hero");  // chosen elsewhere: shown, not played
    EXPECT_EQ(picker->currentText(), "Hero");
    rig.settings.setAwaySound("NoSuchSound");
    EXPECT_EQ(picker->currentIndex(), -1);
    EXPECT_EQ(rig.played.size(), 2u);
}

TEST(SettingViews, KeepAwakeRowsSetUpTheLidRuleAndShowItsErrorsInline) {
    // Keep-awake off: the lid row is dimmed and inert, no status line; the removal still shows.
    {
        ViewRig rig(true);
        KeepAwakeRows rows(rig.context());
        layOut(&rows, {440, 300});
        EXPECT_TRUE(rows.lidGroup()->dimmed());
        EXPECT_TRUE(rows.statusLine()->isHidden());
        EXPECT_TRUE(rows.removeButton()->isVisibleTo(&rows));
        click(rows.lidRow()->toggle());
        EXPECT_FALSE(rig.settings.keepAwakeLidClosed());
        EXPECT_TRUE(rig.admin->runs.empty());
    }
    // The system grants the hold by itself (no rule of ours): nothing to remove.
    {
        ViewRig rig(true, false);
        rig.settings.setKeepAwake(true);
        KeepAwakeRows rows(rig.context());
        layOut(&rows, {440, 300});
        EXPECT_FALSE(rig.awake->lidRuleInstalled());
        EXPECT_FALSE(rows.removeButton()->isVisibleTo(&rows));
        click(rows.lidRow()->toggle());
        EXPECT_TRUE(rig.settings.keepAwakeLidClosed());
        EXPECT_TRUE(rig.admin->runs.empty()) << "no password asked";
    }
    // Not installed: a cancelled and a failed setup leave the setting off with the text under the row.
    ViewRig rig(false);
    rig.settings.setKeepAwake(true);
    KeepAwakeRows rows(rig.context());
    layOut(&rows, {440, 300});
    EXPECT_FALSE(rows.lidGroup()->dimmed());
    EXPECT_EQ(rows.lidRow()->detailLabel()->text(),
              "Needs your computer password once, to let Tollbeam switch lid-closed sleep on and off.");
    EXPECT_FALSE(rows.removeButton()->isVisibleTo(&rows));
    EXPECT_TRUE(rows.errorLabel()->isHidden());
    EXPECT_EQ(rows.statusText()->text(), "Idle: no agent is working");
    const std::pair<AdminResult, const char*> failures[] = {
        {{AdminResult::Kind::cancelled, {}}, "Setup cancelled. Lid-closed mode stays off."},
        {{AdminResult::Kind::failed, "pkexec could not be started."}, "Setup failed: pkexec could not be started."},
    };
    for (const auto& [result, text] : failures) {
        rig.admin->result = result;
        click(rows.lidRow()->toggle());
        EXPECT_FALSE(rig.settings.keepAwakeLidClosed());
        EXPECT_FALSE(rows.lidRow()->isOn());
        EXPECT_FALSE(rows.errorLabel()->isHidden());
        EXPECT_EQ(rows.errorLabel()->text(), QString::fromUtf8(text));
    }
    // One prompt at a time, then a setup that works turns the setting on and clears the error.
    rig.admin->result = {AdminResult::Kind::ok, {}};
    rig.admin->deferred = true;
    const size_t before = rig.admin->runs.size();
    click(rows.lidRow()->toggle());
    click(rows.lidRow()->toggle());
    EXPECT_EQ(rig.admin->runs.size(), before + 1);
    EXPECT_TRUE(rows.errorLabel()->isHidden());
    rig.admin->finish();
    EXPECT_TRUE(rig.settings.keepAwakeLidClosed());
    EXPECT_TRUE(rows.lidRow()->isOn());
    EXPECT_EQ(rows.lidRow()->detailLabel()->text(),
              QString::fromUtf8("Stops below 20% battery and 2 min after agents finish. Don’t put a running computer in a bag."));
    EXPECT_TRUE(rows.removeButton()->isVisibleTo(&rows));

    // Installed: off and on again without a prompt; the status line follows keep-awake.
    click(rows.lidRow()->toggle());
    click(rows.lidRow()->toggle());
    EXPECT_TRUE(rig.settings.keepAwakeLidClosed());
    EXPECT_EQ(rig.admin->runs.size(), before + 1);
    rig.awake->working = 2;
    rig.awake->lastWorking = rig.now;
    rig.awake->reevaluate();
    EXPECT_EQ(rows.statusText()->text(), QString::fromUtf8("Awake, even with the lid closed · 2 agents working"));

    // The removal button takes the rule away and, with it, the setting.
    rig.admin->deferred = false;
    rig.admin->allowedAfterRun = false;
    click(rows.removeButton());
    EXPECT_EQ(rig.admin->runs.back().first, KeepAwake::uninstallScript());
    EXPECT_FALSE(rig.settings.keepAwakeLidClosed());
    EXPECT_FALSE(rows.removeButton()->isVisibleTo(&rows));
    EXPECT_FALSE(rows.lidRow()->isOn());
}

TEST(SettingViews, KeepAwakeStatusDotIsAmberWhileNoServiceHoldsTheComputerAwake) {
    ViewRig rig;
    rig.power->refused = {Hold::Idle};
    rig.settings.setKeepAwake(true);
    rig.awake->working = 1;
    rig.awake->lastWorking = rig.now;
    rig.awake->reevaluate();
    // Drawn over the island's black, as the panel and the screen's card show it.
    QWidget back;
    back.setAutoFillBackground(true);
    QPalette pal = back.palette();
    pal.setColor(QPalette::Window, Qt::black);
    back.setPalette(pal);
    auto* rows = new KeepAwakeRows(rig.context(), &back);
    const QSize size(440, rows->sizeHint().height());
    rows->setGeometry(QRect(QPoint(), size));
    auto dotColour = [&](const char* name) {
        const QImage img = AppTestSupport::render(&back, size);
        AppTestSupport::save(img, name);
        const QWidget* dot = rows->statusDot();
        return AppTestSupport::pixelAt(img, QRectF(dot->mapTo(&back, QPoint()), QSizeF(dot->size())).center());
    };
    auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) < 8 && std::abs(a.green() - b.green()) < 8 && std::abs(a.blue() - b.blue()) < 8;
    };
    EXPECT_EQ(rows->statusText()->text(), QString::fromUtf8("Can’t keep awake: no power service answered"));
    EXPECT_TRUE(rows->statusLine()->isVisibleTo(rows));
    EXPECT_TRUE(near(dotColour("keep-awake-refused"), Ink::warn()));

    // A service answers at the next request: the Part's text and the green dot.
    rig.power->refused.clear();
    rig.now += std::chrono::seconds(KeepAwake::idleRetrySeconds);
    rig.awake->lastWorking = rig.now;
    rig.awake->reevaluate();
    EXPECT_EQ(rows->statusText()->text(), QString::fromUtf8("Awake with the lid open · 1 agent working"));
    EXPECT_TRUE(near(dotColour("keep-awake-held"), Ink::thisChat()));
    rig.awake->working = 0;
    rig.now += 120s;
    rig.awake->reevaluate();
    EXPECT_EQ(rows->statusText()->text(), "Idle: no agent is working");
    const QColor idle = dotColour("keep-awake-idle");
    EXPECT_FALSE(near(idle, Ink::warn()));
    EXPECT_FALSE(near(idle, Ink::thisChat()));
}

TEST(SettingViews, IslandPanelScrollsAndFadesOutAtTheBottom) {
    ViewRig rig(false);
    rig.settings.setKeepAwake(true);
    rig.awake->working = 1;
    rig.awake->lastWorking = rig.now;
    rig.awake->reevaluate();
    // The island's panel area: 480 wide less 20 on each side, under the header.
    const QSize size(440, 182);
    QWidget island;
    island.setAutoFillBackground(true);
    QPalette pal = island.palette();
    pal.setColor(QPalette::Window, Qt::black);
    island.setPalette(pal);
    auto* panel = new SettingsPanel(rig.context(), &island);
    panel->setGeometry(QRect(QPoint(), size));
    const QImage shot = AppTestSupport::render(&island, size);
    AppTestSupport::save(shot, "settings-panel");
    panel->verticalScrollBar()->setValue(panel->verticalScrollBar()->maximum());
    AppTestSupport::save(AppTestSupport::render(&island, size), "settings-panel-bottom");
    panel->verticalScrollBar()->setValue(0);
    EXPECT_GT(panel->verticalScrollBar()->maximum(), 0);
    const QString texts = AppTestSupport::visibleTexts(panel);
    for (const char* t : {"NOTCH", "Live cost while agents work", "The “Working · $0.84” pill under the notch",
                          "Prices while I type", "Pop up when an agent finishes", "“✓ Done” with the agent’s last message",
                          "AWAY", "Play a sound when an agent needs you", "KEEP AGENTS RUNNING",
                          "Keep the computer awake while agents work", "…even with the lid closed"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(t))) << t;
    EXPECT_FALSE(texts.contains("Also when an agent finishes"));  // the island shows no more away rows

    // Over a solid column the fade shows: opaque above the last 14 points, nearly gone at the edge.
    QPalette white = panel->column()->palette();
    white.setColor(QPalette::Window, Qt::white);
    panel->column()->setPalette(white);
    panel->column()->setAutoFillBackground(true);
    const QImage faded = AppTestSupport::render(&island, size);
    AppTestSupport::save(faded, "settings-panel-fade");
    // (White over the island's black.)
    EXPECT_EQ(AppTestSupport::pixelAt(faded, {100, 150}).red(), 255);
    EXPECT_LT(AppTestSupport::pixelAt(faded, {100, 175}).red(), 128);
    EXPECT_LT(AppTestSupport::pixelAt(faded, {100, 181.5}).red(), 20);
}

namespace {

struct ScreenRig {
    TestSupport::ScopedHome home;
    ModelTest::FixtureEngine engine;
    AppModel model{ModelTest::inlineOptions(engine.engine)};
    ViewRig views;
    std::vector<QString> alerts, copies;
    std::vector<fs::path> opened;
    fs::path helper = home / "app/tollbeam";
    // Claude Code's settings, read at once here.
    HooksStatus hooks{std::make_shared<InlineExecutor>()};

    SettingsScreen::Services services(QString version = QString("")) {
        SettingsScreen::Services s;
        s.model = &model;
        s.helper = helper;
        s.hooks = &hooks;
        s.alert = [this](QWidget*, const QString& m) { alerts.push_back(m); };
        s.copy = [this](const QString& t) { copies.push_back(t); };
        s.openFolder = [this](const fs::path& f) { opened.push_back(f); };
        s.version = version;
        return s;
    }
    void makeHelper(bool executable) {
        TestSupport::writeFile(helper, "#!/bin/sh\n");
        fs::permissions(helper, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    }
    // A helper that runs, Away mode and keeping awake on: the screen shows
    // every row and button it has.
    void showEveryControl() {
        makeHelper(true);
        views.settings.setAwayMode(true);
        views.settings.setKeepAwake(true);
    }
    // A refresh of the model run to its end, and what it said on standard error.
    std::string refresh() {
        testing::internal::CaptureStderr();
        model.refresh();
        ModelTest::drainMain();
        return testing::internal::GetCapturedStderr();
    }
};

}  // namespace

TEST(SettingsScreenTests, HooksSwitchShowsWhatTheSettingsFileHolds) {
    ScreenRig rig;
    const fs::path settingsFile = RozuVadi::ClaudeHookInstaller::settingsURL();
    // A helper that cannot run: nothing is written and the alert says why.
    rig.makeHelper(false);
    SettingsScreen screen(rig.views.context(), rig.services());
    EXPECT_FALSE(screen.hooksOn());
    screen.hooksRow()->toggle()->click();
    ASSERT_EQ(rig.alerts.size(), 1u);
    EXPECT_EQ(rig.alerts[0], helperMissingText());
    EXPECT_FALSE(fs::exists(settingsFile));
    EXPECT_FALSE(screen.hooksRow()->isOn());

    // A settings file that is not JSON: the core's error, the switch back off, the file untouched.
    rig.makeHelper(true);
    TestSupport::writeFile(settingsFile, "{ not json");
    screen.hooksRow()->toggle()->click();
    ASSERT_EQ(rig.alerts.size(), 2u);
    EXPECT_FALSE(rig.alerts[1].isEmpty());
    EXPECT_FALSE(screen.hooksRow()->isOn());
    EXPECT_EQ(TestSupport::readFile(settingsFile), "{ not json");

    // Installed: the detail names the helper; off again removes them.
    fs::remove(settingsFile);
    screen.hooksRow()->toggle()->click();
    EXPECT_EQ(rig.alerts.size(), 2u);
    EXPECT_TRUE(RozuVadi::ClaudeHookInstaller::isInstalled());
    EXPECT_TRUE(screen.hooksRow()->isOn());
    EXPECT_EQ(screen.hooksRow()->detailLabel()->text(),
              "Approvals, questions, plans and replies come to the notch. Hooks run " +
                  QString::fromStdString(rig.helper.string()) + ".");
    SettingsScreen again(rig.views.context(), rig.services());
    EXPECT_TRUE(again.hooksOn());
    again.hooksRow()->toggle()->click();
    EXPECT_FALSE(RozuVadi::ClaudeHookInstaller::isInstalled());
    EXPECT_FALSE(again.hooksRow()->isOn());
    EXPECT_EQ(again.hooksRow()->detailLabel()->text(),
              "Adds Tollbeam hooks to ~/.claude/settings.json (a backup is kept). Open sessions pick it up after a restart.");
}

// With CLAUDE_CONFIG_DIR set, the texts that name Claude Code's settings file
// name the one the hooks are written to: "~" for the home, else in full.
TEST(SettingsScreenTests, TextsNameTheSettingsFileTheHooksGoInto) {
    ScreenRig rig;
    const fs::path outside = fs::path(rig.home.path().string() + "-elsewhere") / "claude";
    struct Case {
        fs::path folder;
        QString shown;
    };
    const std::vector<Case> cases = {
        {rig.home / "work/claude-config", "~/work/claude-config/settings.json"},
        {outside, QString::fromStdString((outside / "settings.json").string())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown.toStdString());
        TestSupport::ScopedEnv env("CLAUDE_CONFIG_DIR", c.folder.string() + ",/second/folder");
        SettingsScreen screen(rig.views.context(), rig.services());
        EXPECT_EQ(screen.hooksRow()->detailLabel()->text(),
                  "Adds Tollbeam hooks to " + c.shown + " (a backup is kept). Open sessions pick it up after a restart.");
        EXPECT_TRUE(AppTestSupport::visibleTexts(&screen).contains(
            "Paste into " + c.shown + QString::fromUtf8(" to see the price in Claude Code’s status line.")));
        screen.setAutoFillBackground(true);
        AppTestSupport::render(&screen, {1120, 740});
        screen.ensureWidgetVisible(screen.copyButton(), 50, 120);
        AppTestSupport::save(AppTestSupport::render(&screen, {1120, 740}),
                             c.folder == outside ? "settings-hooks-config-elsewhere" : "settings-hooks-config-dir");
    }
}

TEST(SettingsScreenTests, SnippetPricesFolderAndVersion) {
    ScreenRig rig;
    auto screen = std::make_unique<SettingsScreen>(rig.views.context(), rig.services());
    click(screen->copyButton());
    click(screen->copyButton());
    EXPECT_EQ(screen->copyButton()->text(), "Copied");
    ASSERT_EQ(rig.copies.size(), 2u);
    EXPECT_EQ(rig.copies[1], QString::fromStdString(AppModel::statuslineSnippet()));
    EXPECT_EQ(screen->versionLabel()->text(), "Tollbeam dev");
    EXPECT_EQ(screen->pricesText()->text(), "Anthropic and OpenAI list prices as of " +
                                                QString::fromStdString(rig.model.pricingUpdated()) +
                                                ". Override or add models with a pricing.json file.");

    const fs::path folder = RozuVadi::PricingTable::overrideURL().parent_path();
    fs::remove_all(folder);
    click(screen->pricesButton());
    EXPECT_EQ(rig.opened, std::vector<fs::path>{folder});
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(fs::exists(RozuVadi::PricingTable::overrideURL()));  // no file is made

    screen = std::make_unique<SettingsScreen>(rig.views.context(), rig.services("1.4.0"));
    EXPECT_EQ(screen->copyButton()->text(), "Copy status line setting");
    EXPECT_EQ(screen->versionLabel()->text(), "Tollbeam 1.4.0");
}

// A pricing.json that does not read is said once on standard error and shown
// under the prices' date for as long as it stays so; the built-in date holds meanwhile.
TEST(SettingsScreenTests, APricingFileThatCannotBeReadIsSaidUnderTheDateUntilItReadsAgain) {
    ScreenRig rig;
    const fs::path file = RozuVadi::PricingTable::overrideURL();
    const std::string entry = R"({"id":"mine","provider":"p","input":1,"output":1,"cacheRead":1})";
    SettingsScreen screen(rig.views.context(), rig.services());
    EXPECT_TRUE(rig.refresh().empty());
    EXPECT_FALSE(rig.model.pricingError()) << "no file is no fault";
    EXPECT_TRUE(screen.pricesError()->isHidden());

    TestSupport::writeFile(file, R"({"updated":"2027-05-01","models":[)" + entry + ",]}");
    const std::string reason = "it is not valid JSON (line 1, column 99)";
    EXPECT_EQ(rig.refresh(),
              "Tollbeam: " + file.string() + " could not be read: " + reason + "; built-in prices in use.\n");
    EXPECT_EQ(rig.model.pricingError(), reason);
    EXPECT_EQ(rig.model.pricingUpdated(), "2026-11-15");
    EXPECT_FALSE(screen.pricesError()->isHidden());
    EXPECT_EQ(screen.pricesError()->text(),
              QString::fromStdString("pricing.json could not be read: " + reason + "; built-in prices in use"));
    screen.setAutoFillBackground(true);
    screen.verticalScrollBar()->setValue(screen.verticalScrollBar()->maximum());
    AppTestSupport::save(AppTestSupport::render(&screen, {760, 600}), "settings-screen-pricing-error");

    // Every 10 s the same fault is found again: standard error says nothing more,
    // while the row follows what is wrong now.
    EXPECT_TRUE(rig.refresh().empty());
    TestSupport::writeFile(file, R"({"models":[{"id":"mine","input":1,"output":1,"cacheRead":1}]})");
    EXPECT_TRUE(rig.refresh().empty());
    EXPECT_EQ(screen.pricesError()->text(),
              "pricing.json could not be read: model 1 (\"mine\"): \"provider\" is missing; built-in prices in use");

    // Mended: the message goes and the file's date shows.
    TestSupport::writeFile(file, R"({"updated":"2027-05-01","models":[)" + entry + "]}");
    EXPECT_TRUE(rig.refresh().empty());
    EXPECT_FALSE(rig.model.pricingError());
    EXPECT_TRUE(screen.pricesError()->isHidden());
    EXPECT_TRUE(screen.pricesText()->text().contains("as of 2027-05-01."));

    // Broken once more after reading well: said again.
    fs::remove(file);
    fs::create_directories(file);
    EXPECT_EQ(rig.refresh(),
              "Tollbeam: " + file.string() + " could not be read: it is a folder; built-in prices in use.\n");
    EXPECT_EQ(screen.pricesError()->text(), "pricing.json could not be read: it is a folder; built-in prices in use");
}

// A folder of Tollbeam's that another user planted (here their links in open
// base folders) is said once on standard error and under the prices, a line
// each, for as long as it stays; the prices folder is not offered meanwhile.
TEST(SettingsScreenTests, AFolderAnotherUserPlantedIsSaidUnderThePrices) {
    ScreenRig rig;
    TestSupport::OtherUser other;
    SettingsScreen screen(rig.views.context(), rig.services());
    rig.refresh();
    EXPECT_TRUE(screen.foldersNote()->isHidden());

    const fs::path theirs = rig.home / "theirs";
    fs::create_directories(theirs);
    other.owns(theirs);
    for (const fs::path& folder : {RozuVadi::AppPaths::support(), RozuVadi::AppPaths::caches()}) {
        fs::remove_all(folder);
        fs::create_directories(folder.parent_path());
        fs::permissions(folder.parent_path(), fs::perms::all);
        fs::create_symlink(theirs, folder);
        other.owns(folder);
    }
    EXPECT_EQ(rig.refresh(),
              "Tollbeam: ~/.local/share/Tollbeam is a link of another user’s, so it is not used: built-in "
              "prices are in use, and Claude Code asks for permissions itself.\n"
              "Tollbeam: ~/.cache/Tollbeam is a link of another user’s, so it is not used: calibration "
              "and request ids are not kept.\n");
    EXPECT_FALSE(screen.foldersNote()->isHidden());
    EXPECT_EQ(screen.foldersNote()->text(),
              "~/.local/share/Tollbeam is a link of another user’s, so Tollbeam does not use it\n"
              "~/.cache/Tollbeam is a link of another user’s, so Tollbeam does not use it");
    screen.setAutoFillBackground(true);
    screen.verticalScrollBar()->setValue(screen.verticalScrollBar()->maximum());
    AppTestSupport::save(AppTestSupport::render(&screen, {760, 600}), "settings-screen-refused-folders");
    click(screen.pricesButton());
    EXPECT_TRUE(rig.opened.empty()) << "another user’s folder is not opened as the prices folder";
    EXPECT_TRUE(fs::is_empty(theirs));

    // Said once; gone, the line goes.
    EXPECT_EQ(rig.refresh(), "");
    fs::remove(RozuVadi::AppPaths::support());
    fs::remove(RozuVadi::AppPaths::caches());
    rig.refresh();
    EXPECT_TRUE(screen.foldersNote()->isHidden());
}

TEST(SettingsScreenTests, RendersItsCardsInAColumnAtMost720Wide) {
    ScreenRig rig;
    rig.model.refresh();  // the price table's date
    ModelTest::drainMain();
    rig.views.settings.setKeepAwake(true);
    SettingsScreen screen(rig.views.context(), rig.services("1.4.0"));
    // The main window draws the canvas behind its screens.
    screen.setAutoFillBackground(true);
    AppTestSupport::render(&screen, {1120, 740});
    AppTestSupport::save(AppTestSupport::render(&screen, {1120, 740}), "settings-screen");
    screen.verticalScrollBar()->setValue(screen.verticalScrollBar()->maximum());
    AppTestSupport::save(AppTestSupport::render(&screen, {1120, 740}), "settings-screen-bottom");
    screen.verticalScrollBar()->setValue(0);
    EXPECT_EQ(screen.column()->geometry().left(), 24);
    EXPECT_EQ(screen.column()->width(), 720);
    EXPECT_EQ(screen.copyButton()->width(), 260);
    EXPECT_EQ(screen.pricesButton()->width(), 220);
    const QString texts = AppTestSupport::visibleTexts(&screen);
    for (const char* t : {"Settings", "Notch", "Away", "Keep agents running", "Claude Code", "Prices",
                          "Answer Claude from the notch", "Sound", "Uses your computer's alert volume.",
                          "Remind me every 2 minutes", "Copy status line setting", "Open prices folder",
                          "Paste into ~/.claude/settings.json to see the price in Claude Code’s status line.",
                          "Tollbeam 1.4.0", "list prices as of 2026-11-15."})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(t))) << t;
    for (const char* card : {"notchCard", "awayCard", "keepAwakeCard", "hooksCard", "pricesCard"})
        EXPECT_TRUE(screen.findChild<Card*>(card)) << card;

    // Narrower: the column narrows with the screen, and so do the buttons.
    AppTestSupport::render(&screen, {560, 740});
    EXPECT_EQ(screen.column()->width(), screen.viewport()->width() - 48);
    EXPECT_LT(screen.copyButton()->width(), 260);
    EXPECT_LE(screen.pricesButton()->width(), 220);
}

TEST(SettingsScreenTests, TheKeyboardReachesEveryControlInReadingOrder) {
    ScreenRig rig;
    rig.showEveryControl();
    SettingsScreen screen(rig.views.context(), rig.services());
    ASSERT_TRUE(KeyFocusTest::showActive(screen, {760, 600}));
    screen.setFocus();  // the screen itself, as after a click on its background
    const auto name = [](QWidget* w) -> QString {
        if (auto* s = qobject_cast<IslandSwitch*>(w)) return s->accessibleName();
        return w ? w->objectName() : QStringLiteral("(nothing)");
    };
    const std::vector<QString> order{
        "Live cost while agents work", "Prices while I type", "Pop up when an agent finishes", "Away mode",
        "Also when an agent finishes", "Remind me every 2 minutes", "soundPicker", "soundTest",
        "Keep the computer awake while agents work", QString::fromUtf8("…even with the lid closed"),
        "removeLidPermission", "Answer Claude from the notch", "copyStatusLine", "openPricesFolder"};
    auto forward = order;
    forward.push_back(order.front());  // round again
    EXPECT_EQ(KeyFocusTest::tabThrough(screen, int(forward.size()), name), forward);
    EXPECT_EQ(KeyFocusTest::tabThrough(screen, 2, name, false),
              (std::vector<QString>{order.back(), order[order.size() - 2]}));
    // The last controls lie below the fold: the screen scrolled to them.
    EXPECT_GT(screen.verticalScrollBar()->value(), 0);

    // Space flips the switch the keyboard is on, and the value is stored; Return does too.
    screen.setFocus();
    KeyFocusTest::tabThrough(screen, 1, name);
    QWidget* live = QApplication::focusWidget();
    ASSERT_EQ(name(live), "Live cost while agents work");
    ASSERT_TRUE(rig.views.settings.showWorking());
    QTest::keyClick(live, Qt::Key_Space);
    EXPECT_FALSE(rig.views.settings.showWorking());
    EXPECT_EQ(rig.views.defaults.boolean(DefaultsKeys::showWorking), std::optional<bool>(false));
    QTest::keyClick(live, Qt::Key_Return);
    EXPECT_TRUE(rig.views.settings.showWorking());

    // The hooks switch answers Space like the others.
    for (int i = 0; i < 20 && name(QApplication::focusWidget()) != "Answer Claude from the notch"; ++i)
        KeyFocusTest::tabThrough(screen, 1, name);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_TRUE(screen.hooksOn());
    EXPECT_TRUE(RozuVadi::ClaudeHookInstaller::isInstalled());
    // A button answers Return.
    KeyFocusTest::tabThrough(screen, 1, name);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(rig.copies.size(), 1u);
}

TEST(SettingsScreenTests, TabReachesEveryControlTheMouseCanUse) {
    ScreenRig rig;
    rig.showEveryControl();
    SettingsScreen screen(rig.views.context(), rig.services());
    ASSERT_TRUE(KeyFocusTest::showActive(screen, {760, 600}));
    screen.setFocus();
    EXPECT_TRUE(KeyFocusTest::tabReachesEveryControl(screen));
}

TEST(SettingsScreenTests, TheFocusRingShowsAfterTabAndNotAfterAClick) {
    ScreenRig rig;
    SettingsScreen screen(rig.views.context(), rig.services());
    ASSERT_TRUE(KeyFocusTest::showActive(screen, {760, 600}));
    screen.setFocus();
    IslandSwitch* first = rowTitled(&screen, "Live cost while agents work")->toggle();
    IslandSwitch* second = rowTitled(&screen, "Prices while I type")->toggle();
    EXPECT_EQ(KeyFocusTest::ringPixels(first), 0);

    QTest::keyClick(&screen, Qt::Key_Tab);
    ASSERT_TRUE(first->hasFocus());
    const QImage ringed = AppTestSupport::render(first->parentWidget(), first->parentWidget()->size());
    AppTestSupport::save(ringed, "settings-row-focus-ring");
    // The ring runs round the capsule: on its ends and along its top and bottom edges, in the accent colour.
    const QRectF r = first->geometry();
    for (QPointF edge : {QPointF(r.left() + 1, r.center().y()), QPointF(r.right() - 1, r.center().y()),
                         QPointF(r.center().x(), r.top() + 1), QPointF(r.center().x(), r.bottom() - 1)})
        EXPECT_EQ(AppTestSupport::pixelAt(ringed, edge).name(), Ink::accent().name()) << edge.x() << "," << edge.y();
    EXPECT_GT(KeyFocusTest::ringPixels(first), 100);

    // A click flips the other switch without taking the focus, and draws no ring on it.
    click(second);
    EXPECT_FALSE(rig.views.settings.showTypingPrices());
    EXPECT_EQ(KeyFocusTest::ringPixels(second), 0);
    // A click on the focused one puts its ring away.
    click(first);
    EXPECT_EQ(KeyFocusTest::ringPixels(first), 0);
    EXPECT_EQ(KeyFocusTest::ringPixels(&screen), 0);
}
