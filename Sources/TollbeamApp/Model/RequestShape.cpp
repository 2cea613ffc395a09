#include "Model/RequestShape.hpp"

#include <map>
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

namespace {
std::mutex wholeLock;
std::map<std::string, std::weak_ptr<const WholeDetail>>& wholes() {
    static std::map<std::string, std::weak_ptr<const WholeDetail>> map;
    return map;
}
}  // namespace

void noteWholeDetail(const std::string& id, const std::shared_ptr<const WholeDetail>& whole) {
    std::lock_guard lock(wholeLock);
    auto& map = wholes();
    // Entries whose holders let go are dropped as new ones come.
    for (auto it = map.begin(); it != map.end();) it = it->second.expired() ? map.erase(it) : std::next(it);
    if (whole) map[id] = whole;
    else map.erase(id);
}

std::shared_ptr<const WholeDetail> wholeDetail(const std::string& id) {
    std::lock_guard lock(wholeLock);
    const auto it = wholes().find(id);
    return it == wholes().end() ? nullptr : it->second.lock();
}

}  // namespace Tollbeam::RequestShape
