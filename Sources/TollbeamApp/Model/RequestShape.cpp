#include "Model/RequestShape.hpp"

#include <mutex>
#include <set>

namespace Tollbeam::RequestShape {

namespace {
std::mutex cutLock;
// Ids only of records that arrived with absurd question texts; a few at most.
std::set<std::string>& cutIds() {
    static std::set<std::string> ids;
    return ids;
}
}  // namespace

void noteAnswerTexts(const std::string& id, bool cutShort) {
    std::lock_guard lock(cutLock);
    if (cutShort) cutIds().insert(id);
    else cutIds().erase(id);
}

bool answerTextsCut(const std::string& id) {
    std::lock_guard lock(cutLock);
    return cutIds().count(id) > 0;
}

RozuVadi::Bridge::Response sendable(RozuVadi::Bridge::Response response) {
    using Decision = RozuVadi::Bridge::Response::Decision;
    if (response.decision != Decision::answer || !answerTextsCut(response.id)) return response;
    return RozuVadi::Bridge::Response(response.id, Decision::dismiss, std::nullopt, std::nullopt, std::nullopt);
}

}  // namespace Tollbeam::RequestShape
