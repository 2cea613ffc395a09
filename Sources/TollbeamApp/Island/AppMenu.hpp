#pragma once
// The island's More menu: the main window, connecting or disconnecting the
// Claude Code hooks, the status-line snippet, the prices folder and quit. Built
// anew on every show so each row tells the current state.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

#include "RozuVadi/Bridge.hpp"

class QMenu;
class QMessageBox;
class QWidget;

namespace Tollbeam {

class AppMenu final : public QObject {
    Q_OBJECT
public:
    // What the menu reaches outside itself; tests replace these.
    struct Environment {
        std::function<bool()> hooksInstalled;  // as last read
        std::function<void()> refreshHooks;    // reads the settings file again, off the main thread
        std::function<std::optional<RozuVadi::Bridge::HookEvent>()> lastHookEvent;
        std::function<RozuVadi::Time()> now;
        std::function<std::string()> pricesUpdated;  // "Prices as of …"
        std::function<std::filesystem::path()> helperPath;
        std::function<void()> openWindow;
        std::function<void(const std::filesystem::path&)> openFolder;
        // Runs a modal alert and returns the button clicked.
        std::function<int(QMessageBox&)> runAlert;
        std::function<void()> quit;
    };

    static AppMenu& shared();
    // What "Open Tollbeam" does in the real environment; the delegate sets it
    // (the window belongs to another surface).
    static void setWindowOpener(std::function<void()> open);

    // Builds the menu and pops it up at the pointer; returns when it closes.
    void show(const QWidget* from = nullptr);
    std::unique_ptr<QMenu> build();

    // The disabled status row while the hooks are installed.
    static QString connectionStatus(const std::optional<RozuVadi::Bridge::HookEvent>& last, RozuVadi::Time now);

    // The items' actions.
    void openWindow();
    void connectHooks();
    void disconnectHooks();
    void copyStatusline();
    void openPricing();
    void quit();

    // Tests: replaces the environment's parts that are set in `env`; an empty
    // Environment restores the real one.
    void setEnvironmentForTesting(Environment env);

private:
    AppMenu();
    void showError(const QString& text);
    Environment env_;
};

}  // namespace Tollbeam
