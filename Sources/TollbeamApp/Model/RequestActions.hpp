#pragma once
// The answer channel every request card is handed: cards never write to the
// bridge themselves, so the island and the Actions screen can route answers
// (local cards never reach the bridge).
#include <functional>

#include "RozuVadi/Bridge.hpp"

namespace Tollbeam {

struct RequestActions {
    std::function<void(const RozuVadi::Bridge::Response&)> respond = [](const RozuVadi::Bridge::Response&) {};
    std::function<void(const RozuVadi::Bridge::Request&)> dismiss = [](const RozuVadi::Bridge::Request&) {};
    std::function<void(const RozuVadi::Bridge::Request&)> openHost = [](const RozuVadi::Bridge::Request&) {};
};

}  // namespace Tollbeam
