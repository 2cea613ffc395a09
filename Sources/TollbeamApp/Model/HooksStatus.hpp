#pragma once
// What Claude Code's settings file says about Tollbeam's hooks, as last read.
// The file may be large, so it is read on a worker thread: the island, its
// More menu and the settings screen show the last state read and ask for a
// fresh read when they open or when a turn finishes.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

namespace Tollbeam {

class SerialExecutor;

// The one text for hooks that would name a helper that is missing or cannot run.
QString helperMissingText();
// Claude Code's settings file that the hooks go into (and the status line
// setting belongs in), as the user knows it: "~" for the home.
QString claudeSettingsShown();

class HooksStatus final : public QObject {
    Q_OBJECT
public:
    struct State {
        bool known = false;                  // a read has finished
        std::optional<std::string> command;  // the command of the installed hooks
        bool needsUpdate = false;            // they run another helper than ours
        bool installed() const { return command.has_value(); }
        bool operator==(const State&) const = default;
    };
    // Reads the settings file (on the worker); `update` first brings hooks
    // that run another helper up to date.
    using Reader = std::function<State(const std::filesystem::path& helper, bool update)>;

    static HooksStatus& shared();
    // Default reader: the core's installer; default queue: a worker of its own;
    // default file named: claudeSettingsShown().
    explicit HooksStatus(std::shared_ptr<SerialExecutor> queue = {}, Reader reader = {}, QString settingsShown = {},
                         QObject* parent = nullptr);
    ~HooksStatus() override;

    const State& state() const { return state_; }
    // The settings file the reader reads, as the texts about the hooks name it.
    QString settingsShown() const;
    bool installed() const { return state_.installed(); }
    // Reads again off the main thread; `done` gets the state on the main thread.
    void refresh(const std::filesystem::path& helper, std::function<void(const State&)> done = {});
    // Installed hooks that run another helper are rewritten for `helper`, off
    // the main thread, and the file read again.
    void bringUpToDate(const std::filesystem::path& helper);
    // Reads finished so far (tests).
    int reads() const { return reads_; }

signals:
    void changed();

private:
    void start(const std::filesystem::path& helper, bool update, std::function<void(const State&)> done);
    void finish(State state, std::function<void(const State&)> done);
    std::shared_ptr<SerialExecutor> queue_;
    Reader reader_;
    QString settingsShown_;
    State state_;
    int reads_ = 0;
};

}  // namespace Tollbeam
