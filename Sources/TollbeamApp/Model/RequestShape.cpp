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

bool cut(std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) return false;
    std::size_t end = bytes;
    // Back off continuation bytes so the cut falls before a character's first byte.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    std::string kept;
    kept.reserve(end + 3);
    kept.append(text, 0, end);
    kept += mark;
    text = std::move(kept);
    return true;
}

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
