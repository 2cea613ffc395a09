/*
 * Loads the settings from a defaults store into memory once, so getters read the copy and later
 * changes made directly in the store go unseen. A setter updates that copy, emits its signal and
 * then writes the store; the two keep-awake setters finish by running a hook shared by all
 * instances.
 */
#include "Model/Settings.hpp"

#include <fmt/format.h>

namespace Tollbeam {

namespace DefaultsKeys {
std::string budgetFlag(const std::string& period, double threshold, long long periodNumber) {
    // The threshold keeps one decimal at least ("1.0", "0.8").
    std::string t = fmt::format("{}", threshold);
    // Whole numbers may format without a point: 1.0 can give "1", which becomes "1.0", so ("day",
    // 1.0, 7) yields "budget.day.1.0.7". Exponent forms stay as they are.
    if (t.find('.') == std::string::npos && t.find('e') == std::string::npos) t += ".0";
    return fmt::format("budget.{}.{}.{}", period, t, periodNumber);
}
}  // namespace DefaultsKeys

namespace {
std::function<void()>& reevaluateHook() {
    static std::function<void()> hook;
    return hook;
}
}  // namespace

AppSettings& AppSettings::shared() {
    // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
    static AppSettings* instance = new AppSettings(DefaultsStore::standard());
    return *instance;
}

bool AppSettings::flag(const DefaultsStore& store, const std::string& key, bool fallback) {
    return store.boolean(key).value_or(fallback);
}

// Fills the members without signals or writes, so fallbacks are not saved. The store is held by
// reference and must outlive this object.
AppSettings::AppSettings(DefaultsStore& store) : d_(store) {
    namespace K = DefaultsKeys;
    showWorking_ = flag(d_, K::showWorking, true);
    showTypingPrices_ = flag(d_, K::showTypingPrices, true);
    showFinished_ = flag(d_, K::showFinished, true);
    keepAwake_ = flag(d_, K::keepAwake, false);
    awayMode_ = flag(d_, K::awayMode, false);
    awayOnFinish_ = flag(d_, K::awayOnFinish, true);
    awayRepeat_ = flag(d_, K::awayRepeat, true);
    awaySound_ = d_.string(K::awaySound).value_or("Glass");
    keepAwakeLidClosed_ = flag(d_, K::keepAwakeLidClosed, false);
}

void AppSettings::setReevaluateHook(std::function<void()> hook) { reevaluateHook() = std::move(hook); }

void AppSettings::reevaluate() {
    // With no hook set this does nothing.
    if (auto& hook = reevaluateHook()) hook();
}

void AppSettings::setShowWorking(bool v) {
    showWorking_ = v;
    // A directly connected slot runs here: the getter already gives the new value, the store still
    // the old one.
    Q_EMIT showWorkingChanged(v);
    d_.set(DefaultsKeys::showWorking, v);
}
void AppSettings::setShowTypingPrices(bool v) {
    showTypingPrices_ = v;
    Q_EMIT showTypingPricesChanged(v);
    d_.set(DefaultsKeys::showTypingPrices, v);
}
void AppSettings::setShowFinished(bool v) {
    showFinished_ = v;
    Q_EMIT showFinishedChanged(v);
    d_.set(DefaultsKeys::showFinished, v);
}
void AppSettings::setKeepAwake(bool v) {
    keepAwake_ = v;
    Q_EMIT keepAwakeChanged(v);
    d_.set(DefaultsKeys::keepAwake, v);
    // Comes last, so the hook finds both member and store updated.
    reevaluate();
}
void AppSettings::setAwayMode(bool v) {
    awayMode_ = v;
    Q_EMIT awayModeChanged(v);
    d_.set(DefaultsKeys::awayMode, v);
}
void AppSettings::setAwayOnFinish(bool v) {
    awayOnFinish_ = v;
    Q_EMIT awayOnFinishChanged(v);
    d_.set(DefaultsKeys::awayOnFinish, v);
}
void AppSettings::setAwayRepeat(bool v) {
    awayRepeat_ = v;
    Q_EMIT awayRepeatChanged(v);
    d_.set(DefaultsKeys::awayRepeat, v);
}
void AppSettings::setAwaySound(const std::string& v) {
    awaySound_ = v;
    Q_EMIT awaySoundChanged(v);
    d_.set(DefaultsKeys::awaySound, v);
}
void AppSettings::setKeepAwakeLidClosed(bool v) {
    keepAwakeLidClosed_ = v;
    Q_EMIT keepAwakeLidClosedChanged(v);
    d_.set(DefaultsKeys::keepAwakeLidClosed, v);
    reevaluate();
}

}  // namespace Tollbeam
