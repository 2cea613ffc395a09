/*
 * Holds the last state read of the hooks in Claude Code's settings and replaces it with a new read
 * on request. Both refresh() and bringUpToDate() go through start(), which posts the reader to the
 * queue and carries the answer back to the object's thread. There finish() stores it, signals a
 * difference and calls the caller back. The stored state changes only in finish(), so it needs no
 * lock.
 */
#include "Model/HooksStatus.hpp"

#include <atomic>
#include <cstdio>

#include <QPointer>
#include <QThread>

#include "Platform/SerialExecutor.hpp"
#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/ClaudeHooks.hpp"

namespace Tollbeam {

namespace Installer = RozuVadi::ClaudeHookInstaller;

QString helperMissingText() {
    return QString::fromUtf8("Tollbeam’s helper tool “tollbeam” is missing or can’t run, so no hooks were added. "
                             "Reinstall Tollbeam and try again.");
}

QString claudeSettingsShown() {
    return QString::fromStdString(RozuVadi::AppPaths::shownPath(Installer::settingsURL()));
}

// Allocated on first use and never deleted, so no destructor runs while the process is being torn
// down.
HooksStatus& HooksStatus::shared() {
    static auto* status = new HooksStatus;
    return *status;
}

HooksStatus::HooksStatus(std::shared_ptr<SerialExecutor> queue, Reader reader, QString settingsShown, QObject* parent)
    : QObject(parent), queue_(std::move(queue)), reader_(std::move(reader)), settingsShown_(std::move(settingsShown)) {
    if (!queue_) queue_ = std::make_shared<ThreadExecutor>("tollbeam.hooks");
    // start() copies the reader for each read; the flag sits behind a shared_ptr so that all
    // copies print the failure line once between them.
    if (!reader_)
        reader_ = [said = std::make_shared<std::atomic<bool>>(false)](const std::filesystem::path& helper, bool update) {
            State s;
            s.known = true;
            s.command = Installer::installedCommand();
            // With an empty helper path there is nothing to compare: the command is still reported
            // and needsUpdate stays false.
            if (s.command && !helper.empty()) {
                s.needsUpdate = Installer::needsUpdate(helper);
                if (update && s.needsUpdate) {
                    const auto result = Installer::install(helper);
                    if (result.ok()) {
                        // Read back from the settings instead of assumed. After a failed install
                        // the old command and needsUpdate = true stand.
                        s.command = Installer::installedCommand();
                        s.needsUpdate = s.command && Installer::needsUpdate(helper);
                    } else {
                        // Nobody asked for this update, so no alert: one line for whoever looks.
                        if (!said->exchange(true)) std::fprintf(stderr, "Tollbeam: %s\n", result.error->c_str());
                    }
                }
            }
            return s;
        };
}

HooksStatus::~HooksStatus() = default;

QString HooksStatus::settingsShown() const {
    // Read each time: the file follows CLAUDE_CONFIG_DIR as the installer does.
    return settingsShown_.isNull() ? claudeSettingsShown() : settingsShown_;
}

void HooksStatus::refresh(const std::filesystem::path& helper, std::function<void(const State&)> done) {
    start(helper, false, std::move(done));
}

void HooksStatus::bringUpToDate(const std::filesystem::path& helper) { start(helper, true, {}); }

void HooksStatus::start(const std::filesystem::path& helper, bool update, std::function<void(const State&)> done) {
    QPointer<HooksStatus> self(this);
    QThread* mainThread = thread();
    Reader reader = reader_;
    queue_->post([self, reader, helper, update, done = std::move(done), mainThread]() mutable {
        State s = reader(helper, update);
        s.known = true;
        // A queue that runs its jobs inline lands here: finish() and `done` have then run before
        // start() returns.
        if (QThread::currentThread() == mainThread) {
            if (self) self->finish(std::move(s), std::move(done));
            return;
        }
        onMain(self.data(), [self, s = std::move(s), done = std::move(done)]() mutable {
            if (self) self->finish(std::move(s), std::move(done));
        });
    });
}

void HooksStatus::finish(State state, std::function<void(const State&)> done) {
    ++reads_;
    // Compared before the move overwrites the old state. `changed` fires only on a difference,
    // while `done` is called after every read.
    const bool differs = !(state == state_);
    state_ = std::move(state);
    if (differs) emit changed();
    if (done) done(state_);
}

}  // namespace Tollbeam
