/*
 * Takes and ends sleep holds over D-Bus, and reads the battery, lid and dock state. An idle hold
 * tries the portal, then PowerManagement, then logind, each step starting from the failed reply of
 * the one before; a lid hold goes straight to logind. Each hold has a slot that records how it was
 * taken and a generation number. Replies arrive later, so each compares its generation with the
 * slot's to learn whether the hold is still wanted.
 */
#include "Platform/PowerBackend.hpp"
#include "Platform/SerialExecutor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QVariantMap>

namespace Tollbeam {
namespace {

using namespace PowerBus;

// The name and the reasons sent along with the requests; the portal is given only the reason.
const QString who = QStringLiteral("Tollbeam");
const QString idleWhy = QStringLiteral("A coding agent is working");
const QString lidWhy = QStringLiteral("Keeping the computer awake with the lid closed");

std::optional<std::string> firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    // An empty file gives none, while a file whose first line is blank gives an empty string.
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

std::optional<long long> number(const std::filesystem::path& file) {
    auto line = firstLine(file);
    // Eighteen digits always fit in a long long, so the loop below cannot overflow. A sign, a
    // decimal point or an inner space makes the whole value none.
    if (!line || line->empty() || line->size() > 18) return std::nullopt;
    long long v = 0;
    for (char c : *line) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

QDBusMessage propertyGet(const char* name) {
    auto msg = QDBusMessage::createMethodCall(logindService, logindPath, "org.freedesktop.DBus.Properties", "Get");
    msg << QString(logindManager) << QString(name);
    return msg;
}

// The Boolean inside a property reply; an invalid value when there is none.
QVariant boolOf(const QDBusPendingCall& call) {
    // Expects a call that has already finished, since reading the value of a pending one would
    // block.
    QDBusPendingReply<QDBusVariant> reply = call;
    if (!reply.isValid() || reply.isError()) return {};
    QVariant v = reply.value().variant();
    // A property of another type counts as no answer, which lidFrom() tells by the invalid
    // variant.
    return v.typeId() == QMetaType::Bool ? v : QVariant();
}

}  // namespace

std::optional<BatteryState> readBattery(const std::filesystem::path& root) {
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    // Directory order is unspecified; sorting makes the choice among several batteries the same on
    // each call.
    std::sort(entries.begin(), entries.end());
    for (const auto& dir : entries) {
        if (firstLine(dir / "type") != "Battery") continue;
        // A wireless mouse's or keyboard's battery says "Device": it is not the computer's.
        if (auto scope = firstLine(dir / "scope"); scope && *scope != "System") continue;
        // Only an explicit 0 rules the battery out; a missing or unreadable file does not.
        if (auto present = number(dir / "present"); present && *present == 0) continue;
        std::optional<int> percent;
        // Energy is preferred to charge, and both files of a pair must be readable. The two units
        // are never mixed.
        for (auto [now, full] : {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
            auto n = number(dir / now), f = number(dir / full);
            if (n && f && *f >= 1) {
                // Rounds down and caps at 100: 45500 of 50000 gives 91, and 51000 of 50000 gives
                // 102, returned as 100.
                percent = int(std::min<long long>(*n * 100 / *f, 100));
                break;
            }
        }
        if (!percent) {
            // The ready-made percentage is the fallback when neither pair can be used. A value
            // above 100 is taken as garbage, not capped.
            if (auto c = number(dir / "capacity"); c && *c <= 100) percent = int(*c);
        }
        if (!percent) continue;
        auto status = firstLine(dir / "status");
        // Anything but "Discharging", a missing status file included, counts as not running on
        // battery.
        return BatteryState{*percent, status == "Discharging"};
    }
    return std::nullopt;
}

void InertPowerBackend::acquire(Hold, std::function<void(bool)> done) {
    onMain(this, [done] { if (done) done(false); });
}

void InertPowerBackend::readLid(std::function<void(std::optional<LidState>)> done) {
    onMain(this, [done] { if (done) done(std::nullopt); });
}

DesktopPowerBackend::DesktopPowerBackend(QDBusConnection systemBus, QDBusConnection sessionBus,
                                         std::filesystem::path powerSupplyRoot, std::filesystem::path acpiLidRoot,
                                         QObject* parent)
    : QObject(parent),
      system_(std::move(systemBus)),
      session_(std::move(sessionBus)),
      powerSupplyRoot_(std::move(powerSupplyRoot)),
      acpiLidRoot_(std::move(acpiLidRoot)) {}

DesktopPowerBackend::~DesktopPowerBackend() {
    release(Hold::Idle);
    release(Hold::LidSwitch);
}

void DesktopPowerBackend::acquire(Hold hold, std::function<void(bool)> done) {
    Slot& s = slot(hold);
    // Already held: nothing more is requested, so one release() is enough however often acquire()
    // was called.
    if (s.route != Route::none) {
        if (done) done(true);
        return;
    }
    // The new number makes any earlier unanswered request stale. For example, acquire() makes it 1
    // and release() makes it 2; when the reply to request 1 comes, the numbers differ, so that
    // hold is ended and its caller gets false.
    const int generation = ++s.generation;
    if (hold == Hold::Idle) viaPortal(generation, std::move(done));
    else viaLogind(hold, generation, std::move(done));
}

void DesktopPowerBackend::viaPortal(int generation, Done done) {
    if (!session_.isConnected()) return viaPowerManagement(generation, std::move(done));
    auto msg = QDBusMessage::createMethodCall(portalService, portalPath, portalInhibit, "Inhibit");
    QVariantMap options{{QStringLiteral("reason"), idleWhy}};
    msg << QString() << uint(portalSuspendFlag) << options;
    auto* watcher = new QDBusPendingCallWatcher(session_.asyncCall(msg), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, generation, done](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<QDBusObjectPath> reply = *w;
        // No portal, or one whose desktop cannot do it: the next way.
        const bool taken = reply.isValid() && !reply.isError() && !reply.value().path().isEmpty();
        // Checked before the outcome: a stale request must neither write into the slot nor go on
        // to the next service, and a hold it did obtain has to be given back here, since no slot
        // knows of it.
        if (idle_.generation != generation) {
            if (taken) undo(Route::portal, reply.value(), 0);
            if (done) done(false);
            return;
        }
        // The same generation is passed on, so a release() during any step of the chain still
        // cancels the whole of it.
        if (!taken) return viaPowerManagement(generation, done);
        idle_.route = Route::portal;
        // The path of the request object, on which undo() calls Close to end the hold.
        idle_.handle = reply.value();
        if (done) done(true);
    });
}

void DesktopPowerBackend::viaPowerManagement(int generation, Done done) {
    if (!session_.isConnected()) return viaLogind(Hold::Idle, generation, std::move(done));
    auto msg = QDBusMessage::createMethodCall(pmService, pmPath, pmInhibit, "Inhibit");
    msg << who << idleWhy;
    auto* watcher = new QDBusPendingCallWatcher(session_.asyncCall(msg), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, generation, done](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<quint32> reply = *w;
        const bool taken = reply.isValid() && !reply.isError();
        if (idle_.generation != generation) {
            if (taken) undo(Route::powerManagement, {}, reply.value());
            if (done) done(false);
            return;
        }
        if (!taken) return viaLogind(Hold::Idle, generation, done);
        idle_.route = Route::powerManagement;
        // UnInhibit needs this number to tell which hold to end.
        idle_.cookie = reply.value();
        if (done) done(true);
    });
}

void DesktopPowerBackend::viaLogind(Hold hold, int generation, Done done) {
    if (!system_.isConnected()) {
        onMain(this, [done] { if (done) done(false); });
        return;
    }
    // For the idle hold this is the last way left, so a failure here is the final answer.
    const bool idle = hold == Hold::Idle;
    auto msg = QDBusMessage::createMethodCall(logindService, logindPath, logindManager, "Inhibit");
    msg << QString(idle ? "idle" : "handle-lid-switch") << who << (idle ? idleWhy : lidWhy) << QStringLiteral("block");
    auto* watcher = new QDBusPendingCallWatcher(system_.asyncCall(msg), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, hold, generation, done](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        // Looked up when the reply comes, because the slot may have been released or reused since
        // the request.
        Slot& s = slot(hold);
        bool ok = false;
        // A hold released while it was asked for ends with the reply, which owns the descriptor.
        if (s.generation == generation && reply.isValid() && !reply.isError() && reply.value().isValid()) {
            // Close-on-exec, so no child (a chat's agent) keeps the hold alive after us.
            s.fd = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
            // logind keeps the hold for as long as a descriptor to it stays open. The reply closes
            // its own, so the slot needs the copy; if copying fails, the route stays none and the
            // hold ends with the reply.
            ok = s.fd >= 0;
            if (ok) s.route = Route::logind;
        }
        if (done) done(ok);
    });
}

// Covers the two session bus routes. A logind hold has no call to undo it: it ends when its
// descriptor is closed.
void DesktopPowerBackend::undo(Route route, const QDBusObjectPath& handle, quint32 cookie) {
    if (route == Route::portal) {
        session_.asyncCall(QDBusMessage::createMethodCall(portalService, handle.path(), portalRequest, "Close"));
    } else if (route == Route::powerManagement) {
        auto msg = QDBusMessage::createMethodCall(pmService, pmPath, pmInhibit, "UnInhibit");
        msg << cookie;
        session_.asyncCall(msg);
    }
}

void DesktopPowerBackend::release(Hold hold) {
    Slot& s = slot(hold);
    // Raised even when nothing is held, as a request may be under way. The reset below carries the
    // number over, so an old reply cannot match a later request.
    ++s.generation;
    if (s.route == Route::logind && s.fd >= 0) ::close(s.fd);
    else if (s.route != Route::none) undo(s.route, s.handle, s.cookie);
    // Whatever was asked for and not yet answered is undone when its answer comes.
    s = Slot{Route::none, -1, {}, 0, s.generation};
}

bool DesktopPowerBackend::isHeld(Hold hold) const { return slot(hold).route != Route::none; }

std::optional<BatteryState> DesktopPowerBackend::battery() const { return readBattery(powerSupplyRoot_); }

std::optional<LidState> DesktopPowerBackend::lidFrom(const QVariant& lidClosed, const QVariant& docked) const {
    // Without logind's answer the lid is left to logind.
    if (!docked.isValid()) return std::nullopt;
    if (lidClosed.isValid()) return LidState{lidClosed.toBool(), docked.toBool()};
    // A logind that knows no lid property: the kernel's lid button, when there is one.
    std::error_code ec;
    // With several lid buttons, one that reads closed is enough. A folder without a readable state
    // file is not counted, and if none can be read the answer is nothing rather than "open".
    bool any = false, closed = false;
    for (std::filesystem::directory_iterator it(acpiLidRoot_, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto line = firstLine(it->path() / "state")) {
            any = true;
            closed = closed || line->find("closed") != std::string::npos;
        }
    }
    if (!any) return std::nullopt;
    return LidState{closed, docked.toBool()};
}

void DesktopPowerBackend::readLid(std::function<void(std::optional<LidState>)> done) {
    if (!system_.isConnected()) {
        onMain(this, [done] { if (done) done(std::nullopt); });
        return;
    }
    // Both asked at once; the answer is given when the second reply is in.
    struct Pending {
        // Unset means no reply yet; set to an invalid variant means a reply without a Boolean. An
        // error reply therefore also completes the pair.
        std::optional<QVariant> lid, docked;
    };
    // Shared by both reply handlers, which may run in either order; the last one to go frees it.
    auto pending = std::make_shared<Pending>();
    for (const char* name : {"LidClosed", "Docked"}) {
        const bool isLid = name[0] == 'L';
        auto* watcher = new QDBusPendingCallWatcher(system_.asyncCall(propertyGet(name)), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, pending, isLid, done](QDBusPendingCallWatcher* w) {
                    w->deleteLater();
                    (isLid ? pending->lid : pending->docked) = boolOf(*w);
                    if (pending->lid && pending->docked && done) done(lidFrom(*pending->lid, *pending->docked));
                });
    }
}

std::optional<LidState> DesktopPowerBackend::readLidWithin(int limitMs) {
    if (!system_.isConnected() || limitMs <= 0) return std::nullopt;
    // The bus ends each call at the limit with an error reply, so neither wait runs past it.
    const QDeadlineTimer deadline(limitMs);
    // Both calls are sent before the first wait, so they share one time limit instead of adding up
    // to two.
    QDBusPendingCall lid = system_.asyncCall(propertyGet("LidClosed"), limitMs);
    QDBusPendingCall docked = system_.asyncCall(propertyGet("Docked"), limitMs);
    lid.waitForFinished();
    // The lid reply may have used up the whole limit; the second wait is then skipped unless its
    // reply is already in.
    if (deadline.hasExpired() && !docked.isFinished()) return std::nullopt;
    docked.waitForFinished();
    return lidFrom(boolOf(lid), boolOf(docked));
}

void DesktopPowerBackend::suspend(int limitMs) {
    if (!system_.isConnected()) return;
    auto msg = QDBusMessage::createMethodCall(logindService, logindPath, logindManager, "Suspend");
    // Not interactive: logind must not ask the user for authorisation.
    msg << false;
    if (limitMs <= 0) {
        system_.asyncCall(msg);
        return;
    }
    // At quit: waited for, so the request leaves before the process ends.
    system_.asyncCall(msg, limitMs).waitForFinished();
}

}  // namespace Tollbeam
