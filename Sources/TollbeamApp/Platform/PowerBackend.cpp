#include "Platform/PowerBackend.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>

namespace Tollbeam {
namespace {

constexpr const char* service = "org.freedesktop.login1";
constexpr const char* path = "/org/freedesktop/login1";
constexpr const char* manager = "org.freedesktop.login1.Manager";

std::optional<std::string> firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

std::optional<long long> number(const std::filesystem::path& file) {
    auto line = firstLine(file);
    if (!line || line->empty() || line->size() > 18) return std::nullopt;
    long long v = 0;
    for (char c : *line) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

std::optional<BatteryState> readBattery(const std::filesystem::path& root) {
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    for (const auto& dir : entries) {
        if (firstLine(dir / "type") != "Battery") continue;
        if (auto present = number(dir / "present"); present && *present == 0) continue;
        std::optional<int> percent;
        for (auto [now, full] : {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
            auto n = number(dir / now), f = number(dir / full);
            if (n && f && *f >= 1) {
                percent = int(std::min<long long>(*n * 100 / *f, 100));
                break;
            }
        }
        if (!percent) {
            if (auto c = number(dir / "capacity"); c && *c <= 100) percent = int(*c);
        }
        if (!percent) continue;
        auto status = firstLine(dir / "status");
        return BatteryState{*percent, status == "Discharging"};
    }
    return std::nullopt;
}

void InertPowerBackend::acquire(Hold, std::function<void(bool)> done) {
    QMetaObject::invokeMethod(this, [done] { if (done) done(false); }, Qt::QueuedConnection);
}

LogindPowerBackend::LogindPowerBackend(QDBusConnection bus, std::filesystem::path powerSupplyRoot,
                                       std::filesystem::path acpiLidRoot, QObject* parent)
    : QObject(parent),
      bus_(std::move(bus)),
      powerSupplyRoot_(std::move(powerSupplyRoot)),
      acpiLidRoot_(std::move(acpiLidRoot)) {
    propertyTimer_.setInterval(15000);
    connect(&propertyTimer_, &QTimer::timeout, this, [this] { refreshProperties(); });
    refreshProperties();
}

LogindPowerBackend::~LogindPowerBackend() {
    release(Hold::Idle);
    release(Hold::LidSwitch);
}

void LogindPowerBackend::acquire(Hold hold, std::function<void(bool)> done) {
    Slot& s = slot(hold);
    if (s.fd >= 0) {
        if (done) done(true);
        return;
    }
    auto& bus = bus_;
    if (!bus.isConnected()) {
        // No system bus: answered later all the same, so callers see one order.
        QMetaObject::invokeMethod(this, [done] { if (done) done(false); }, Qt::QueuedConnection);
        return;
    }
    const bool idle = hold == Hold::Idle;
    auto msg = QDBusMessage::createMethodCall(service, path, manager, "Inhibit");
    msg << QString(idle ? "idle" : "handle-lid-switch") << QStringLiteral("Tollbeam")
        << QString(idle ? "A coding agent is working" : "Keeping the computer awake with the lid closed")
        << QStringLiteral("block");
    s.pending = true;
    const int generation = ++s.generation;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(msg), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, hold, generation, done](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        Slot& s = slot(hold);
        const bool current = s.generation == generation;
        if (current) s.pending = false;
        bool ok = false;
        if (!reply.isError() && reply.value().isValid()) {
            if (current && s.fd < 0) {
                // Close-on-exec, so no child (a chat's agent) keeps the hold alive after us.
                s.fd = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
                ok = s.fd >= 0;
                if (ok && hold == Hold::LidSwitch) {
                    refreshProperties();
                    propertyTimer_.start();
                }
            }
            // A hold released while it was asked for is dropped with the reply.
        }
        if (done) done(ok);
    });
}

void LogindPowerBackend::release(Hold hold) {
    Slot& s = slot(hold);
    ++s.generation;
    s.pending = false;
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    if (hold == Hold::LidSwitch) propertyTimer_.stop();
}

bool LogindPowerBackend::isHeld(Hold hold) const { return slot(hold).fd >= 0; }

std::optional<BatteryState> LogindPowerBackend::battery() const { return readBattery(powerSupplyRoot_); }

bool LogindPowerBackend::lidClosed() const {
    refreshProperties();
    if (lidClosed_) return *lidClosed_;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(acpiLidRoot_, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto line = firstLine(it->path() / "state"); line && line->find("closed") != std::string::npos) return true;
    }
    return false;
}

bool LogindPowerBackend::docked() const { return docked_; }

void LogindPowerBackend::suspend() {
    auto& bus = bus_;
    if (!bus.isConnected()) return;
    auto msg = QDBusMessage::createMethodCall(service, path, manager, "Suspend");
    msg << false;
    bus.asyncCall(msg);
}

void LogindPowerBackend::refreshProperties() const {
    auto& bus = bus_;
    if (!bus.isConnected()) return;
    auto* self = const_cast<LogindPowerBackend*>(this);
    for (const char* name : {"LidClosed", "Docked"}) {
        auto msg = QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
        msg << QString(manager) << QString(name);
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(msg), self);
        const bool lid = std::string(name) == "LidClosed";
        connect(watcher, &QDBusPendingCallWatcher::finished, self, [self, lid](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            QDBusPendingReply<QDBusVariant> reply = *w;
            if (reply.isError()) return;
            const QVariant v = reply.value().variant();
            if (v.typeId() != QMetaType::Bool) return;
            if (lid)
                self->lidClosed_ = v.toBool();
            else
                self->docked_ = v.toBool();
        });
    }
}

}  // namespace Tollbeam
