#pragma once
// The user's choices for the island, away mode and keep-awake, each kept under
// its own key in the standard user defaults, and the index of every key the app uses.
#include <functional>
#include <string>

#include <QObject>

#include "Platform/DefaultsStore.hpp"

namespace Tollbeam {

// Every user-defaults key of the application, in one place.
namespace DefaultsKeys {
inline constexpr const char* showWorking = "notch.showWorking";
inline constexpr const char* showTypingPrices = "notch.showTypingPrices";
inline constexpr const char* showFinished = "notch.showFinished";
inline constexpr const char* keepAwake = "awake.whileWorking";
inline constexpr const char* awayMode = "away.on";
inline constexpr const char* awayOnFinish = "away.onFinish";
inline constexpr const char* awayRepeat = "away.repeat";
inline constexpr const char* awaySound = "away.sound";
inline constexpr const char* keepAwakeLidClosed = "awake.lidClosed";
inline constexpr const char* dailyBudget = "dailyBudget";
inline constexpr const char* weeklyBudget = "weeklyBudget";
inline constexpr const char* lidHeldSince = "awake.lidHeldSince";
inline constexpr const char* migratedFromTallowcap = "migratedFromTallowcap";
inline constexpr const char* connectOfferDismissed = "connectOfferDismissed";
inline constexpr const char* statusItemPosition = "NSStatusItem Preferred Position Tollbeam";
inline constexpr const char* sidebarChatsOpen = "sidebar.chatsOpen";
inline constexpr const char* mainWindowFrame = "frame.TollbeamMain";
// "budget.<day|week>.<threshold>.<period>": a budget notice already raised.
std::string budgetFlag(const std::string& period, double threshold, long long periodNumber);
}  // namespace DefaultsKeys

class AppSettings final : public QObject {
    Q_OBJECT
public:
    static AppSettings& shared();
    // A fresh object over `store` (tests; the shared one uses the standard store).
    explicit AppSettings(DefaultsStore& store);

    bool showWorking() const { return showWorking_; }
    bool showTypingPrices() const { return showTypingPrices_; }
    bool showFinished() const { return showFinished_; }
    bool keepAwake() const { return keepAwake_; }
    bool awayMode() const { return awayMode_; }
    bool awayOnFinish() const { return awayOnFinish_; }
    bool awayRepeat() const { return awayRepeat_; }
    const std::string& awaySound() const { return awaySound_; }
    bool keepAwakeLidClosed() const { return keepAwakeLidClosed_; }

    // Every assignment is written, also when the value does not change.
    void setShowWorking(bool v);
    void setShowTypingPrices(bool v);
    void setShowFinished(bool v);
    void setKeepAwake(bool v);
    void setAwayMode(bool v);
    void setAwayOnFinish(bool v);
    void setAwayRepeat(bool v);
    void setAwaySound(const std::string& v);
    void setKeepAwakeLidClosed(bool v);

    // Called after each keep-awake assignment (keep-awake connects it).
    static void setReevaluateHook(std::function<void()> hook);

    // The object under `key` when it is a real Boolean, else `fallback`.
    static bool flag(const DefaultsStore& store, const std::string& key, bool fallback);

Q_SIGNALS:
    void showWorkingChanged(bool);
    void showTypingPricesChanged(bool);
    void showFinishedChanged(bool);
    void keepAwakeChanged(bool);
    void awayModeChanged(bool);
    void awayOnFinishChanged(bool);
    void awayRepeatChanged(bool);
    void awaySoundChanged(const std::string&);
    void keepAwakeLidClosedChanged(bool);

private:
    void reevaluate();

    DefaultsStore& d_;
    bool showWorking_ = true;
    bool showTypingPrices_ = true;
    bool showFinished_ = true;
    bool keepAwake_ = false;
    bool awayMode_ = false;
    bool awayOnFinish_ = true;
    bool awayRepeat_ = true;
    std::string awaySound_ = "Glass";
    bool keepAwakeLidClosed_ = false;
};

}  // namespace Tollbeam
