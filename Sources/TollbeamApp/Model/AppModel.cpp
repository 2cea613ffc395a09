#include "Model/AppModel.hpp"

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <unordered_map>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include "Model/ActivityMonitor.hpp"
#include "Platform/SerialExecutor.hpp"
#include "RozuVadi/JSONL.hpp"
#include "Model/Settings.hpp"

namespace Tollbeam {

using RozuVadi::Agent;
using RozuVadi::SessionData;
using RozuVadi::SessionList;
using RozuVadi::Time;
using RozuVadi::TurnSnapshot;

namespace {

Time systemNow() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

double secondsBetween(Time earlier, Time later) {
    return std::chrono::duration<double>(later - earlier).count();
}

Time lastActivityOrPast(const SessionData& s) { return s.lastActivity().value_or(RozuVadi::Dates::distantPast()); }

// The start of the local day `daysBack` calendar days before the day of `now`.
// Counted on the calendar at noon (which every day has), so a daylight-saving
// change inside the span moves nothing.
Time dayStartBefore(Time now, int daysBack) {
    std::time_t secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count());
    ::tzset();
    std::tm tm{};
    if (!::localtime_r(&secs, &tm)) return RozuVadi::localDayStart(now - std::chrono::hours(24) * daysBack);
    tm.tm_hour = 12;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_mday -= daysBack;
    tm.tm_isdst = -1;
    std::time_t noon = std::mktime(&tm);
    if (noon == static_cast<std::time_t>(-1)) return RozuVadi::localDayStart(now - std::chrono::hours(24) * daysBack);
    return RozuVadi::localDayStart(Time(std::chrono::seconds(noon)));
}

// Assigns and announces only a real change where values can be compared; other
// values are announced on every assignment.
template <typename T, typename Signal>
void assign(AppModel* model, T& member, T value, Signal signal) {
    // (The accuracy map's summaries have no equality.)
    if constexpr (std::equality_comparable<T> &&
                  !std::is_same_v<T, std::map<RozuVadi::Agent, RozuVadi::Backtest::Summary>>) {
        if (member == value) return;
    }
    member = std::move(value);
    Q_EMIT(model->*signal)();
}

// The project folder as a canonical path where it exists, else lexically tidied.
std::string canonicalFolder(const std::string& folder) {
    if (folder.empty()) return folder;
    std::error_code ec;
    auto p = std::filesystem::canonical(std::filesystem::path(folder), ec);
    if (!ec) return p.string();
    return ModelRules::tidyFolder(folder);
}

}  // namespace

// ---- UsageRange --------------------------------------------------------------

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
    switch (r) {
    case UsageRange::today: return RozuVadi::localDayStart(now);
    case UsageRange::week: return dayStartBefore(now, 6);
    case UsageRange::month: return dayStartBefore(now, 29);
    case UsageRange::all: return RozuVadi::Dates::distantPast();
    }
    return RozuVadi::localDayStart(now);
}

RozuVadi::Time start(UsageRange r) { return start(r, systemNow()); }

RozuVadi::Time rangeEnd(UsageRange r, RozuVadi::Time now) {
    if (r == UsageRange::all) return Time::max();
    return dayStartBefore(now, -1);
}

// ---- Rules -------------------------------------------------------------------

namespace ModelRules {

SessionSums sessionSums(const SessionList& sessions, const RozuVadi::PricingTable& pricing, Time dayStart,
                        Time dayEnd) {
    SessionSums sums;
    auto add = [&](const RozuVadi::APIRequest& r, double& total, double& today) {
        double cost = 0;
        if (auto c = pricing.cost(r.usage, r.model, r.fast, r.usResidency)) cost = c->total();
        else if (r.reportedCost) cost = *r.reportedCost;
        total += cost;
        if (r.timestamp >= dayStart && r.timestamp < dayEnd) today += cost;
    };
    for (const auto& s : sessions) {
        if (!s) continue;
        double total = 0, today = 0;
        for (const auto& r : s->main) add(r, total, today);
        for (const auto& r : s->side) add(r, total, today);
        if (today > 0) sums.today[s->id] = today;
        if (total > 0) sums.total[s->id] = total;
    }
    return sums;
}

std::map<Agent, RozuVadi::Backtest::Summary> accuracy(const std::vector<RozuVadi::Backtest::Sample>& samples) {
    std::map<Agent, RozuVadi::Backtest::Summary> out;
    for (Agent agent : RozuVadi::AgentInfo::allCases) {
        std::vector<RozuVadi::Backtest::Sample> mine;
        for (const auto& s : samples)
            if (s.agent == agent) mine.push_back(s);
        const RozuVadi::Backtest::Sample* newest = nullptr;
        for (const auto& s : mine)
            if (!newest || s.time > newest->time) newest = &s;
        const bool byVersion = agent == Agent::claudeCode;
        std::string key = newest ? (byVersion ? newest->version : newest->model) : std::string();
        std::string label = byVersion ? "v" + key : key;
        std::vector<RozuVadi::Backtest::Sample> cohort;
        for (const auto& s : mine)
            if ((byVersion ? s.version : s.model) == key) cohort.push_back(s);
        if (cohort.size() < 20) cohort = mine;
        if (auto summary = RozuVadi::Backtest::summarize(label, cohort)) out[agent] = *summary;
    }
    return out;
}

std::vector<std::string> liveConsidered(const SessionList& recent, const std::set<std::string>& followed) {
    std::vector<std::string> ids;
    std::set<std::string> seen;
    const std::size_t n = std::min(recent.size(), liveCandidateLimit);
    for (std::size_t i = 0; i < n; ++i)
        if (recent[i] && seen.insert(recent[i]->id).second) ids.push_back(recent[i]->id);
    for (const auto& id : followed)
        if (seen.insert(id).second) ids.push_back(id);
    return ids;
}

SessionList liveCandidates(const SessionList& recent, const std::function<bool(const std::string&)>& followed,
                           const TurnStates& states, Time now) {
    SessionList out;
    const std::size_t n = std::min(recent.size(), liveCandidateLimit);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& s = recent[i];
        if (!s) continue;
        bool keep = followed && followed(s->id);
        if (!keep) {
            auto it = states.find(s->id);
            keep = it != states.end() && it->second.working && secondsBetween(it->second.at, now) < liveHookWindow;
        }
        if (!keep) {
            // A clock ahead or logs from another machine date an activity after
            // now: it is not going on, however near.
            auto last = s->lastActivity();
            keep = last && *last <= now && secondsBetween(*last, now) < liveActivityWindow;
        }
        if (keep) out.push_back(s);
    }
    return out;
}

namespace {
// The snapshot of a turn that is over, as the turn it was.
TurnSnapshot ended(const TurnSnapshot& current, const RozuVadi::EndedTurn& turn) {
    TurnSnapshot t = current;
    t.startedAt = turn.startedAt;
    t.lastActivity = turn.lastActivity;
    t.requests = turn.requests;
    t.cost = turn.cost;
    t.outputTokens = turn.outputTokens;
    t.reportedWorking = false;
    t.previousTurn.reset();
    return t;
}
}  // namespace

LivePass livePass(const Snapshots& snapshots, const TurnStates& states, const Snapshots& previousLive, Time now) {
    LivePass pass;
    for (const auto& [id, snap] : snapshots) {
        bool working;
        bool stopped = false;  // the hook said the turn is over
        auto st = states.find(id);
        // No hook follows the user's interrupt: a "working" mark from before it
        // is stale, whatever the margin.
        const bool stale =
            st != states.end() && st->second.working && snap.interruptedAt && st->second.at < *snap.interruptedAt;
        if (st != states.end() && !stale &&
            st->second.at >= snap.startedAt - std::chrono::microseconds(static_cast<std::int64_t>(bridgeStateMargin * 1e6))) {
            working = st->second.working;
            stopped = !working;
        } else {
            working = snap.reportedWorking != false && snap.lastActivity <= now &&
                      secondsBetween(snap.lastActivity, now) < logWorkingWindow;
        }
        const auto before = previousLive.find(id);
        if (working && snap.requests >= 1) {
            pass.live[id] = snap;
            // A new turn that made its first request between two passes: the
            // one live before it finished.
            if (before != previousLive.end() && before->second.startedAt != snap.startedAt && snap.previousTurn &&
                snap.previousTurn->startedAt == before->second.startedAt)
                pass.finished[id] = ended(snap, *snap.previousTurn);
            continue;
        }
        if (before != previousLive.end()) {
            // The finished turn is the last one that made requests, not a
            // prompt sent since that has made none yet; it ends at its Stop or
            // at its last line, whichever came later.
            if (snap.requests >= 1) {
                TurnSnapshot done = snap;
                if (stopped) done.lastActivity = std::max(done.lastActivity, st->second.at);
                if (snap.interruptedAt && *snap.interruptedAt >= snap.startedAt)
                    done.lastActivity = std::max(done.lastActivity, *snap.interruptedAt);
                pass.finished[id] = std::move(done);
            } else if (snap.previousTurn && snap.startedAt != before->second.startedAt) {
                pass.finished[id] = ended(snap, *snap.previousTurn);
            } else {
                pass.finished[id] = before->second;
            }
        }
        if (secondsBetween(snap.lastActivity, now) > trackerIdleLimit) pass.drop.push_back(id);
    }
    return pass;
}

std::string tidyFolder(const std::string& folder) {
    auto tidy = std::filesystem::path(folder).lexically_normal().string();
    if (tidy.size() > 1 && tidy.back() == '/') tidy.pop_back();
    return tidy;
}

void AgentSightings::note(const std::vector<AgentProcess>& found, Time at) {
    if (!firstScan_) firstScan_ = at;
    std::set<std::string> present;
    for (const auto& p : found)
        if (p.agent == Agent::claudeCode) present.insert(tidyFolder(p.cwd));
    for (const auto& folder : present_)
        if (!present.count(folder)) goneSince_[folder] = at;
    for (const auto& folder : present) goneSince_.erase(folder);
    present_ = std::move(present);
    // A folder gone for longer than the grace reads as one never seen.
    std::erase_if(goneSince_, [&](const auto& entry) { return secondsBetween(entry.second, at) >= agentGoneGrace; });
}

bool AgentSightings::holds(const std::string& folder, Time markAt, Time now) const {
    if (!firstScan_) return true;
    if (present_.count(folder)) return true;
    const auto gone = goneSince_.find(folder);
    const Time since = std::max(gone == goneSince_.end() ? *firstScan_ : gone->second, markAt);
    return secondsBetween(since, now) < agentGoneGrace;
}

TurnStates heldStates(const TurnStates& states, const AgentSightings& sightings,
                      const std::function<std::optional<std::string>(const std::string&)>& folderOf, Time now) {
    if (!sightings.scanned()) return states;
    TurnStates out;
    for (const auto& [id, state] : states) {
        if (state.working) {
            const auto folder = folderOf ? folderOf(id) : std::nullopt;
            if (folder && !sightings.holds(*folder, state.at, now)) continue;  // the log decides
        }
        out.emplace(id, state);
    }
    return out;
}

std::optional<Time> lastActivity(const SessionData& session, const Snapshots& finishedTurns) {
    auto last = session.lastActivity();
    const auto turn = finishedTurns.find(session.id);
    if (turn != finishedTurns.end() && (!last || turn->second.lastActivity > *last)) last = turn->second.lastActivity;
    return last;
}

}  // namespace ModelRules

// ---- The model ---------------------------------------------------------------

struct AppModel::RefreshResult {
    SessionList sessions;
    std::unordered_map<std::string, std::string> canonicalProjects;
    std::shared_ptr<const RozuVadi::PricingTable> pricing;
    std::map<Agent, RozuVadi::Calibration> calibration;
    double todayTotal = 0;
    double weekTotal = 0;
    ModelRules::SessionSums sums;
    RozuVadi::UsageReport report;
    UsageRange range = UsageRange::week;  // the range `report` was built for
    std::uint64_t reportSeq = 0;
    std::optional<std::map<Agent, RozuVadi::Backtest::Summary>> accuracy;
    std::string pricingUpdated;
    std::optional<std::string> pricingError;
    std::vector<RozuVadi::AppPaths::Refusal> refusedFolders;
};

namespace {

// What the last refresh computed, kept on the refresh queue: when the engine
// hands back the very same sessions and prices and the day has not turned, the
// totals, sums and report are the same too and are not built again, so the
// app idles cheaply over large histories.
struct RefreshMemo {
    bool valid = false;
    SessionList sessions;
    std::shared_ptr<const RozuVadi::PricingTable> pricing;
    Time today{}, week{}, rangeStart{};
    double todayTotal = 0, weekTotal = 0;
    ModelRules::SessionSums sums;
    RozuVadi::UsageReport report;
    std::unordered_map<std::string, std::string> canonicalProjects;
};

bool samePrices(const std::shared_ptr<const RozuVadi::PricingTable>& a,
                const std::shared_ptr<const RozuVadi::PricingTable>& b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return a->updated() == b->updated() && a->models() == b->models();
}

}  // namespace

struct AppModel::Private {
    Options options;
    std::shared_ptr<RefreshMemo> memo = std::make_shared<RefreshMemo>();  // refresh queue only
    std::shared_ptr<RozuVadi::Engine> engine;
    std::shared_ptr<SerialExecutor> queue;      // "tollbeam.engine"
    std::shared_ptr<SerialExecutor> liveQueue;  // "tollbeam.live"
    QTimer* timer = nullptr;
    QTimer* liveTimer = nullptr;
    std::map<std::string, std::shared_ptr<RozuVadi::LiveTurnTracker>> trackers;
    std::set<std::string> creating;
    Time lastBacktest = RozuVadi::Dates::distantPast();
    bool refreshing = false;
    bool polling = false;
    bool stopped = false;  // the demo renders stopped the timers: no tracker comes back
    // Every report build (a refresh's or a range's) is numbered when it is asked
    // for; one is shown only when it is newer than the one on screen and not
    // older than the last range chosen, whatever order they finish in.
    std::uint64_t reportSeq = 0;
    std::uint64_t shownReportSeq = 0;
    std::uint64_t rangeSeq = 0;
    // The last range request, for the engine queue: an older one still queued is skipped.
    std::shared_ptr<std::atomic<std::uint64_t>> latestRangeSeq = std::make_shared<std::atomic<std::uint64_t>>(0);
    ModelRules::TurnStates turnStates;  // as the last live pass read them
    Time lastPrune = RozuVadi::Dates::distantPast();
    // Session id -> canonical project folder, made off the main thread by the refresh.
    std::unordered_map<std::string, std::string> canonicalProjects;
    ModelRules::AgentSightings sightings;
};

AppModel& AppModel::shared() {
    static AppModel* instance = new AppModel(Options{});
    return *instance;
}

AppModel::AppModel(Options options) : d_(std::make_unique<Private>()) {
    d_->options = std::move(options);
    auto& o = d_->options;
    dailyBudget_ = DefaultsStore::standard().number(DefaultsKeys::dailyBudget).value_or(0);
    weeklyBudget_ = DefaultsStore::standard().number(DefaultsKeys::weeklyBudget).value_or(0);

    d_->liveQueue = o.liveQueue ? o.liveQueue : std::make_shared<ThreadExecutor>("tollbeam.live");
    d_->engine = o.engine ? o.engine : std::make_shared<RozuVadi::Engine>();
    d_->queue = o.engineQueue ? o.engineQueue : std::make_shared<ThreadExecutor>("tollbeam.engine");

    if (o.refreshAtStart) refresh();
    if (o.startTimers) {
        d_->timer = new QTimer(this);
        d_->timer->setInterval(10'000);
        connect(d_->timer, &QTimer::timeout, this, &AppModel::refresh);
        d_->timer->start();
        d_->liveTimer = new QTimer(this);
        d_->liveTimer->setInterval(1'000);
        connect(d_->liveTimer, &QTimer::timeout, this, &AppModel::liveTick);
        d_->liveTimer->start();
    }
}

AppModel::~AppModel() {
    // Our own queues finish their running job and drop the rest; results that
    // still arrive find the model gone and are ignored.
    d_->options.engineQueue.reset();
    d_->options.liveQueue.reset();
    d_->queue.reset();
    d_->liveQueue.reset();
}

Time AppModel::now() const { return d_->options.now ? d_->options.now() : systemNow(); }

bool AppModel::refreshing() const { return d_->refreshing; }

void AppModel::setSessions(SessionList v) {
    if (v == sessions_) return;
    sessions_ = std::move(v);
    SessionList recent;
    for (const auto& s : sessions_)
        if (s && !s->main.empty()) recent.push_back(s);
    std::stable_sort(recent.begin(), recent.end(),
                     [](const auto& a, const auto& b) { return lastActivityOrPast(*a) > lastActivityOrPast(*b); });
    std::set<std::string> before;
    for (const auto& s : recentSessions_) before.insert(s->id);
    const bool appeared =
        std::any_of(recent.begin(), recent.end(), [&](const auto& s) { return before.count(s->id) == 0; });
    recentSessions_ = std::move(recent);
    Q_EMIT sessionsChanged();
    if (appeared) Q_EMIT recentSessionsAppeared();
}

#define TOLLBEAM_PUBLISH(setter, member, signal, ...) \
    void AppModel::setter(__VA_ARGS__ v) { assign(this, member, std::move(v), &AppModel::signal); }

TOLLBEAM_PUBLISH(setPopoverVisible, popoverVisible_, popoverVisibleChanged, bool)
TOLLBEAM_PUBLISH(setDetectedSessionId, detectedSessionId_, detectedSessionIdChanged, std::optional<std::string>)
TOLLBEAM_PUBLISH(setDetectedHost, detectedHost_, detectedHostChanged, std::optional<std::string>)
TOLLBEAM_PUBLISH(setWeekTotal, weekTotal_, weekTotalChanged, double)
TOLLBEAM_PUBLISH(setRunningSessionIds, runningSessionIds_, runningSessionIdsChanged, std::set<std::string>)
TOLLBEAM_PUBLISH(setSelectedSessionId, selectedSessionId_, selectedSessionIdChanged, std::optional<std::string>)
TOLLBEAM_PUBLISH(setFollowLatest, followLatest_, followLatestChanged, bool)
TOLLBEAM_PUBLISH(setRange, range_, rangeChanged, UsageRange)

void AppModel::setReport(RozuVadi::UsageReport v) {
    report_ = std::move(v);
    reportRange_ = range_;
    Q_EMIT reportChanged();
}
TOLLBEAM_PUBLISH(setTodayTotal, todayTotal_, todayTotalChanged, double)
TOLLBEAM_PUBLISH(setAccuracy, accuracy_, accuracyChanged, std::map<RozuVadi::Agent, RozuVadi::Backtest::Summary>)
TOLLBEAM_PUBLISH(setLoading, loading_, loadingChanged, bool)
TOLLBEAM_PUBLISH(setLastRefresh, lastRefresh_, lastRefreshChanged, std::optional<Time>)
TOLLBEAM_PUBLISH(setEstimator, estimator_, estimatorChanged, std::optional<RozuVadi::Estimator>)
TOLLBEAM_PUBLISH(setPricingUpdated, pricingUpdated_, pricingUpdatedChanged, std::string)
TOLLBEAM_PUBLISH(setPricingError, pricingError_, pricingErrorChanged, std::optional<std::string>)
TOLLBEAM_PUBLISH(setRefusedFolders, refusedFolders_, refusedFoldersChanged, std::vector<RozuVadi::AppPaths::Refusal>)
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

// ---- Refresh -----------------------------------------------------------------

void AppModel::refresh() {
    if (d_->refreshing) return;  // ticks during a refresh are dropped, not queued
    d_->refreshing = true;
    const bool backtestDue = secondsBetween(d_->lastBacktest, now()) > 600;
    const UsageRange range = range_;
    const std::uint64_t reportSeq = ++d_->reportSeq;
    auto clock = d_->options.now;
    QPointer<AppModel> self(this);
    d_->queue->post([engine = d_->engine, memo = d_->memo, range, reportSeq, backtestDue, clock, self]() mutable {
        auto nowFn = [&] { return clock ? clock() : systemNow(); };
        auto result = std::make_shared<RefreshResult>();
        result->range = range;
        result->reportSeq = reportSeq;
        result->sessions = engine->refresh();
        result->pricing = engine->pricing();
        result->calibration = engine->calibration();
        static const auto emptyTable = std::make_shared<const RozuVadi::PricingTable>(
            std::vector<RozuVadi::ModelPrice>{}, std::string());
        const auto& pricing = result->pricing ? *result->pricing : *emptyTable;

        // The backtest reads only the fresh sessions and prices: it runs beside
        // the totals, so the first results are not held up by it.
        std::future<std::map<Agent, RozuVadi::Backtest::Summary>> backtest;
        if (backtestDue)
            backtest = std::async(std::launch::async, [sessions = result->sessions, pricing = result->pricing,
                                                       calibration = result->calibration] {
                ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
                auto samples = RozuVadi::Backtest::run(RozuVadi::Estimator{pricing, calibration}, sessions);
                std::erase_if(samples, [](const auto& s) { return !s.promptKnown; });
                return ModelRules::accuracy(samples);
            });

        // Every sum ends with today: a request dated later counts only in "All".
        const Time now = nowFn();
        const Time today = start(UsageRange::today, now);
        const Time week = start(UsageRange::week, now);
        const Time tomorrow = rangeEnd(UsageRange::today, now);
        const Time sumsNow = nowFn();
        const Time dayForSums = start(UsageRange::today, sumsNow);
        const Time dayForSumsEnd = rangeEnd(UsageRange::today, sumsNow);
        const Time rangeNow = nowFn();
        const Time rangeStart = start(range, rangeNow);
        const Time rangeStop = rangeEnd(range, rangeNow);
        if (memo->valid && memo->sessions == result->sessions && samePrices(memo->pricing, result->pricing) &&
            memo->today == today && memo->week == week && memo->today == dayForSums &&
            memo->rangeStart == rangeStart) {
            result->todayTotal = memo->todayTotal;
            result->weekTotal = memo->weekTotal;
            result->sums = memo->sums;
            result->report = memo->report;
            result->canonicalProjects = memo->canonicalProjects;
        } else {
            result->todayTotal =
                RozuVadi::UsageReport::build(result->sessions, pricing, today, tomorrow).total.cost.total();
            result->weekTotal =
                RozuVadi::UsageReport::build(result->sessions, pricing, week, tomorrow).total.cost.total();
            result->sums = ModelRules::sessionSums(result->sessions, pricing, dayForSums, dayForSumsEnd);
            result->report = RozuVadi::UsageReport::build(result->sessions, pricing, rangeStart, rangeStop);
            std::unordered_map<std::string, std::string> byFolder;
            for (const auto& s : result->sessions) {
                if (!s) continue;
                auto [it, fresh] = byFolder.try_emplace(s->project);
                if (fresh) it->second = canonicalFolder(s->project);
                result->canonicalProjects[s->id] = it->second;
            }
            *memo = RefreshMemo{true,         result->sessions, result->pricing, today,
                                week,         rangeStart,       result->todayTotal, result->weekTotal,
                                result->sums, result->report,   result->canonicalProjects};
        }
        if (backtest.valid()) result->accuracy = backtest.get();
        result->pricingUpdated = pricing.updated();
        result->pricingError = engine->pricingError();
        // Each is also said once on standard error by its check.
        result->refusedFolders = RozuVadi::AppPaths::refusedFolders();

        onMain(nullptr, [self, result] {
            if (self) self->publish(std::move(*result));
        });
    });
}

void AppModel::publish(RefreshResult&& r) {
    // A demo render owns the model once it stopped the timers: a refresh that
    // was still running never puts the user's sessions back.
    if (d_->stopped) {
        d_->refreshing = false;
        return;
    }
    // A range's report asked for while this refresh ran was built over the
    // sessions and prices shown until now.
    const bool freshInputs =
        !(r.sessions == sessions_) || !estimator_ || !samePrices(estimator_->pricing, r.pricing);
    d_->canonicalProjects = std::move(r.canonicalProjects);
    setSessions(std::move(r.sessions));
    setEstimator(RozuVadi::Estimator{r.pricing, r.calibration});
    setTodayTotal(r.todayTotal);
    setWeekTotal(r.weekTotal);
    setSessionToday(std::move(r.sums.today));
    setSessionTotal(std::move(r.sums.total));
    // A range chosen while this refresh ran has its own report coming; when this
    // refresh brought newer sessions or prices, it is built again over them.
    const bool staleRange =
        !publishReport(r.reportSeq, r.range, std::move(r.report)) && r.reportSeq < d_->rangeSeq && freshInputs;
    if (r.accuracy) {
        setAccuracy(std::move(*r.accuracy));
        d_->lastBacktest = now();
    }
    setPricingUpdated(std::move(r.pricingUpdated));
    // Said once when the file stops reading, not at every refresh while it stays
    // broken; again only after it has read well in between.
    if (r.pricingError && !pricingError_) {
        std::fprintf(stderr, "Tollbeam: %s\n", RozuVadi::PricingTable::overrideErrorLine(*r.pricingError).c_str());
        std::fflush(stderr);
    }
    setPricingError(std::move(r.pricingError));
    setRefusedFolders(std::move(r.refusedFolders));
    setLoading(false);
    setLastRefresh(now());
    d_->refreshing = false;
    if (staleRange) rebuildReport();
}

bool AppModel::publishReport(std::uint64_t seq, UsageRange range, RozuVadi::UsageReport report) {
    if (seq <= d_->shownReportSeq || seq < d_->rangeSeq) return false;
    d_->shownReportSeq = seq;
    report_ = std::move(report);
    reportRange_ = range;
    Q_EMIT reportChanged();
    return true;
}

// ---- Accessors ---------------------------------------------------------------

std::shared_ptr<const RozuVadi::SessionData> AppModel::sessionById(const std::string& id) const {
    for (const auto& s : sessions_)
        if (s && s->id == id) return s;
    return nullptr;
}

std::shared_ptr<const RozuVadi::SessionData> AppModel::selectedSession() const {
    if (!followLatest_ && selectedSessionId_)
        if (auto s = sessionById(*selectedSessionId_)) return s;
    if (detectedSessionId_)
        if (auto s = sessionById(*detectedSessionId_)) return s;
    return recentSessions_.empty() ? nullptr : recentSessions_.front();
}

std::optional<RozuVadi::TurnSnapshot> AppModel::primaryLiveTurn() const {
    if (auto sel = selectedSession()) {
        auto it = liveTurns_.find(sel->id);
        if (it != liveTurns_.end()) return it->second;
    }
    std::optional<RozuVadi::TurnSnapshot> best;
    for (const auto& [id, t] : liveTurns_)
        if (!best || t.lastActivity > best->lastActivity) best = t;
    return best;
}

std::shared_ptr<const RozuVadi::SessionData> AppModel::session(const std::vector<AgentProcess>& processes) const {
    // Folders from /proc are canonical already; a log's folder is made canonical
    // by the refresh, so a link or a trailing slash never hides a session.
    auto folderOf = [&](const SessionData& s) -> std::string {
        auto it = d_->canonicalProjects.find(s.id);
        if (it != d_->canonicalProjects.end()) return it->second;
        auto tidy = std::filesystem::path(s.project).lexically_normal().string();
        if (tidy.size() > 1 && tidy.back() == '/') tidy.pop_back();
        return tidy;
    };
    std::shared_ptr<const SessionData> best;
    for (const auto& p : processes) {
        auto cwd = std::filesystem::path(p.cwd).lexically_normal().string();
        if (cwd.size() > 1 && cwd.back() == '/') cwd.pop_back();
        for (const auto& s : recentSessions_) {
            if (s->agent != p.agent) continue;
            if (s->project != p.cwd && folderOf(*s) != cwd) continue;
            if (!best || lastActivityOrPast(*s) > lastActivityOrPast(*best)) best = s;
            break;
        }
    }
    return best;
}

void AppModel::noteAgentScan(const std::vector<AgentProcess>& found) { d_->sightings.note(found, now()); }

std::optional<Time> AppModel::lastActivity(const SessionData& session) const {
    return ModelRules::lastActivity(session, finishedTurns_);
}

ModelRules::TurnStates AppModel::heldStates(const ModelRules::TurnStates& states, Time t) const {
    return ModelRules::heldStates(
        states, d_->sightings,
        [this](const std::string& id) -> std::optional<std::string> {
            // Tidied already: canonical, else tidied by the refresh that found it.
            const auto it = d_->canonicalProjects.find(id);
            if (it == d_->canonicalProjects.end()) return std::nullopt;
            return it->second;
        },
        t);
}

std::optional<RozuVadi::Estimate> AppModel::estimate(Time now) const {
    auto sel = selectedSession();
    if (!sel || !estimator_) return std::nullopt;
    std::optional<std::int64_t> chars;
    if (!prompt_.empty()) chars = RozuVadi::Text::characterCount(prompt_);
    return estimator_->estimate(*sel, sessions_, chars, now, std::nullopt);
}

void AppModel::rebuildReport() {
    if (!estimator_ || !estimator_->pricing) return;
    // Over a long history the build takes long: it runs on the engine queue
    // (after a refresh in flight) and comes back as a refresh's results do.
    const std::uint64_t seq = ++d_->reportSeq;
    d_->rangeSeq = seq;
    d_->latestRangeSeq->store(seq);
    QPointer<AppModel> self(this);
    d_->queue->post([memo = d_->memo, latest = d_->latestRangeSeq, sessions = sessions_,
                     pricing = estimator_->pricing, range = range_, clock = d_->options.now, seq, self] {
        if (seq < latest->load()) return;  // another range was chosen since; its build follows
        const Time now = clock ? clock() : systemNow();
        const Time rangeStart = start(range, now);
        auto report = std::make_shared<RozuVadi::UsageReport>(
            RozuVadi::UsageReport::build(sessions, *pricing, rangeStart, rangeEnd(range, now)));
        // The next refresh over the same sessions and prices reuses it.
        if (memo->valid && memo->sessions == sessions && samePrices(memo->pricing, pricing)) {
            memo->rangeStart = rangeStart;
            memo->report = *report;
        }
        onMain(nullptr, [self, seq, range, report] {
            if (self) self->publishReport(seq, range, std::move(*report));
        });
    });
}

void AppModel::stopTimers() {
    delete d_->timer;
    d_->timer = nullptr;
    delete d_->liveTimer;
    d_->liveTimer = nullptr;
    d_->trackers.clear();
    d_->stopped = true;
}

// ---- Live turns --------------------------------------------------------------

std::set<std::string> AppModel::trackedSessionIds() const {
    std::set<std::string> ids;
    for (const auto& [id, t] : d_->trackers) ids.insert(id);
    return ids;
}

std::set<std::string> AppModel::creatingSessionIds() const { return d_->creating; }

void AppModel::liveTick() {
    if (!estimator_) return;
    auto pricing = estimator_->pricing;
    const Time t = now();

    // Candidates by the turn states the last pass read: the bridge is read on
    // the live queue only, since its folder may hold any number of files.
    auto candidates = ModelRules::liveCandidates(
        recentSessions_, [this](const std::string& id) { return d_->trackers.count(id) > 0; },
        heldStates(d_->turnStates, t), t);
    QPointer<AppModel> self(this);
    auto clock = d_->options.now;
    for (const auto& s : candidates) {
        if (d_->trackers.count(s->id) || d_->creating.count(s->id)) continue;
        d_->creating.insert(s->id);
        d_->liveQueue->post([s, pricing, self, clock] {
            auto tracker = std::make_shared<RozuVadi::LiveTurnTracker>(*s, pricing, clock ? clock() : systemNow());
            onMain(nullptr, [self, id = s->id, tracker] {
                if (!self) return;
                self->d_->creating.erase(id);
                if (!self->d_->stopped) self->d_->trackers[id] = tracker;
            });
        });
    }

    // A pass still running (slow logs) makes this tick skip its own rather
    // than queue another behind it.
    if (d_->polling) return;
    d_->polling = true;
    std::set<std::string> followed;
    for (const auto& [id, tracker] : d_->trackers) followed.insert(id);
    auto considered = ModelRules::liveConsidered(recentSessions_, followed);
    const bool prune = secondsBetween(d_->lastPrune, t) >= ModelRules::turnStatePruneInterval;
    if (prune) d_->lastPrune = t;
    auto readStates = d_->options.turnStates;
    auto pruneStates = d_->options.pruneTurnStates;
    d_->liveQueue->post([trackers = d_->trackers, considered = std::move(considered), prune, t, readStates,
                         pruneStates, self, clock] {
        ModelRules::TurnStates states = readStates ? readStates(considered, t) : RozuVadi::Bridge::turnStates(considered, t);
        if (prune) {
            if (pruneStates) pruneStates(t);
            else RozuVadi::Bridge::pruneTurnStates(t);
        }
        ModelRules::Snapshots snapshots;
        for (const auto& [id, tracker] : trackers) snapshots[id] = tracker->poll(clock ? clock() : systemNow());
        onMain(nullptr, [self, snapshots = std::move(snapshots), states = std::move(states)] {
            if (!self) return;
            self->d_->polling = false;
            if (self->d_->stopped) return;
            self->d_->turnStates = states;
            self->applyLive(snapshots, states);
        });
    });
}

void AppModel::applyLive(const ModelRules::Snapshots& snapshots, const ModelRules::TurnStates& states) {
    const Time t = now();
    auto pass = ModelRules::livePass(snapshots, heldStates(states, t), liveTurns_, t);
    if (!pass.finished.empty()) {
        auto finished = finishedTurns_;
        for (auto& [id, snap] : pass.finished) finished[id] = snap;
        setFinishedTurns(std::move(finished));
    }
    for (const auto& id : pass.drop) d_->trackers.erase(id);
    setLiveTurns(std::move(pass.live));
}

// ---- The status-line snippet ---------------------------------------------------

std::string AppModel::helperPath() {
    return QCoreApplication::applicationDirPath().toStdString() + "/tollbeam";
}

std::string AppModel::statuslineSnippet(const std::string& helper) {
    // A path with characters the shell or JSON would read differently is quoted
    // for the shell, then escaped for JSON; an ordinary path goes in as it is.
    const bool plain = std::all_of(helper.begin(), helper.end(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
               c == '_' || c == '-';
    });
    std::string shell;
    if (plain) {
        shell = helper;
    } else {
        shell = "'";
        for (char c : helper) {
            if (c == '\'') shell += "'\\''";
            else shell += c;
        }
        shell += "'";
    }
    std::string command = shell + " statusline";
    std::string json;
    for (char c : command) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (u < 0x20) {
            static const char* hex = "0123456789abcdef";
            json += "\\u00";
            json += hex[u >> 4];
            json += hex[u & 15];
        } else {
            json += c;
        }
    }
    return "\"statusLine\": { \"type\": \"command\", \"command\": \"" + json + "\" }";
}

std::string AppModel::statuslineSnippet() {
    static const std::string snippet = statuslineSnippet(helperPath());
    return snippet;
}

}  // namespace Tollbeam
