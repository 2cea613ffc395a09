#include "Model/RequestShape.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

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

namespace {

struct Composer {
    DetailText out;

    void line(std::string_view label, std::string_view value, bool hasValue) {
        if (!out.text.empty()) out.text += '\n';
        const std::size_t start = out.text.size();
        out.text += label;
        if (!hasValue) {
            out.labels.emplace_back(start, out.text.size() - start);
            return;
        }
        out.text += ':';
        // A value on one line follows its name; a longer one starts below it.
        const bool below = value.find('\n') != std::string_view::npos;
        if (!below && !value.empty()) out.text += ' ';
        out.labels.emplace_back(start, out.text.size() - start);
        if (below) out.text += '\n';
        out.text += value;
    }

    void field(std::string_view key, const nlohmann::json& value) {
        if (value.is_string()) line(key, value.get_ref<const std::string&>(), true);
        else line(key, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), true);
    }

    // Each edit of a multiple edit with its texts as they are: the old text,
    // the new one and whether every match goes, then anything else by name.
    // A real number (or a whole one beyond 64 bits, which reads as one) would
    // be written back otherwise than the agent wrote it: such a list shows as
    // its text.
    static bool holdsReal(const nlohmann::json& j) {
        if (j.is_number_float()) return true;
        if (j.is_structured())
            return std::any_of(j.begin(), j.end(), [](const nlohmann::json& e) { return holdsReal(e); });
        return false;
    }

    bool edits(std::string_view json) {
        const nlohmann::json list = nlohmann::json::parse(json, nullptr, false);
        if (list.is_discarded() || !list.is_array() || list.empty() ||
            !std::all_of(list.begin(), list.end(), [](const auto& e) { return e.is_object(); }) || holdsReal(list))
            return false;
        const std::size_t count = list.size();
        for (std::size_t i = 0; i < count; ++i) {
            line("edit " + std::to_string(i + 1) + " of " + std::to_string(count), {}, false);
            const nlohmann::json& edit = list[i];
            for (const char* key : {"old_string", "new_string", "replace_all"})
                if (const auto it = edit.find(key); it != edit.end()) field(key, *it);
            for (const auto& [key, value] : edit.items())
                if (key != "old_string" && key != "new_string" && key != "replace_all") field(key, value);
        }
        return true;
    }
};

}  // namespace

DetailText composeDetail(const RozuVadi::Bridge::Request& r) {
    Composer c;
    if (r.detail) c.out.text = *r.detail;
    for (const auto& f : r.inputFields) {
        // Read back from its JSON, so a cut list shows as the text it is.
        if (f.json && f.key == "edits" && r.toolName == "MultiEdit" && c.edits(f.text)) continue;
        c.line(f.key, f.text, true);
    }
    return c.out;
}

}  // namespace Tollbeam::RequestShape
