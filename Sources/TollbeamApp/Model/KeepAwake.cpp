/*
 * Turns the number of working agents, the settings and the battery level into two power holds, one
 * against idle sleep and one against the lid switch, and a status text. reevaluate() decides what
 * should be held; setAssertion() and setLidHold() then ask for or give back only what differs.
 * Answers come through callbacks, which first check that the object still exists and, for holds,
 * that no newer request has replaced theirs. Installing or removing the permission rule ends in a
 * fresh probe, and its answer decides whether a lid hold may be requested at all.
 */
#include "Model/KeepAwake.hpp"

#include <pwd.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QRegularExpression>

#include "Model/Settings.hpp"

namespace Tollbeam {
namespace {

constexpr const char* ruleFile = "/etc/polkit-1/rules.d/49-tollbeam-lid.rules";

}  // namespace

QString KeepAwake::SetupError::description() const {
    switch (kind) {
    case Kind::failed: return QStringLiteral("Setup failed: ") + message;
    case Kind::badUserName:
        return QStringLiteral("Your system user name has characters this setup can’t handle safely.");
    case Kind::cancelled: return QStringLiteral("Setup cancelled. Lid-closed mode stays off.");
    }
    return {};
}

namespace {
KeepAwake* sharedInstance = nullptr;
// Read only while shared() builds the instance, so it must be set before the first shared() call;
// later it has no effect.
bool sharedInert = false;
}

KeepAwake* KeepAwake::existing() { return sharedInstance; }

void KeepAwake::makeSharedInert() { sharedInert = true; }

KeepAwake& KeepAwake::shared() {
    // The initialiser runs once and also fills sharedInstance, which lets existing() answer
    // without creating anything.
    static KeepAwake* instance = sharedInstance = [] {
        std::unique_ptr<PowerBackend> power;
        std::unique_ptr<AdminRunner> admin;
        if (sharedInert) {
            power = std::make_unique<InertPowerBackend>();
            admin = std::make_unique<InertAdminRunner>();
        } else {
            power = std::make_unique<DesktopPowerBackend>();
            admin = std::make_unique<PkexecAdminRunner>();
        }
        return new KeepAwake(std::move(power), std::move(admin), AppSettings::shared(), DefaultsStore::standard(), [] {
            return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
        });
    }();
    return *instance;
}

KeepAwake::KeepAwake(std::unique_ptr<PowerBackend> power, std::unique_ptr<AdminRunner> admin, AppSettings& settings,
                     DefaultsStore& defaults, Clock clock, QObject* parent)
    : QObject(parent),
      power_(std::move(power)),
      admin_(std::move(admin)),
      settings_(settings),
      defaults_(defaults),
      clock_(std::move(clock)) {
    // The answer comes later; until then the rule counts as missing.
    probe();
    // A key left by an earlier run: its hold ended with that process, the key goes too.
    if (defaults_.contains(DefaultsKeys::lidHeldSince)) {
        power_->release(PowerBackend::Hold::LidSwitch);
        defaults_.remove(DefaultsKeys::lidHeldSince);
    }
}

// Callbacks keep their own reference to this flag, so one that arrives after destruction reads
// false and returns before it touches a member.
KeepAwake::~KeepAwake() { *alive_ = false; }

void KeepAwake::reevaluate() {
    const auto now = clock_();
    // With no agent working, 119 s since lastWorking still counts as active; at exactly 120 s the
    // grace is over.
    active_ = working > 0 || (now - lastWorking) < std::chrono::seconds(graceSeconds);
    const bool k = settings_.keepAwake();
    setAssertion(k && active_);
    // All conditions are checked anew on each call, so losing one, such as the battery falling
    // below the floor, ends a lid hold that is already granted.
    setLidHold(k && active_ && settings_.keepAwakeLidClosed() && lidHelperInstalled_ && !lowBattery());
    refreshStatus();
}

// On battery, 19% is low and 20% is not. On mains power, or when no battery is reported, the
// answer is false.
bool KeepAwake::lowBattery() const {
    auto b = power_->battery();
    return b && b->onBattery && b->percent < batteryFloor;
}

// The first matching case wins, so the order matters: the failed idle hold comes before the lid
// text, and "finishing up" appears only during the grace time, when `working` is 0. The signal is
// sent only when the status differs from the last one.
void KeepAwake::refreshStatus() {
    const bool k = settings_.keepAwake();
    QString agents;
    if (working <= 0) agents = QStringLiteral("finishing up");
    else if (working == 1) agents = QStringLiteral("1 agent working");
    else agents = QString::number(working) + QStringLiteral(" agents working");
    Status next;
    if (!k) next = {false, QStringLiteral("Off")};
    else if (!active_) next = {false, QStringLiteral("Idle: no agent is working")};
    // Nothing holds the computer awake: saying it is awake would let it sleep mid-turn.
    else if (idleFailedAt_) next = {false, QString::fromUtf8("Can’t keep awake: no power service answered"), true};
    else if (lidHeld_) next = {true, QStringLiteral("Awake, even with the lid closed · ") + agents};
    else if (settings_.keepAwakeLidClosed() && lowBattery())
        next = {true, QStringLiteral("Awake with the lid open · lid-closed paused, battery below ") +
                          QString::number(batteryFloor) + QStringLiteral("%")};
    else next = {true, QStringLiteral("Awake with the lid open · ") + agents};
    if (next == status_) return;
    status_ = next;
    emit statusChanged(status_);
}

void KeepAwake::setAssertion(bool on) {
    if (on) {
        if (assertion_ || assertionPending_) return;
        // Re-evaluated about once a second: a missing service is not asked that often.
        if (idleFailedAt_ && clock_() - *idleFailedAt_ < std::chrono::seconds(idleRetrySeconds)) return;
        // Set before the call, because the callback clears it: an answer given within acquire()
        // itself would otherwise leave the request marked as pending for good.
        assertionPending_ = true;
        const int request = ++assertionRequest_;
        power_->acquire(PowerBackend::Hold::Idle, [this, alive = alive_, request](bool ok) {
            if (!*alive || request != assertionRequest_) return;
            assertionPending_ = false;
            assertion_ = ok;
            const bool wasFailing = idleFailedAt_.has_value();
            if (ok) idleFailedAt_.reset();
            else idleFailedAt_ = clock_();
            // The status tells whether anything holds; a first success changes nothing it shows.
            if (!ok || wasFailing) refreshStatus();
        });
    } else if (assertion_ || assertionPending_) {
        // The new number makes an answer still under way stale, so a late grant can't mark the
        // hold as held after it was given up. Release is called for a pending request too.
        ++assertionRequest_;
        power_->release(PowerBackend::Hold::Idle);
        assertion_ = false;
        assertionPending_ = false;
    }
}

void KeepAwake::setLidHold(bool on) {
    if (on) {
        if (lidHeld_ || lidPending_) return;
        // Each refused hold is logged by the system: ask at most once a minute.
        if (lidFailedAt_ && clock_() - *lidFailedAt_ < std::chrono::seconds(lidRetrySeconds)) return;
        lidPending_ = true;
        const int request = ++lidRequest_;
        power_->acquire(PowerBackend::Hold::LidSwitch, [this, alive = alive_, request](bool ok) {
            if (!*alive || request != lidRequest_) return;
            lidPending_ = false;
            // The status needs no refresh here: lidHeld_ was false before the refusal and stays
            // so. The time noted starts the 60 s wait before the next request.
            if (!ok) {
                lidFailedAt_ = clock_();
                return;
            }
            lidFailedAt_.reset();
            lidHeld_ = true;
            // Stored only once the hold is granted and removed by endLidHold(), so a key found at
            // start tells the constructor that an earlier run ended without releasing.
            defaults_.set(DefaultsKeys::lidHeldSince, clock_());
            refreshStatus();
        });
        return;
    }
    // A request that was never granted is only withdrawn. The sleep question below is asked just
    // for a hold that was really in place.
    cancelPendingLidHold();
    if (!lidHeld_) return;
    endLidHold();
    // Closed on a desk with no screen attached: sleep now, as the lid asks. The
    // state is the one logind reports now, not one remembered from earlier: the
    // lid may have been opened a moment ago.
    power_->readLid([this, alive = alive_](std::optional<LidState> lid) {
        if (!*alive || lidHeld_ || lidPending_) return;  // held again meanwhile
        // An unknown lid state leads to no suspend; the lid must be reported closed and the
        // computer not docked.
        if (lid && lid->closed && !lid->docked) power_->suspend(0);
    });
}

void KeepAwake::cancelPendingLidHold() {
    if (!lidPending_) return;
    ++lidRequest_;
    lidPending_ = false;
    power_->release(PowerBackend::Hold::LidSwitch);
}

void KeepAwake::endLidHold() {
    power_->release(PowerBackend::Hold::LidSwitch);
    lidHeld_ = false;
    defaults_.remove(DefaultsKeys::lidHeldSince);
}

void KeepAwake::releaseAll() {
    setAssertion(false);
    cancelPendingLidHold();
    if (!lidHeld_) return;
    endLidHold();
    // No later answer can be acted upon: wait for it, briefly. Without one the
    // lid is left to logind, which the closed inhibitor lets act again.
    const QDeadlineTimer deadline(quitWaitMs);
    const auto lid = power_->readLidWithin(quitWaitMs);
    // Reading and suspending share one budget: if the lid answer took 300 ms of the 1000,
    // suspend() is given the remaining 700, and never less than 0.
    if (lid && lid->closed && !lid->docked) power_->suspend(int(std::max<qint64>(deadline.remainingTime(), 0)));
}

// ruleFor() puts the name between double quotes in JavaScript, where a quote or backslash would
// change the rule, so neither is in the set. An empty name fails as well.
bool KeepAwake::acceptableUserName(const QString& name) {
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9._-]+$"));
    return re.match(name).hasMatch();
}

QString KeepAwake::ruleFor(const QString& userName) {
    return QStringLiteral(
               "polkit.addRule(function(action, subject) {\n"
               "    if (action.id == \"%1\" &&\n"
               "        subject.user == \"%2\") {\n"
               "        return polkit.Result.YES;\n"
               "    }\n"
               "});\n")
        .arg(QString::fromLatin1(lidActionId), userName);
}

// The rule text arrives as $1 and is written through '%s', so the shell never interprets it. The
// temporary file is made in the target folder to keep the move a plain rename, and its mode is
// widened because mktemp creates files only their owner can read.
const QString& KeepAwake::installScript() {
    // Written beside the target and renamed over it, so polkit never reads half a rule.
    static const QString script = QStringLiteral(
        "d=/etc/polkit-1/rules.d; f=\"$d/49-tollbeam-lid.rules\"; "
        "/bin/mkdir -p \"$d\" || exit 1; t=$(/bin/mktemp \"$d/.tollbeam-lid.XXXXXX\") || exit 1; "
        "if /usr/bin/printf '%s' \"$1\" > \"$t\" && /bin/chmod 0644 \"$t\" && /bin/mv -f \"$t\" \"$f\"; "
        "then exit 0; fi; r=$?; /bin/rm -f \"$t\"; exit $r");
    return script;
}

const QString& KeepAwake::uninstallScript() {
    static const QString script = QStringLiteral("/bin/rm -f ") + QString::fromLatin1(ruleFile);
    return script;
}

// An empty result, when the user has no password entry, is refused by acceptableUserName() and
// ends as badUserName.
QString KeepAwake::currentUserName() {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return QString::fromLocal8Bit(pw->pw_name);
    return {};
}

// Overlapping probes each run their `then`, but only the newest one's answer is stored. The rule
// file is looked for only when the hold is allowed, so lidRuleInstalled_ implies
// lidHelperInstalled_.
void KeepAwake::probe(std::function<void()> then) {
    const int generation = ++probeGeneration_;
    admin_->probeLidHold([this, alive = alive_, generation, then](bool allowed) {
        if (!*alive) return;
        if (generation == probeGeneration_) setLidHelperInstalled(allowed, allowed && admin_->fileExists(ruleFile));
        if (then) then();
    });
}

void KeepAwake::setLidHelperInstalled(bool installed, bool ruleInstalled) {
    // The signal also goes out when only the rule flag changed, with the same `installed` value as
    // before.
    if (installed == lidHelperInstalled_ && ruleInstalled == lidRuleInstalled_) return;
    lidHelperInstalled_ = installed;
    lidRuleInstalled_ = ruleInstalled;
    emit lidHelperInstalledChanged(installed);
}

// The name is checked before any administrator prompt. `done` gets nothing on success, and success
// means that the probe found the hold allowed, not merely that the script ran.
void KeepAwake::installLidHelper(std::function<void(std::optional<SetupError>)> done) {
    const QString name = userName ? userName() : QString();
    if (!acceptableUserName(name)) {
        if (done) done(SetupError{SetupError::Kind::badUserName, {}});
        return;
    }
    admin_->run(installScript(), {ruleFor(name)}, [this, alive = alive_, done](AdminResult result) {
        if (!*alive) return;
        if (result.kind == AdminResult::Kind::cancelled) {
            if (done) done(SetupError{SetupError::Kind::cancelled, {}});
            return;
        }
        if (result.kind == AdminResult::Kind::failed) {
            if (done) done(SetupError{SetupError::Kind::failed,
                                      result.message.isEmpty() ? QStringLiteral("unknown error") : result.message});
            return;
        }
        probe([this, done] {
            if (!lidHelperInstalled_) {
                if (done) done(SetupError{SetupError::Kind::failed, QStringLiteral("The system didn’t accept the permission rule.")});
                return;
            }
            // Forgets an earlier refusal: one from 10 s ago would otherwise block the next request
            // for another 50 s.
            lidFailedAt_.reset();
            if (done) done(std::nullopt);
        });
    });
}

void KeepAwake::uninstallLidHelper(std::function<void()> done) {
    setAssertion(false);
    setLidHold(false);
    admin_->run(uninstallScript(), {}, [this, alive = alive_, done](AdminResult) {
        if (!*alive) return;
        // A cancel or failure leaves the rule; the probe says which.
        probe([this, done] {
            // The setting is switched off only if the hold is now denied; where the system still
            // allows it without the rule, the user's choice stays.
            if (!lidHelperInstalled_) settings_.setKeepAwakeLidClosed(false);
            if (done) done();
        });
    });
}

}  // namespace Tollbeam
