#pragma once
// Keeps the computer from sleeping while coding agents work: an idle-sleep hold
// while agents are active (and 120 s after), and optionally a lid-switch hold so
// it stays awake with the lid closed.
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include "Platform/AdminRunner.hpp"
#include "Platform/PowerBackend.hpp"
#include "RozuVadi/Models.hpp"

namespace Tollbeam {

class AppSettings;
class DefaultsStore;

class KeepAwake final : public QObject {
    Q_OBJECT
public:
    struct Status {
        bool active = false;
        QString text = QStringLiteral("Idle: no agent is working");
        // The idle hold is wanted and no power service granted it: the rows
        // show this as a warning, not as a plain idle state.
        bool failed = false;
        bool operator==(const Status&) const = default;
    };

    struct SetupError {
        enum class Kind { failed, badUserName, cancelled };
        Kind kind = Kind::failed;
        QString message;
        QString description() const;
    };

    using Clock = std::function<RozuVadi::Time()>;
    static constexpr int graceSeconds = 120;
    static constexpr int batteryFloor = 20;
    static constexpr int lidRetrySeconds = 60;
    // A refused or unanswered idle hold is asked for again at most this often.
    static constexpr int idleRetrySeconds = 10;
    // At quit, how long the lid and dock state may be waited for.
    static constexpr int quitWaitMs = 1000;

    static KeepAwake& shared();
    // The shared instance when it was made, so termination never makes one.
    static KeepAwake* existing();
    // Renders and previews: the shared instance, when it is made, holds nothing,
    // asks logind and polkit nothing and runs no administrator prompt.
    static void makeSharedInert();
    KeepAwake(std::unique_ptr<PowerBackend> power, std::unique_ptr<AdminRunner> admin, AppSettings& settings,
              DefaultsStore& defaults, Clock clock, QObject* parent = nullptr);
    ~KeepAwake() override;

    const Status& status() const { return status_; }
    bool lidHelperInstalled() const { return lidHelperInstalled_; }
    // Our own rule grants the lid hold: only then is there a permission to
    // remove (where the system allows the hold itself, no rule is written).
    bool lidRuleInstalled() const { return lidRuleInstalled_; }
    bool assertionHeld() const { return assertion_; }
    bool lidHeld() const { return lidHeld_; }

    // Written by the island's tick about once a second.
    int working = 0;
    RozuVadi::Time lastWorking{};

    void reevaluate();
    // At termination: both holds end. The only call that waits: at most
    // quitWaitMs for the lid and dock state, to know whether to sleep now.
    void releaseAll();

    void installLidHelper(std::function<void(std::optional<SetupError>)> done);
    void uninstallLidHelper(std::function<void()> done = {});

    // The login name placed in the rule; only these characters are accepted.
    static bool acceptableUserName(const QString& name);
    static QString ruleFor(const QString& userName);
    static const QString& installScript();
    static const QString& uninstallScript();
    static QString currentUserName();
    // Tests replace the user name source.
    std::function<QString()> userName = &KeepAwake::currentUserName;

signals:
    void statusChanged(const Tollbeam::KeepAwake::Status& status);
    void lidHelperInstalledChanged(bool installed);

private:
    void setAssertion(bool on);
    void setLidHold(bool on);
    // Ends a held lid hold and forgets it; the caller decides about sleeping.
    void endLidHold();
    void cancelPendingLidHold();
    void refreshStatus();
    void setLidHelperInstalled(bool installed, bool ruleInstalled);
    // Asks whether the rule is in place; only the newest answer counts.
    void probe(std::function<void()> then = {});
    bool lowBattery() const;

    std::unique_ptr<PowerBackend> power_;
    std::unique_ptr<AdminRunner> admin_;
    AppSettings& settings_;
    DefaultsStore& defaults_;
    Clock clock_;

    Status status_;
    bool lidHelperInstalled_ = false;
    bool lidRuleInstalled_ = false;
    bool assertion_ = false;
    bool assertionPending_ = false;
    // When the last idle request that was answered failed; nothing once one succeeds.
    std::optional<RozuVadi::Time> idleFailedAt_;
    // Only the answer to the newest request counts.
    int assertionRequest_ = 0;
    int lidRequest_ = 0;
    bool lidHeld_ = false;
    bool lidPending_ = false;
    std::optional<RozuVadi::Time> lidFailedAt_;
    int probeGeneration_ = 0;
    bool active_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace Tollbeam
