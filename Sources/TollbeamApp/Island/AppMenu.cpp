/*
 * Builds the island's popup menu and carries out what its items do. The clock, alerts, hook state,
 * folder opening and quitting go through env_, a table of functions filled with the real ones at
 * construction, while the clipboard, the hook installer and the prices folder check are called
 * directly. Showing the menu asks for a fresh read of the hook settings and then builds the rows
 * from whatever is known at that moment. After the hooks are added or removed the settings are
 * read again, so a later menu offers the opposite action.
 */
#include "Island/AppMenu.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include "Model/AgentCLI.hpp"
#include "Platform/QuitSignals.hpp"
#include "Model/AppModel.hpp"
#include "Model/HooksStatus.hpp"
#include "Island/PopupMenu.hpp"
#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/ClaudeHooks.hpp"
#include "RozuVadi/Format.hpp"
#include "RozuVadi/Pricing.hpp"
#include "Controls/Theme.hpp"

namespace Tollbeam {

namespace {
using RozuVadi::Time;
namespace fs = std::filesystem;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Kept outside AppMenu so the opener can be set before or after the shared menu exists; the
// openWindow function below looks it up at each click instead of holding a copy.
std::function<void()>& windowOpener() {
    static std::function<void()> open;
    return open;
}

AppMenu::Environment realEnvironment() {
    AppMenu::Environment e;
    // The settings file as last read; the menu asks for a fresh read as it opens.
    e.hooksInstalled = [] { return HooksStatus::shared().installed(); };
    e.refreshHooks = [] { HooksStatus::shared().refresh(AppModel::helperPath()); };
    e.lastHookEvent = [] { return RozuVadi::Bridge::lastHookEvent(); };
    e.now = [] { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); };
    e.pricesUpdated = [] { return AppModel::shared().pricingUpdated(); };
    e.helperPath = [] { return fs::path(AppModel::helperPath()); };
    // Until an opener has been set this does nothing, since calling an empty std::function would
    // throw.
    e.openWindow = [] {
        if (const auto& open = windowOpener()) open();
    };
    e.openFolder = [](const fs::path& folder) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
    };
    // The box is shown first because raising and activating act on a window that is already up;
    // exec() then blocks until the user has answered.
    e.runAlert = [](QMessageBox& box) {
        // Bring the app forward so the alert is not hidden behind another window.
        box.show();
        box.raise();
        box.activateWindow();
        return box.exec();
    };
    e.quit = &quitApplication;
    return e;
}

}  // namespace

AppMenu::AppMenu() : env_(realEnvironment()) {}

void AppMenu::setWindowOpener(std::function<void()> open) { windowOpener() = std::move(open); }

AppMenu& AppMenu::shared() {
    // Lives on the heap until the process ends, so no destructor of this QObject runs during
    // static teardown, when the QApplication may already be gone.
    static auto* menu = new AppMenu;
    return *menu;
}

// A part left empty goes back to the real function, not to the one set by an earlier call. Setting
// only quit and later only now therefore leaves the test's now beside the real quit.
void AppMenu::setEnvironmentForTesting(Environment env) {
    Environment real = realEnvironment();
    auto pick = [](auto& mine, auto& given, auto& fallback) { mine = given ? given : fallback; };
    pick(env_.hooksInstalled, env.hooksInstalled, real.hooksInstalled);
    pick(env_.refreshHooks, env.refreshHooks, real.refreshHooks);
    pick(env_.lastHookEvent, env.lastHookEvent, real.lastHookEvent);
    pick(env_.now, env.now, real.now);
    pick(env_.pricesUpdated, env.pricesUpdated, real.pricesUpdated);
    pick(env_.helperPath, env.helperPath, real.helperPath);
    pick(env_.openWindow, env.openWindow, real.openWindow);
    pick(env_.openFolder, env.openFolder, real.openFolder);
    pick(env_.runAlert, env.runAlert, real.runAlert);
    pick(env_.quit, env.quit, real.quit);
}

// An event 45 seconds old reads "just now", and from 60 seconds on the formatted age is shown. An
// event stamped later than now gives a negative age, which also reads "just now".
QString AppMenu::connectionStatus(const std::optional<RozuVadi::Bridge::HookEvent>& last, Time now) {
    if (!last) return QStringLiteral("Claude connected \u00b7 waiting for a session");
    const double age = std::chrono::duration<double>(now - last->at).count();
    return QStringLiteral("Claude connected \u00b7 last event ") +
           (age < 60 ? QStringLiteral("just now") : q(RozuVadi::Format::duration(age)) + " ago");
}

// The caller owns the menu. It holds the state of the moment it was built, so it is not worth
// keeping for a second show.
std::unique_ptr<QMenu> AppMenu::build() {
    auto menu = std::make_unique<QMenu>();
    menu->setObjectName(QStringLiteral("appMenu"));
    // The member pointer is captured by value because the item is triggered long after add has
    // returned; capturing by reference would leave it dangling.
    auto add = [&](const QString& title, void (AppMenu::*action)()) {
        auto* item = menu->addAction(title);
        connect(item, &QAction::triggered, this, [this, action] { (this->*action)(); });
        return item;
    };
    add(QStringLiteral("Open Tollbeam Window"), &AppMenu::openWindow);
    menu->addSeparator();
    if (env_.hooksInstalled()) {
        // Disabled, so it serves as a line of information that cannot be triggered; the prices
        // date below works the same way.
        menu->addAction(connectionStatus(env_.lastHookEvent(), env_.now()))->setEnabled(false);
        add(QStringLiteral("Stop answering Claude from the notch"), &AppMenu::disconnectHooks);
    } else {
        add(QStringLiteral("Answer Claude from the notch\u2026"), &AppMenu::connectHooks);
    }
    menu->addSeparator();
    add(QStringLiteral("Copy Claude Code status line setting"), &AppMenu::copyStatusline);
    add(QStringLiteral("Edit prices\u2026"), &AppMenu::openPricing);
    menu->addAction(QStringLiteral("Prices as of ") + q(env_.pricesUpdated()))->setEnabled(false);
    menu->addSeparator();
    add(QStringLiteral("Quit Tollbeam"), &AppMenu::quit)->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    return menu;
}

// The refresh only starts a read off the main thread, so build() may still see the earlier hook
// state. The menu is destroyed when this returns, which is why the popup call has to last until
// the menu closes.
void AppMenu::show(const QWidget* from) {
    if (from && Style::isSnapshot(from)) return;
    env_.refreshHooks();
    auto menu = build();
    PopupMenu::show(*menu, from);
}

void AppMenu::openWindow() { env_.openWindow(); }

void AppMenu::showError(const QString& text) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Tollbeam"), text, QMessageBox::Ok);
    env_.runAlert(box);
}

void AppMenu::connectHooks() {
    const fs::path tool = env_.helperPath();
    const QString toolText = q(tool.string());
    // Hooks name the helper by its path, so it must be a program we can run.
    if (!AgentCLI::isExecutableFile(tool)) {
        showError(helperMissingText());
        return;
    }
    QMessageBox box;
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(QStringLiteral("Tollbeam"));
    box.setText(QStringLiteral("Answer Claude Code from the notch?"));
    box.setInformativeText(
        QStringList{QStringLiteral("Tollbeam will add hooks to ") + claudeSettingsShown() +
                        QStringLiteral(" (a backup is saved next to it). Then, in every Claude Code session:"),
                    QStringLiteral("\u2022 permission prompts, questions and plan approvals appear in the notch \u2014 "
                                   "answer there or in Claude, whichever is first"),
                    QStringLiteral("\u2022 when Claude finishes, you can reply from the notch"), QString(),
                    QStringLiteral("Hooks run ") + toolText +
                        QStringLiteral(". New sessions pick this up; restart open ones.")}
            .join('\n'));
    auto* add = box.addButton(QStringLiteral("Add hooks"), QMessageBox::AcceptRole);
    auto* cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(add);
    // Escape or closing the box counts as Cancel, while Return picks "Add hooks".
    box.setEscapeButton(cancel);
    env_.runAlert(box);
    // With custom buttons the value exec() returns is not a standard button code, so the clicked
    // button is compared instead. A replaced runAlert has to click "Add hooks" for the install to
    // go ahead.
    if (box.clickedButton() != add) return;
    const auto result = RozuVadi::ClaudeHookInstaller::install(tool);
    // Read again before the result is checked, so the known state is renewed after a failed
    // install too.
    env_.refreshHooks();
    if (!result.ok()) showError(q(*result.error));
}

void AppMenu::disconnectHooks() {
    const auto result = RozuVadi::ClaudeHookInstaller::uninstall();
    env_.refreshHooks();
    if (!result.ok()) showError(q(*result.error));
}

void AppMenu::copyStatusline() {
    auto* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(q(AppModel::statuslineSnippet()));
}

void AppMenu::openPricing() {
    // What opens is the folder holding the price override, not the file itself.
    const fs::path folder = RozuVadi::PricingTable::overrideURL().parent_path();
    // Made when missing; one that is not the user's own is not opened, and the
    // alert says why. Another failure is left to the file manager to show.
    const RozuVadi::AppPaths::Folder checked = RozuVadi::AppPaths::ownFolder(folder, true);
    if (checked.state == RozuVadi::AppPaths::Folder::State::refused) {
        showError(q(RozuVadi::AppPaths::shownPath(folder) + " " + checked.why + ", so Tollbeam does not open it."));
        return;
    }
    env_.openFolder(folder);
}

void AppMenu::quit() { env_.quit(); }

}  // namespace Tollbeam
