/*
 * Keeps the list of requests and the list of sessions awaiting the user, and sends answers back. A
 * refresh takes its requests from the island when there is one, else from the last bridge read
 * with the locally answered ids left out; apply then stores the list, derives the waiting sessions
 * from it and emits signals for what changed. Bridge reads may run on an executor, but their
 * results are handed to the main thread, where all the feed's state is touched. Answers and
 * dismissals go to the island or the bridge and end in another refresh.
 */
#include "Model/ActionsFeed.hpp"

#include <algorithm>

#include <QTimer>

#include "Model/AnswerErrors.hpp"
#include "Model/AppModel.hpp"
#include "Model/RequestShape.hpp"
#include "Platform/SerialExecutor.hpp"

namespace Tollbeam {

using RozuVadi::Bridge::Request;

namespace ActionsRules {

RozuVadi::SessionList yourTurn(const RozuVadi::SessionList& recent, const std::set<std::string>& running,
                               const std::set<std::string>& liveTurns, const std::vector<Request>& source,
                               RozuVadi::Time now) {
    // Only blocking requests that name a session rule it out; a mere notice about a session leaves
    // it in the list.
    std::set<std::string> blocked;
    for (const auto& r : source)
        if (r.isBlocking() && r.sessionId) blocked.insert(*r.sessionId);
    RozuVadi::SessionList out;
    for (const auto& s : recent) {
        // Counts accepted sessions, not visited ones: if the first 5 of `recent` are in the middle
        // of a turn, the search goes on past them and can still fill all 12 places.
        if (out.size() >= yourTurnLimit) break;
        if (!s || !running.count(s->id) || liveTurns.count(s->id) || blocked.count(s->id)) continue;
        const auto last = s->lastActivity();
        if (!last) continue;
        const double age = std::chrono::duration<double>(now - *last).count();
        // The bound is exclusive: an age of 21599 s is kept and 21600 s is not. A last activity
        // slightly ahead of `now` gives a negative age and is kept.
        if (age < yourTurnWindow) out.push_back(s);
    }
    return out;
}

// Compares position by position, so a reordered list counts as changed, while different content
// under the same ids does not.
bool sameIds(const std::vector<Request>& a, const std::vector<Request>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Request& x, const Request& y) { return x.id == y.id; });
}

bool sameIds(const RozuVadi::SessionList& a, const RozuVadi::SessionList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        // A null entry is compared as if its id were empty, so null pointers in the list are never
        // dereferenced.
        return (x ? x->id : std::string()) == (y ? y->id : std::string());
    });
}

Request openRequest(const RozuVadi::SessionData& session) {
    // For a session with id "s1" the request id is "local.open.s1".
    return Request("local.open." + session.id, std::string(RozuVadi::toString(session.agent)),
                   RozuVadi::Bridge::Kind::finished, session.id, session.project, "", std::nullopt, {}, std::nullopt);
}

}  // namespace ActionsRules


namespace {
// Lives for the whole process, like the model it reads.
ActionsFeed* sharedFeed = nullptr;
}  // namespace

void ActionsFeed::configureShared(Options options) {
    // The first caller's options win, so this has to run before anything calls shared(), which
    // would otherwise create the feed with the defaults.
    if (!sharedFeed) sharedFeed = new ActionsFeed(std::move(options));
}

ActionsFeed& ActionsFeed::shared() {
    configureShared(Options{});
    return *sharedFeed;
}

ActionsFeed::ActionsFeed(Options options) : options_(std::move(options)) {
    if (!options_.model) options_.model = &AppModel::shared();
    if (!options_.island) options_.island = [] { return static_cast<Island*>(nullptr); };
    if (!options_.pending)
        options_.pending = [](Time now) { return RozuVadi::Bridge::pending(now); };
    if (!options_.hookEventSeen) options_.hookEventSeen = [] { return RozuVadi::Bridge::lastHookEvent().has_value(); };
    // Without a timer and without an executor `reads` stays null, and readBridge then works
    // inline: the constructor returns with the lists already filled.
    if (!options_.reads && options_.startTimer) options_.reads = std::make_shared<ThreadExecutor>("tollbeam.actions");
    if (!options_.respond) options_.respond = [](const Response& r) { return RozuVadi::Bridge::respond(r); };
    if (!options_.dismiss) options_.dismiss = [](const std::string& id) { RozuVadi::Bridge::dismiss(id); };
    if (!options_.now) options_.now = [] { return RozuVadi::Bridge::currentTime(); };

    // Nobody can be connected yet, so signals emitted inline here reach no one; a new owner has to
    // read the getters once after construction.
    refresh();
    if (options_.startTimer) {
        timer_ = new QTimer(this);
        timer_->setInterval(1000);
        connect(timer_, &QTimer::timeout, this, [this] { refresh(); });
        timer_->start();
    }
}

ActionsFeed::~ActionsFeed() = default;

ActionsFeed::Island* ActionsFeed::island() const { return options_.island ? options_.island() : nullptr; }

RozuVadi::Time ActionsFeed::now() const { return options_.now(); }

std::vector<Request> ActionsFeed::blocking() const {
    std::vector<Request> out;
    for (const auto& r : requests_)
        if (r.isBlocking()) out.push_back(r);
    return out;
}

std::vector<Request> ActionsFeed::notices() const {
    std::vector<Request> out;
    for (const auto& r : requests_)
        if (!r.isBlocking()) out.push_back(r);
    return out;
}

long long ActionsFeed::blockingCount() const {
    return std::count_if(requests_.begin(), requests_.end(), [](const Request& r) { return r.isBlocking(); });
}

bool ActionsFeed::timerRunning() const { return timer_ && timer_->isActive(); }

void ActionsFeed::refresh() {
    if (Island* n = island()) {
        // Called for the hook record only. The requests come from the island, so pending_ and
        // answered_ stay untouched on this path.
        readBridge(false);
        apply(n->requests());
        return;
    }
    // Without an island the bridge folder is the source. It is read on a worker
    // so a slow or cluttered folder never holds up the window; the list read
    // last is what this tick shows.
    readBridge(true);
    // With an executor this is still the result of an earlier read, as the one just posted reports
    // later; inline it is already the new list.
    std::vector<Request> source = pending_;
    std::erase_if(source, [this](const Request& r) { return answered_.count(r.id) > 0; });
    apply(source);
}

void ActionsFeed::readBridge(bool withPending) {
    // At one tick a second, a read that takes 3 s makes the ticks in between skip theirs instead
    // of queuing up more work behind it.
    if (reading_) return;  // the previous read is still running
    reading_ = true;
    const Time at = now();
    // The island reads the inbox itself; then only the hook record is looked at.
    auto pending = withPending ? options_.pending : [](Time) { return std::vector<Request>{}; };
    // Copied out of options_ so that the worker calls its own copies and never reaches into the
    // feed, which may be destroyed meanwhile.
    auto seen = options_.hookEventSeen;
    auto finish = [this, withPending](std::vector<Request> list, bool hook) {
        reading_ = false;
        // A value pinned by setPreview wins over what a read finds, including a read that was
        // already under way when it was pinned.
        if (!hookEventPinned_ && hookEventSeen_ != hook) {
            hookEventSeen_ = hook;
            Q_EMIT hookEventSeenChanged();
        }
        // The list is an empty placeholder in this case; storing it would wipe pending_ and forget
        // each answered id.
        if (!withPending) return;
        std::set<std::string> ids;
        for (const auto& r : list) ids.insert(r.id);
        // An answered id is remembered for as long as the bridge still lists it. If "a" was
        // answered while a read was running, that read may still contain "a", which stays hidden;
        // once a read comes back without it, the id is dropped and the set cannot grow without
        // end.
        std::erase_if(answered_, [&](const std::string& id) { return !ids.count(id); });
        pending_ = std::move(list);
    };
    if (!options_.reads) {
        finish(pending(at), seen());
        return;
    }
    QPointer<ActionsFeed> self(this);
    options_.reads->post([self, pending, seen, at, finish, withPending] {
        auto list = pending(at);
        const bool hook = seen();
        onMain(self.data(), [self, finish, withPending, list = std::move(list), hook]() mutable {
            // `finish` holds a plain `this`, so it may only run after this check, on the main
            // thread.
            if (!self) return;
            finish(std::move(list), hook);
            // refresh() has already shown the older list, so the new one is applied here rather
            // than a tick later. Preview lists must not be overwritten by a late read, and an
            // island that appeared meanwhile is now the source.
            if (withPending && !self->preview_ && !self->island()) {
                std::vector<Request> source = self->pending_;
                std::erase_if(source, [&](const Request& r) { return self->answered_.count(r.id) > 0; });
                self->apply(source);
            }
        });
    });
}

void ActionsFeed::apply(const std::vector<Request>& source) {
    if (!ActionsRules::sameIds(source, requests_)) {
        requests_ = source;
        Q_EMIT requestsChanged();
    }
    AppModel& model = *options_.model;
    std::set<std::string> live;
    for (const auto& [id, turn] : model.liveTurns()) live.insert(id);
    // Worked out on each call, even when the requests are the same, because sessions also leave
    // the list merely by growing older or by starting a turn.
    auto turn = ActionsRules::yourTurn(model.recentSessions(), model.runningSessionIds(), live, source, now());
    if (!ActionsRules::sameIds(turn, yourTurn_)) {
        yourTurn_ = std::move(turn);
        Q_EMIT yourTurnChanged();
    }
}

void ActionsFeed::setPreview(std::vector<Request> requests, RozuVadi::SessionList yourTurn,
                             std::optional<bool> hookEventSeen) {
    preview_ = true;
    // Deleting the timer also ends its connection to refresh(); the pointer must be cleared as
    // well because timerRunning() tests it.
    delete timer_;
    timer_ = nullptr;
    requests_ = std::move(requests);
    yourTurn_ = std::move(yourTurn);
    Q_EMIT requestsChanged();
    Q_EMIT yourTurnChanged();
    if (hookEventSeen) {
        hookEventPinned_ = true;
        hookEventSeen_ = hookEventSeen;
        Q_EMIT hookEventSeenChanged();
    }
}

RequestActions ActionsFeed::cardActions() {
    // The callbacks may outlive the feed, for instance in a card still on screen; they then do
    // nothing.
    QPointer<ActionsFeed> self(this);
    RequestActions actions;
    actions.respond = [self](const Response& r) {
        if (self) self->respond(r);
    };
    actions.dismiss = [self](const Request& r) {
        if (self) self->dismiss(r);
    };
    actions.openHost = [self](const Request& r) {
        if (self) self->openHostFor(r);
    };
    return actions;
}

void ActionsFeed::respond(const Response& response) {
    if (Island* n = island()) {
        // These two ids belong to the island's own cards, so they are handled there and are not
        // passed to answer().
        if (response.id == "tollbeam.connect") {
            n->turnOnHooks();
        } else if (response.id == "tollbeam.connected") {
            n->clearLocalCards();
            n->drop(response.id);
        } else {
            // Written to the bridge and dropped from the island at once; a write
            // that failed keeps the card, so the user can try again.
            n->answer(response);
        }
    } else if (const auto sent = options_.respond(RequestShape::sendable(response))) {
        AnswerErrors::shared().clear(response.id);
        // Must come before the refresh below: pending_ can still hold the request, and only this
        // entry makes its card vanish at once.
        answered_.insert(response.id);
    } else {
        // The card stays, answerable, and says why this answer did not go.
        AnswerErrors::shared().report(response.id, sent.why);
    }
    refresh();
}

void ActionsFeed::dismiss(const Request& request) {
    if (Island* n = island()) {
        n->dismiss(request);
    } else {
        options_.dismiss(request.id);
        // Hides the card right away, by the same rule as an answered request.
        answered_.insert(request.id);
    }
    refresh();
}

void ActionsFeed::openHostFor(const Request& request) {
    // Without an island there is nothing to bring the host forward, and the call has no effect.
    if (Island* n = island()) n->openHost(request);
}

void ActionsFeed::openHost(const RozuVadi::SessionData& session) {
    if (Island* n = island()) n->openHost(ActionsRules::openRequest(session));
}

}  // namespace Tollbeam
