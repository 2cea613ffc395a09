#pragma once
// Sleep holds on Linux: logind "block" inhibitors (an idle one while agents
// work, a handle-lid-switch one for lid-closed mode), the lid and dock state,
// suspend, and the battery read from sysfs.
#include <filesystem>
#include <functional>
#include <optional>

#include <QDBusConnection>
#include <QObject>
#include <QTimer>

namespace Tollbeam {

struct BatteryState {
    int percent = 0;
    bool onBattery = false;
    bool operator==(const BatteryState&) const = default;
};

// The first battery under `root` (normally /sys/class/power_supply) with a
// readable charge; nothing when there is none or its files hold garbage.
std::optional<BatteryState> readBattery(const std::filesystem::path& root);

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
    virtual bool lidClosed() const = 0;
    // True when a screen besides the built-in one is attached (logind "docked").
    virtual bool docked() const = 0;
    virtual void suspend() = 0;
};

// For renders and previews: never holds anything, knows no battery or lid.
class InertPowerBackend final : public QObject, public PowerBackend {
    Q_OBJECT
public:
    void acquire(Hold hold, std::function<void(bool ok)> done) override;
    void release(Hold) override {}
    bool isHeld(Hold) const override { return false; }
    std::optional<BatteryState> battery() const override { return std::nullopt; }
    bool lidClosed() const override { return false; }
    bool docked() const override { return false; }
    void suspend() override {}
};

// logind over the system bus (tests hand in a private one). Property reads come
// from a cache refreshed in the background, so no call waits on the bus.
class LogindPowerBackend final : public QObject, public PowerBackend {
    Q_OBJECT
public:
    explicit LogindPowerBackend(QDBusConnection bus = QDBusConnection::systemBus(),
                                std::filesystem::path powerSupplyRoot = "/sys/class/power_supply",
                                std::filesystem::path acpiLidRoot = "/proc/acpi/button/lid",
                                QObject* parent = nullptr);
    ~LogindPowerBackend() override;

    void acquire(Hold hold, std::function<void(bool ok)> done) override;
    void release(Hold hold) override;
    bool isHeld(Hold hold) const override;
    std::optional<BatteryState> battery() const override;
    bool lidClosed() const override;
    bool docked() const override;
    void suspend() override;

private:
    void refreshProperties() const;
    struct Slot {
        int fd = -1;
        bool pending = false;
        int generation = 0;
    };
    Slot& slot(Hold hold) { return hold == Hold::Idle ? idle_ : lid_; }
    const Slot& slot(Hold hold) const { return hold == Hold::Idle ? idle_ : lid_; }

    QDBusConnection bus_;
    std::filesystem::path powerSupplyRoot_;
    std::filesystem::path acpiLidRoot_;
    Slot idle_;
    Slot lid_;
    // While the lid hold is held the lid and dock state are kept fresh, so the
    // release knows whether to suspend.
    QTimer propertyTimer_;
    mutable std::optional<bool> lidClosed_;
    mutable bool docked_ = false;
};

}  // namespace Tollbeam
