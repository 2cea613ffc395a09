// The island controller's inbox: the bridge poll, the notices the app raises
// itself, the hooks offer and the card actions.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include <QApplication>
#include <QDateTime>
#include <QMessageBox>
#include <QThread>

#include "Model/AgentCLI.hpp"
#include "Model/AnswerErrors.hpp"
#include "Model/AppModel.hpp"
#include "Model/AwayMode.hpp"
#include "Model/Brands.hpp"
#include "Model/HooksStatus.hpp"
#include "Model/RequestShape.hpp"
#include "Island/CompactPills.hpp"
#include "Island/InboxPanel.hpp"
#include "Island/NotchController.hpp"
#include "Platform/DefaultsStore.hpp"
#include "Platform/DesktopApps.hpp"
#include "Platform/SerialExecutor.hpp"
#include "Controls/CardShape.hpp"
#include "Controls/RequestCards.hpp"
#include "RozuVadi/ClaudeHooks.hpp"
#include "RozuVadi/Format.hpp"
#include "Model/Settings.hpp"

namespace Tollbeam {

using namespace std::chrono;
using RozuVadi::Bridge::Kind;
using RozuVadi::Bridge::Request;
using RozuVadi::Bridge::Response;
namespace Installer = RozuVadi::ClaudeHookInstaller;
namespace fs = std::filesystem;

namespace {

constexpr double kPeekSeconds = 12;
constexpr double kNoticeLifetime = 10;
constexpr double kAnnounceWindow = 15;
constexpr const char* kOfferDismissedKey = "connectOfferDismissed";

double secondsBetween(RozuVadi::Time from, RozuVadi::Time to) { return duration<double>(to - from).count(); }

// A request of the app's own, made at `now`.
Request localRequest(std::string id, std::string agent, Kind kind, std::optional<std::string> session,
                     std::optional<std::string> cwd, std::string title, std::optional<std::string> detail,
                     RozuVadi::Time now) {
    Request r(std::move(id), std::move(agent), kind, std::move(session), std::move(cwd), std::move(title),
              std::move(detail), {}, std::nullopt);
    r.createdAt = now;
    return r;
}

std::vector<std::string> idsOf(const std::vector<Request>& list) {
    std::vector<std::string> ids;
    ids.reserve(list.size());
    for (const auto& r : list) ids.push_back(r.id);
    return ids;
}

bool samePath(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::error_code ec1, ec2;
    const fs::path ca = fs::weakly_canonical(a, ec1);
    const fs::path cb = fs::weakly_canonical(b, ec2);
    return !ec1 && !ec2 && ca == cb;
}

}  // namespace

void NotchController::initRequests() {
    auto& s = options_.requests;
    if (!s.pending)
        // Runs on the one queue below only, so the parsed records need no lock.
        // Each record is cut to what the views show as it is read.
        s.pending = Cards::shapedInbox();
    if (!s.queue) s.queue = std::make_shared<ThreadExecutor>("tollbeam.bridge");
    if (!s.respond) s.respond = [](const Response& r) { return RozuVadi::Bridge::respond(r); };
    if (!s.remove) s.remove = [](const std::string& id) { RozuVadi::Bridge::dismiss(id); };
    if (!s.away) s.away = [](const std::vector<Request>& all) { AwayAlert::shared().update(all); };
    if (!s.defaults) s.defaults = &DefaultsStore::standard();
    if (!s.desktop) s.desktop = &DesktopApps::shared();
    if (s.helper.empty()) s.helper = Installer::helperPath();
    if (!s.claudePresent) s.claudePresent = [] { return Brand::forAgent(RozuVadi::Agent::claudeCode).isInstalled(); };
    if (!s.hooks) s.hooks = &HooksStatus::shared();
    if (!s.runAlert)
        s.runAlert = [](QMessageBox& box) {
            box.show();
            box.raise();
            box.activateWindow();
            return box.exec();
        };
    if (!s.alert)
        s.alert = [this](const QString& text) {
            // A window of its own, in front, placed clear of the island, which
            // holds still while it shows.
            QMessageBox box(QMessageBox::Warning, tr("Couldn’t turn replies on"), text, QMessageBox::Ok);
            const bool wasOpen = menuOpen_;
            setMenuOpen(true);
            placeAlert(box);
            options_.requests.runAlert(box);
            setMenuOpen(wasOpen);
        };
    // Claude Code's settings are read once at start (the offer reads them itself).
    if (s.hooksOffer) setUpHooksOffer();
    else s.hooks->refresh(s.helper);
}

RequestActions NotchController::requestActions() {
    RequestActions a;
    QPointer<NotchController> self(this);
    a.respond = [self](const Response& r) {
        if (self) self->answer(r);
    };
    a.dismiss = [self](const Request& r) {
        if (self) self->dismiss(r);
    };
    a.openHost = [self](const Request& r) {
        if (self) self->openHost(r);
    };
    return a;
}

// ---- Poll ---------------------------------------------------------------------

void NotchController::pollRequests() {
    // A slow or huge inbox never holds up the island: one read at a time, off
    // the main thread, and its result is used when it arrives.
    if (pollInFlight_) return;
    pollInFlight_ = true;
    QPointer<NotchController> self(this);
    auto pending = options_.requests.pending;
    const Time now = options_.now();
    QThread* mainThread = thread();
    options_.requests.queue->post([self, pending, now, mainThread] {
        auto list = pending(now);
        if (QThread::currentThread() == mainThread) {
            if (self) self->applyPoll(std::move(list));
            return;
        }
        onMain(self.data(), [self, list = std::move(list)]() mutable {
            if (self) self->applyPoll(std::move(list));
        });
    });
}

void NotchController::applyPoll(std::vector<Request> bridge) {
    pollInFlight_ = false;
    const Time now = options_.now();
    // Answers already sent stay hidden until their hook takes the file away.
    std::erase_if(answeredIds_, [&](const std::string& id) {
        return std::none_of(bridge.begin(), bridge.end(), [&](const Request& r) { return r.id == id; });
    });
    std::erase_if(bridge, [&](const Request& r) { return answeredIds_.count(r.id) > 0; });

    raiseLocalNotices(bridge, now);

    std::vector<Request> all;
    all.reserve(localCards.size() + localNotices_.size() + bridge.size());
    all.insert(all.end(), localCards.begin(), localCards.end());
    all.insert(all.end(), localNotices_.begin(), localNotices_.end());
    all.insert(all.end(), std::make_move_iterator(bridge.begin()), std::make_move_iterator(bridge.end()));

    options_.requests.away(all);

    std::vector<Request> shown;
    const bool showFinished = AppSettings::shared().showFinished();
    for (auto& r : all)
        if (showFinished || !isFinished(r)) shown.push_back(std::move(r));

    if (idsOf(shown) == idsOf(requests_)) return;

    bool peekWanted = false;
    for (const auto& r : shown) {
        if (seenRequestIds_.count(r.id)) continue;
        if (r.isBlocking() || r.kind == Kind::notice) peekWanted = true;
    }
    for (const auto& r : shown) seenRequestIds_.insert(r.id);

    const bool empty = shown.empty();
    setRequests(std::move(shown));
    if (!empty) {
        if (peekWanted) {
            setTab(NotchTab::inbox);
            peek(now + duration_cast<microseconds>(duration<double>(kPeekSeconds)));
        }
    } else if (tab_ == NotchTab::inbox) {
        setTab(NotchTab::next);
    }
}

// ---- Local notices ---------------------------------------------------------------

std::optional<std::string> NotchController::requestOnScreen() const {
    if (requests_.empty() || !hasScreen_) return std::nullopt;
    if (mode_ == NotchMode::compact && compactContent() == CompactContent::requests)
        return CompactAlert::shown(requests_).id;
    if (mode_ != NotchMode::expanded || tab_ != NotchTab::inbox) return std::nullopt;
    // The inbox's page (a retired one still fading out takes no clicks); a
    // new inbox opens on its first page.
    if (panel_)
        for (const InboxPanel* inbox : panel_->findChildren<InboxPanel*>())
            if (inbox->isVisible() && !inbox->testAttribute(Qt::WA_TransparentForMouseEvents) &&
                !inbox->requests().empty())
                return inbox->requests()[std::size_t(inbox->shownPage())].id;
    return requests_.front().id;
}

namespace {
// The user-defaults key a budget notice stands for ("local." + key).
std::optional<std::string> budgetKey(const Request& r) {
    if (r.kind != Kind::budget || !r.id.starts_with("local.")) return std::nullopt;
    return r.id.substr(6);
}
}  // namespace

void NotchController::raiseLocalNotices(const std::vector<Request>& bridge, Time now) {
    // A notice counts as given once it has been on screen: then its 10 s run
    // and a budget notice's flag is written. Until then it waits its turn
    // behind what the island shows (a card, another notice). One the settings
    // keep off the island never shows, and lives 10 s from when it was made.
    DefaultsStore& defaults = *options_.requests.defaults;
    if (const auto shown = requestOnScreen())
        for (const Request& r : localNotices_)
            if (r.id == *shown && noticeShownAt_.emplace(r.id, now).second)
                if (const auto key = budgetKey(r)) defaults.set(*key, true);
    const bool showFinished = AppSettings::shared().showFinished();
    std::erase_if(localNotices_, [&](const Request& r) {
        const auto seen = noticeShownAt_.find(r.id);
        if (seen != noticeShownAt_.end()) return secondsBetween(seen->second, now) > kNoticeLifetime;
        return !showFinished && isFinished(r) && secondsBetween(r.createdAt, now) > kNoticeLifetime;
    });
    std::erase_if(noticeShownAt_, [&](const auto& entry) {
        return std::none_of(localNotices_.begin(), localNotices_.end(),
                            [&](const Request& r) { return r.id == entry.first; });
    });

    std::set<std::string> done;
    for (const auto& r : bridge)
        if (isFinished(r) && r.sessionId) done.insert(*r.sessionId);

    for (const auto& [sessionId, turn] : model_.finishedTurns()) {
        const std::string key =
            sessionId + "@" + std::to_string(duration_cast<seconds>(turn.startedAt.time_since_epoch()).count());
        if (announcedTurns_.count(key)) continue;
        if (secondsBetween(turn.lastActivity, now) >= kAnnounceWindow) continue;
        announcedTurns_.insert(key);
        // Claude Code's own hooks announce its turns once they are installed:
        // the settings file as last read, and read again for the next turn.
        if (turn.agent == RozuVadi::Agent::claudeCode) {
            const bool hooked = options_.requests.hooks->installed();
            options_.requests.hooks->refresh(options_.requests.helper);
            if (hooked) continue;
        }
        if (done.count(sessionId)) continue;
        std::optional<std::string> cwd;
        for (const auto& s : model_.sessions())
            if (s && s->id == sessionId) {
                cwd = s->project;
                break;
            }
        const std::string agent(RozuVadi::toString(turn.agent));
        localNotices_.push_back(
            localRequest("local.done." + key, agent, Kind::finished, sessionId, cwd, agent + " finished", std::nullopt, now));
    }

    // The period of a budget notice: the local day, or the ISO week with its year.
    const QDateTime local =
        QDateTime::fromMSecsSinceEpoch(duration_cast<milliseconds>(now.time_since_epoch()).count());
    const QDate today = local.date();
    const qint64 dayStart = today.startOfDay().toSecsSinceEpoch();
    int weekYear = 0;
    const int week = today.weekNumber(&weekYear);
    const std::string weekPeriod = std::to_string(weekYear) + (week < 10 ? "0" : "") + std::to_string(week);
    // Today's total from before midnight is yesterday's spend.
    const auto refreshed = model_.lastRefresh();
    const bool todayKnown =
        refreshed && duration_cast<seconds>(refreshed->time_since_epoch()).count() >= dayStart;

    struct Budget {
        const char* label;
        double budget;
        double spent;
        const char* unit;
        std::string period;
        bool known;
    };
    const Budget budgets[] = {
        {"today's", model_.dailyBudget(), model_.todayTotal(), "day", std::to_string(dayStart), todayKnown},
        {"this week's", model_.weeklyBudget(), model_.weekTotal(), "week", weekPeriod, true},
    };
    for (const Budget& b : budgets) {
        if (!(b.budget > 0) || !b.known) continue;
        const char* threshold = nullptr;
        if (b.spent >= b.budget * 1.0) threshold = "1.0";
        else if (b.spent >= b.budget * 0.8) threshold = "0.8";
        else continue;
        const std::string key = std::string("budget.") + b.unit + "." + threshold + "." + b.period;
        if (defaults.boolean(key).value_or(false)) continue;
        // Raised already and waiting to be seen.
        if (std::any_of(localNotices_.begin(), localNotices_.end(),
                        [&](const Request& r) { return r.id == "local." + key; }))
            continue;
        const bool over = std::string(threshold) == "1.0";
        const std::string amount = RozuVadi::Format::usd(b.budget);
        const std::string title = over ? "Over " + std::string(b.label) + " " + amount + " budget"
                                       : "80% of " + std::string(b.label) + " " + amount;
        localNotices_.push_back(localRequest("local." + key, "Tollbeam", Kind::budget, std::nullopt, std::nullopt, title,
                                             over ? "over" : "near", now));
    }
}

// ---- Hooks -----------------------------------------------------------------------

void NotchController::setUpHooksOffer() {
    const fs::path& helper = options_.requests.helper;
    if (!AgentCLI::isExecutableFile(helper)) {  // hooks name it by path
        options_.requests.hooks->refresh(helper);
        return;
    }
    // The settings file is read off the main thread; the offer waits for it.
    QPointer<NotchController> self(this);
    HooksStatus* hooks = options_.requests.hooks;
    hooks->refresh(helper, [self, hooks, helper](const HooksStatus::State& state) {
        if (!self) return;
        if (state.installed()) {
            // Hooks installed by an earlier version follow this one without asking.
            if (state.needsUpdate) hooks->bringUpToDate(helper);
            return;
        }
        auto& s = self->options_.requests;
        if (s.claudePresent() && !s.defaults->boolean(kOfferDismissedKey).value_or(false) && self->localCards.empty())
            self->localCards = {localRequest(Cards::connectId, "Tollbeam", Kind::notice, std::nullopt, std::nullopt,
                                             "Reply to Claude here?", std::nullopt, self->options_.now())};
    });
}

bool NotchController::turnOnHooks() {
    const fs::path& helper = options_.requests.helper;
    bool ok = false;
    if (!AgentCLI::isExecutableFile(helper)) {  // hooks name it by path
        options_.requests.alert(helperMissingText());
    } else {
        const auto result = Installer::install(helper);
        options_.requests.hooks->refresh(helper);
        if (result.ok()) {
            ok = true;
            localCards = {localRequest(Cards::connectedId, "Tollbeam", Kind::notice, std::nullopt, std::nullopt,
                                        "Replies are on", std::nullopt, options_.now())};
        } else {
            options_.requests.alert(QString::fromStdString(*result.error));
        }
    }
    // The next poll publishes the list anew and treats the confirmation as new.
    seenRequestIds_.erase(Cards::connectedId);
    setRequests({});
    return ok;
}

// ---- Card actions ------------------------------------------------------------------

void NotchController::answer(const Response& given) {
    const Response response = RequestShape::sendable(given);
    if (response.id == Cards::connectId) {
        turnOnHooks();
        return;
    }
    if (response.id == Cards::connectedId) {
        localCards.clear();
        drop(response.id);
        return;
    }
    const RozuVadi::Bridge::Delivery sent = options_.requests.respond(response);
    if (!sent) {
        // The hook is still waiting: keep the card so the user can try again,
        // and say on it why this answer did not go.
        AnswerErrors::shared().report(response.id, sent.why);
        emit answerFailed(QString::fromStdString(response.id));
        return;
    }
    AnswerErrors::shared().clear(response.id);
    answeredIds_.insert(response.id);
    drop(response.id);
}

void NotchController::dismiss(const Request& given) {
    // The request may live in a list this changes.
    const Request request = given;
    if (request.id == Cards::connectId) {
        options_.requests.defaults->set(kOfferDismissedKey, true);
        localCards.clear();
        drop(request.id);
        return;
    }
    if (request.id == Cards::connectedId) {
        localCards.clear();
        drop(request.id);
        return;
    }
    if (request.isBlocking()) {
        answer(Response(request.id, Response::Decision::dismiss, std::nullopt, std::nullopt, std::nullopt));
        return;
    }
    const auto local = std::find_if(localNotices_.begin(), localNotices_.end(),
                                    [&](const Request& r) { return r.id == request.id; });
    if (local != localNotices_.end()) {
        // Dismissed, it was seen: it stays away.
        if (const auto key = budgetKey(*local)) options_.requests.defaults->set(*key, true);
        noticeShownAt_.erase(local->id);
        localNotices_.erase(local);
    } else {
        options_.requests.remove(request.id);
    }
    drop(request.id);
}

void NotchController::drop(const std::string& given) {
    const std::string id = given;
    std::vector<Request> left = requests_;
    std::erase_if(left, [&](const Request& r) { return r.id == id; });
    setRequests(std::move(left));
    if (requests_.empty()) {
        setTab(NotchTab::next);
        peekUntil_ = Time{};
    }
}

void NotchController::openHost(const Request& given) {
    const Request request = given;
    if (request.cwd) {
        for (const AgentProcess& p : monitor_->hosted()) {
            if (!samePath(p.cwd, *request.cwd)) continue;
            DesktopApps& desktop = *options_.requests.desktop;
            if (p.hostPid && desktop.regularAppPids().count(pid_t(*p.hostPid))) {
                desktop.activate(pid_t(*p.hostPid));
                if (!request.isBlocking()) dismiss(request);
                return;
            }
            break;
        }
    }
    // No desktop build of Claude runs on this system to bring forward instead.
    if (!request.isBlocking()) dismiss(request);
}

}  // namespace Tollbeam
