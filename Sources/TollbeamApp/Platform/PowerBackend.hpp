#pragma once
// Sleep holds on Linux. The idle hold blocks the desktop's automatic suspend
// and leaves the screen free to blank: through the desktop portal, else the
// PowerManagement service (Xfce, KDE), else a logind "idle" block inhibitor.
// The lid hold is a logind "handle-lid-switch" block inhibitor. Also the lid
// and dock state, suspend, and the battery read from sysfs.
#include <filesystem>
#include <functional>
#include <optional>

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>

namespace Tollbeam {

struct BatteryState {
    int percent = 0;
    bool onBattery = false;
    bool operator==(const BatteryState&) const = default;
};

// The computer's own battery under `root` (normally /sys/class/power_supply):
// the first, by folder name, of scope "System" or without a scope file that has
// a readable charge. A mouse's or keyboard's battery (scope "Device") never
// counts. Nothing when there is none or its files hold garbage.
std::optional<BatteryState> readBattery(const std::filesystem::path& root);

struct LidState {
    bool closed = false;
    // A screen besides the built-in one is attached (logind "Docked").
    bool docked = false;
    bool operator==(const LidState&) const = default;
};

class PowerBackend {
public:
    enum class Hold { Idle, LidSwitch };
    virtual ~PowerBackend() = default;
    // Asks for the hold without waiting; `done(ok)` comes later on the main thread.
    // A hold that succeeded stays until release().
    virtual void acquire(Hold hold, std::function<void(bool ok)> done) = 0;
    virtual void release(Hold hold) = 0;
    virtual bool isHeld(Hold hold) const = 0;
    virtual std::optional<BatteryState> battery() const = 0;
    // The lid and dock state as the system sees them now. `done` comes later on
    // the main thread, with nothing when they cannot be told.
    virtual void readLid(std::function<void(std::optional<LidState>)> done) = 0;
    // The same, waiting at most `limitMs`: only at quit, when no later answer can be acted upon.
    virtual std::optional<LidState> readLidWithin(int limitMs) = 0;
    // Asks the system to sleep now; waits at most `limitMs` for the request to be taken (0: not at all).
    virtual void suspend(int limitMs) = 0;
};

// For renders and previews: never holds anything, knows no battery or lid.
class InertPowerBackend final : public QObject, public PowerBackend {
    Q_OBJECT
public:
    void acquire(Hold hold, std::function<void(bool ok)> done) override;
    void release(Hold) override {}
    bool isHeld(Hold) const override { return false; }
    std::optional<BatteryState> battery() const override { return std::nullopt; }
    void readLid(std::function<void(std::optional<LidState>)> done) override;
    std::optional<LidState> readLidWithin(int) override { return std::nullopt; }
    void suspend(int) override {}
};

// The D-Bus names the holds use.
namespace PowerBus {
inline constexpr const char* portalService = "org.freedesktop.portal.Desktop";
inline constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* portalInhibit = "org.freedesktop.portal.Inhibit";
inline constexpr const char* portalRequest = "org.freedesktop.portal.Request";
// The portal's Inhibit flag for suspend.
inline constexpr unsigned portalSuspendFlag = 4;
inline constexpr const char* pmService = "org.freedesktop.PowerManagement";
inline constexpr const char* pmPath = "/org/freedesktop/PowerManagement/Inhibit";
inline constexpr const char* pmInhibit = "org.freedesktop.PowerManagement.Inhibit";
inline constexpr const char* logindService = "org.freedesktop.login1";
inline constexpr const char* logindPath = "/org/freedesktop/login1";
inline constexpr const char* logindManager = "org.freedesktop.login1.Manager";
}  // namespace PowerBus

// The desktop's services on the session bus and logind on the system bus (tests
// hand in private ones). Nothing here waits on a bus, except readLidWithin().
class DesktopPowerBackend final : public QObject, public PowerBackend {
    Q_OBJECT
public:
    // How the idle hold was taken; it is released the same way.
    enum class Route { none, portal, powerManagement, logind };

    explicit DesktopPowerBackend(QDBusConnection systemBus = QDBusConnection::systemBus(),
                                 QDBusConnection sessionBus = QDBusConnection::sessionBus(),
                                 std::filesystem::path powerSupplyRoot = "/sys/class/power_supply",
                                 std::filesystem::path acpiLidRoot = "/proc/acpi/button/lid",
                                 QObject* parent = nullptr);
    ~DesktopPowerBackend() override;

    void acquire(Hold hold, std::function<void(bool ok)> done) override;
    void release(Hold hold) override;
    bool isHeld(Hold hold) const override;
    std::optional<BatteryState> battery() const override;
    void readLid(std::function<void(std::optional<LidState>)> done) override;
    std::optional<LidState> readLidWithin(int limitMs) override;
    void suspend(int limitMs) override;

    Route idleRoute() const { return idle_.route; }

private:
    struct Slot {
        Route route = Route::none;
        int fd = -1;
        QDBusObjectPath handle;
        quint32 cookie = 0;
        int generation = 0;
    };
    using Done = std::function<void(bool)>;
    Slot& slot(Hold hold) { return hold == Hold::Idle ? idle_ : lid_; }
    const Slot& slot(Hold hold) const { return hold == Hold::Idle ? idle_ : lid_; }
    void viaPortal(int generation, Done done);
    void viaPowerManagement(int generation, Done done);
    void viaLogind(Hold hold, int generation, Done done);
    // Ends a hold taken by a request that was no longer wanted when its answer came.
    void undo(Route route, const QDBusObjectPath& handle, quint32 cookie);
    std::optional<LidState> lidFrom(const QVariant& lidClosed, const QVariant& docked) const;

    QDBusConnection system_;
    QDBusConnection session_;
    std::filesystem::path powerSupplyRoot_;
    std::filesystem::path acpiLidRoot_;
    Slot idle_;
    Slot lid_;
};

}  // namespace Tollbeam
