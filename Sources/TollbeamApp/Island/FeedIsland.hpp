#pragma once
// The island controller seen through the Actions feed's island interface.
#include <functional>
#include <memory>

#include "Island/NotchController.hpp"
#include "Model/ActionsFeed.hpp"

namespace Tollbeam {

// The live island controller seen through the feed's Island interface. When the
// controller answers its own cards, answers go through it, so it also keeps an
// answered card hidden until the hook has taken its file; without that (a build
// whose island shows no requests) answers go to the bridge and its list is trimmed.
template <class N>
class ControllerIsland final : public ActionsFeed::Island {
public:
    using Request = RozuVadi::Bridge::Request;
    using Response = RozuVadi::Bridge::Response;
    explicit ControllerIsland(N& n) : n_(n) {}
    std::vector<Request> requests() const override { return n_.requests(); }
    void turnOnHooks() override {
        if constexpr (requires(N& n) { n.turnOnHooks(); }) n_.turnOnHooks();
    }
    void clearLocalCards() override {
        // The controller's own answer to its confirmation card clears its local cards.
        if constexpr (requires(N& n, const Response& r) { n.answer(r); })
            n_.answer(Response("tollbeam.connected", Response::Decision::allow, std::nullopt, std::nullopt, std::nullopt));
    }
    void drop(const std::string& id) override {
        if constexpr (requires(N& n) { n.drop(id); }) {
            n_.drop(id);
        } else {
            auto list = n_.requests();
            std::erase_if(list, [&](const Request& r) { return r.id == id; });
            n_.setRequests(std::move(list));
        }
    }
    void answer(const Response& response) override {
        if constexpr (requires(N& n) { n.answer(response); }) {
            n_.answer(response);
        } else if (RozuVadi::Bridge::respond(response)) {
            drop(response.id);
        }
    }
    void dismiss(const Request& request) override {
        if constexpr (requires(N& n) { n.dismiss(request); }) {
            n_.dismiss(request);
        } else {
            if (request.isBlocking())
                RozuVadi::Bridge::respond(Response(request.id, Response::Decision::dismiss, std::nullopt, std::nullopt,
                                                   std::nullopt));
            else
                RozuVadi::Bridge::dismiss(request.id);
            drop(request.id);
        }
    }
    void openHost(const Request& request) override {
        if constexpr (requires(N& n) { n.openHost(request); }) n_.openHost(request);
    }

private:
    N& n_;
};


// The feed's island: an adapter over the live controller, made again when the
// controller changes; none while there is no island.
inline std::function<ActionsFeed::Island*()> liveIslandForFeed() {
    return []() -> ActionsFeed::Island* {
        static std::unique_ptr<ActionsFeed::Island> adapter;
        static NotchController* adapted = nullptr;
        NotchController* n = NotchController::current();
        if (!n) return nullptr;
        if (n != adapted) {
            adapter = std::make_unique<ControllerIsland<NotchController>>(*n);
            adapted = n;
        }
        return adapter.get();
    };
}

}  // namespace Tollbeam
