#include "AppModel.hpp"

#include <algorithm>

#include "Platform/SerialExecutor.hpp"
#include "Settings.hpp"

namespace Tollbeam {

struct AppModel::Private {
    Options options;
};

std::string toString(UsageRange r) {
    switch (r) {
    case UsageRange::today: return "Today";
    case UsageRange::week: return "7 days";
    case UsageRange::month: return "30 days";
    case UsageRange::all: return "All";
    }
    return "7 days";
}

std::optional<UsageRange> usageRangeFromString(std::string_view label) {
    for (auto r : allUsageRanges)
        if (toString(r) == label) return r;
    return std::nullopt;
}

RozuVadi::Time start(UsageRange r, RozuVadi::Time now) {
    (void)r;
    return RozuVadi::localDayStart(now);
}

RozuVadi::Time start(UsageRange r) {
    return start(r, std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

AppModel& AppModel::shared() {
    static AppModel* instance = new AppModel(Options{});
    return *instance;
}

AppModel::AppModel(Options options) : d_(std::make_unique<Private>()) {
    d_->options = std::move(options);
    dailyBudget_ = DefaultsStore::standard().number(DefaultsKeys::dailyBudget).value_or(0);
    weeklyBudget_ = DefaultsStore::standard().number(DefaultsKeys::weeklyBudget).value_or(0);
}

AppModel::~AppModel() = default;

void AppModel::setSessions(SessionList v) {
    sessions_ = std::move(v);
    SessionList recent;
    for (const auto& s : sessions_)
        if (s && !s->main.empty()) recent.push_back(s);
    std::stable_sort(recent.begin(), recent.end(), [](const auto& a, const auto& b) {
        auto la = a->lastActivity(), lb = b->lastActivity();
        if (la && lb) return *la > *lb;
        return la.has_value() && !lb.has_value();
    });
    recentSessions_ = std::move(recent);
    Q_EMIT sessionsChanged();
}

#define TOLLBEAM_PUBLISH(setter, member, signal, ...) \
    void AppModel::setter(__VA_ARGS__ v) {                     \
        member = std::move(v);                          \
        Q_EMIT signal();                                \
    }

TOLLBEAM_PUBLISH(setPopoverVisible, popoverVisible_, popoverVisibleChanged, bool)
TOLLBEAM_PUBLISH(setDetectedSessionId, detectedSessionId_, detectedSessionIdChanged, std::optional<std::string>)
TOLLBEAM_PUBLISH(setDetectedHost, detectedHost_, detectedHostChanged, std::optional<std::string>)
TOLLBEAM_PUBLISH(setWeekTotal, weekTotal_, weekTotalChanged, double)
TOLLBEAM_PUBLISH(setRunningSessionIds, runningSessionIds_, runningSessionIdsChanged, std::set<std::string>)
TOLLBEAM_PUBLISH(setSelectedSessionId, selectedSessionId_, selectedSessionIdChanged, std::optional<std::string>)
TOLLBEAM_PUBLISH(setFollowLatest, followLatest_, followLatestChanged, bool)
TOLLBEAM_PUBLISH(setRange, range_, rangeChanged, UsageRange)
TOLLBEAM_PUBLISH(setReport, report_, reportChanged, RozuVadi::UsageReport)
TOLLBEAM_PUBLISH(setTodayTotal, todayTotal_, todayTotalChanged, double)
TOLLBEAM_PUBLISH(setAccuracy, accuracy_, accuracyChanged, std::map<RozuVadi::Agent, RozuVadi::Backtest::Summary>)
TOLLBEAM_PUBLISH(setLoading, loading_, loadingChanged, bool)
TOLLBEAM_PUBLISH(setLastRefresh, lastRefresh_, lastRefreshChanged, std::optional<Time>)
TOLLBEAM_PUBLISH(setEstimator, estimator_, estimatorChanged, std::optional<RozuVadi::Estimator>)
TOLLBEAM_PUBLISH(setPricingUpdated, pricingUpdated_, pricingUpdatedChanged, std::string)
TOLLBEAM_PUBLISH(setLiveTurns, liveTurns_, liveTurnsChanged, std::map<std::string, RozuVadi::TurnSnapshot>)
TOLLBEAM_PUBLISH(setFinishedTurns, finishedTurns_, finishedTurnsChanged, std::map<std::string, RozuVadi::TurnSnapshot>)
TOLLBEAM_PUBLISH(setSessionToday, sessionToday_, sessionTodayChanged, std::map<std::string, double>)
TOLLBEAM_PUBLISH(setSessionTotal, sessionTotal_, sessionTotalChanged, std::map<std::string, double>)

void AppModel::setDailyBudget(double v) {
    dailyBudget_ = v;
    Q_EMIT dailyBudgetChanged();
    DefaultsStore::standard().set(DefaultsKeys::dailyBudget, v);
}

void AppModel::setWeeklyBudget(double v) {
    weeklyBudget_ = v;
    Q_EMIT weeklyBudgetChanged();
    DefaultsStore::standard().set(DefaultsKeys::weeklyBudget, v);
}

void AppModel::refresh() {}

std::shared_ptr<const RozuVadi::SessionData> AppModel::sessionById(const std::string& id) const {
    for (const auto& s : sessions_)
        if (s && s->id == id) return s;
    return nullptr;
}

std::shared_ptr<const RozuVadi::SessionData> AppModel::selectedSession() const {
    if (selectedSessionId_) return sessionById(*selectedSessionId_);
    return recentSessions_.empty() ? nullptr : recentSessions_.front();
}

std::optional<RozuVadi::TurnSnapshot> AppModel::primaryLiveTurn() const {
    if (selectedSessionId_) {
        auto it = liveTurns_.find(*selectedSessionId_);
        if (it != liveTurns_.end()) return it->second;
    }
    std::optional<RozuVadi::TurnSnapshot> best;
    for (const auto& [id, t] : liveTurns_)
        if (!best || t.lastActivity > best->lastActivity) best = t;
    return best;
}

std::shared_ptr<const RozuVadi::SessionData> AppModel::session(const std::vector<AgentProcess>&) const {
    return nullptr;
}

std::optional<RozuVadi::Estimate> AppModel::estimate(Time) const { return std::nullopt; }

void AppModel::rebuildReport() {}

void AppModel::stopTimers() {}

std::string AppModel::helperPath() { return {}; }

std::string AppModel::statuslineSnippet() { return {}; }

}  // namespace Tollbeam
