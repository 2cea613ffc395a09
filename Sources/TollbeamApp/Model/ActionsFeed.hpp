#pragma once
// What waits on the user, for the Actions section and the sidebar's badge: the
// pending requests and notices (the island's list, or the bridge's when there
// is no island), and the sessions whose turn it is. Refreshed once a second on
// the main thread; the bridge folder itself is read on a worker.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>

#include "Model/RequestActions.hpp"
#include "RozuVadi/Bridge.hpp"
#include "RozuVadi/Estimator.hpp"

class QTimer;

namespace Tollbeam {

class AppModel;
class SerialExecutor;

namespace ActionsRules {
using RozuVadi::Bridge::Request;

inline constexpr std::size_t yourTurnLimit = 12;
inline constexpr double yourTurnWindow = 21600;  // six hours

// The sessions waiting for the user's next message: an agent process runs for
// them, no turn is in progress, no permission or question of theirs is
// pending, and they were active less than six hours ago; the first 12 of
// `recent` (most recent first).
RozuVadi::SessionList yourTurn(const RozuVadi::SessionList& recent, const std::set<std::string>& running,
                               const std::set<std::string>& liveTurns, const std::vector<Request>& source,
                               RozuVadi::Time now);

bool sameIds(const std::vector<Request>& a, const std::vector<Request>& b);
bool sameIds(const RozuVadi::SessionList& a, const RozuVadi::SessionList& b);

// The stand-in request that only carries a session, for bringing its host forward.
Request openRequest(const RozuVadi::SessionData& session);
}  // namespace ActionsRules

class ActionsFeed final : public QObject {
    Q_OBJECT
public:
    using Request = RozuVadi::Bridge::Request;
    using Response = RozuVadi::Bridge::Response;
    using Time = RozuVadi::Time;

    // The island's side: its request list and the operations that answer through it.
    class Island {
    public:
        virtual ~Island() = default;
        virtual std::vector<Request> requests() const = 0;
        virtual void turnOnHooks() = 0;
        virtual void clearLocalCards() = 0;
        virtual void drop(const std::string& id) = 0;
        // Writes an answer through the island, which forgets its card once it is
        // written and keeps it when it is not.
        virtual void answer(const Response& response) = 0;
        virtual void dismiss(const Request& request) = 0;
        virtual void openHost(const Request& request) = 0;
    };

    struct Options {
        AppModel* model = nullptr;                   // default: AppModel::shared()
        std::function<Island*()> island;             // default: none (the bridge is read directly)
        // Reads the bridge's pending list and whether a hook event was ever
        // recorded; run on `reads` (inline when null: tests).
        std::function<std::vector<Request>(Time)> pending;   // default: Bridge::pending
        std::function<bool()> hookEventSeen;                 // default: Bridge::lastHookEvent exists
        std::shared_ptr<SerialExecutor> reads;               // default: a worker thread
        std::function<RozuVadi::Bridge::Delivery(const Response&)> respond;  // default: Bridge::respond (no island)
        std::function<void(const std::string&)> dismiss;     // default: Bridge::dismiss
        std::function<Time()> now;                           // default: the system clock
        bool startTimer = true;
    };

    // The app's feed; the delegate makes it first with the island's adapter in
    // its options. Made with the defaults when nobody did (render modes).
    static ActionsFeed& shared();
    // Makes the shared feed with these options; does nothing once it exists.
    static void configureShared(Options options);
    explicit ActionsFeed(Options options);
    ~ActionsFeed() override;

    const std::vector<Request>& requests() const { return requests_; }
    const RozuVadi::SessionList& yourTurn() const { return yourTurn_; }
    std::vector<Request> blocking() const;
    std::vector<Request> notices() const;
    long long blockingCount() const;
    // Whether Claude Code's hooks ever reported to us; unknown until first read.
    std::optional<bool> hookEventSeen() const { return hookEventSeen_; }

    // Re-reads the sources and publishes what changed.
    void refresh();
    // Pins the lists (demo renders): the timer stops for good. With
    // `hookEventSeen`, whether hooks ever reported is pinned too.
    void setPreview(std::vector<Request> requests, RozuVadi::SessionList yourTurn,
                    std::optional<bool> hookEventSeen = std::nullopt);
    bool timerRunning() const;

    // The answer channel of the Actions screen's cards.
    RequestActions cardActions();
    // Brings forward the application that hosts the session's agent.
    void openHost(const RozuVadi::SessionData& session);

Q_SIGNALS:
    void requestsChanged();
    void yourTurnChanged();
    void hookEventSeenChanged();

private:
    void readBridge(bool withPending);
    void apply(const std::vector<Request>& source);
    void respond(const Response& response);
    void dismiss(const Request& request);
    void openHostFor(const Request& request);
    Island* island() const;
    Time now() const;

    Options options_;
    std::vector<Request> requests_;
    RozuVadi::SessionList yourTurn_;
    std::optional<bool> hookEventSeen_;
    // The bridge's list as last read, and the ids answered or dismissed here
    // since, which are left out until a read no longer holds them.
    std::vector<Request> pending_;
    std::set<std::string> answered_;
    bool reading_ = false;
    bool preview_ = false;
    bool hookEventPinned_ = false;
    QTimer* timer_ = nullptr;
};

}  // namespace Tollbeam
