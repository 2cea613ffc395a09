// The agents' streamed JSON, one record per line, turned into a chat's messages,
// session id and cost. Records and keys not read here are ignored; a key of the
// wrong type counts as missing.
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Model/ChatModel.hpp"

namespace Tollbeam {

using json = nlohmann::json;

namespace {

const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> stringAt(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<double> numberAt(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v || !v->is_number()) return std::nullopt;
    double d = v->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<std::int64_t> integerAt(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

// An object, else an empty object.
const json& objectAt(const json& object, const char* key) {
    static const json empty = json::object();
    const json* v = member(object, key);
    return v && v->is_object() ? *v : empty;
}

// An array whose every element is an object, else an empty list.
const json& objectsAt(const json& object, const char* key) {
    static const json empty = json::array();
    const json* v = member(object, key);
    if (!v || !v->is_array()) return empty;
    for (const auto& e : *v)
        if (!e.is_object()) return empty;
    return *v;
}

// The last component of a path: trailing slashes ignored, "/" stays "/".
std::string lastPathComponent(std::string_view p) {
    if (p.empty()) return "";
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == "/") return "/";
    auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// True when arrays and objects nest deeper than `limit` somewhere in the line
// (brackets inside strings don't count). One pass, no allocation.
bool nestedDeeperThan(std::string_view line, int limit) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

std::string blockedNotice(std::size_t n) {
    return std::to_string(n) + " action" + (n == 1 ? " was" : "s were") +
           " blocked because they needed approval. Switch to “Accept edits”, or turn on “Answer Claude from the "
           "notch” to approve them as they come.";
}

}  // namespace

ChatThread::ParsedLine ChatThread::parseLine(std::string_view line) {
    ParsedLine parsed;
    if (nestedDeeperThan(line, maxLineNesting)) {
        parsed.tooDeep = true;
        return parsed;
    }
    json record = json::parse(line.begin(), line.end(), nullptr, false);
    if (!record.is_discarded() && record.is_object()) parsed.record = std::make_shared<json>(std::move(record));
    return parsed;
}

void ChatThread::handle(std::string_view line) { handleParsed(parseLine(line)); }

void ChatThread::handleParsed(const ParsedLine& parsed) {
    if (parsed.tooDeep) {
        if (!reportedDeepLine_) {
            reportedDeepLine_ = true;
            append(ChatMessage::Error{"Skipped a line of " + std::string(RozuVadi::toString(agent_)) +
                                      "’s output that was nested deeper than " + std::to_string(maxLineNesting) +
                                      " levels."});
        }
        return;
    }
    if (!parsed.record) return;
    const json& record = *parsed.record;
    auto type = stringAt(record, "type");
    if (!type) return;
    if (agent_ == Agent::codex) handleCodex(*type, record);
    else handleClaude(*type, record);
}

void ChatThread::handleClaude(const std::string& type, const json& record) {
    if (type == "system") {
        if (stringAt(record, "subtype") == "init")
            if (auto id = stringAt(record, "session_id")) setSessionId(*id);
        return;
    }
    if (type == "assistant") {
        for (const auto& block : objectsAt(objectAt(record, "message"), "content")) {
            auto blockType = stringAt(block, "type");
            if (blockType == "text") {
                if (auto text = stringAt(block, "text"); text && !text->empty()) appendAssistant(*text);
            } else if (blockType == "tool_use") {
                append(ChatMessage::Tool{stringAt(block, "name").value_or("Tool"), toolSummary(objectAt(block, "input"))});
            }
        }
        return;
    }
    if (type == "result") {
        sawResult_ = true;
        if (auto id = stringAt(record, "session_id")) setSessionId(*id);
        auto runCost = numberAt(record, "total_cost_usd");
        if (runCost) setCost(cost_ + *runCost);
        if (const json* e = member(record, "is_error"); e && e->is_boolean() && e->get<bool>())
            append(ChatMessage::Error{stringAt(record, "result").value_or("The agent reported an error.")});
        if (const json* d = member(record, "permission_denials"); d && d->is_array() && !d->empty())
            append(ChatMessage::Notice{blockedNotice(d->size())});
        auto turns = integerAt(record, "num_turns");
        std::optional<double> seconds;
        if (auto ms = numberAt(record, "duration_ms")) seconds = *ms / 1000;
        append(ChatMessage::Result{runCost, turns, seconds});
    }
}

void ChatThread::handleCodex(const std::string& type, const json& record) {
    if (type == "thread.started") {
        if (auto id = stringAt(record, "thread_id")) setSessionId(*id);
        return;
    }
    if (type == "item.completed") {
        const json* item = member(record, "item");
        if (!item || !item->is_object() || item->empty()) return;
        auto itemType = stringAt(*item, "type");
        if (!itemType) return;
        if (*itemType == "agent_message") {
            if (auto text = stringAt(*item, "text"); text && !text->empty()) appendAssistant(*text);
        } else if (*itemType == "command_execution") {
            append(ChatMessage::Tool{"Shell", stringAt(*item, "command").value_or("")});
        } else if (*itemType == "file_change") {
            std::string detail;
            for (const auto& change : objectsAt(*item, "changes")) {
                auto p = stringAt(change, "path");
                if (!p) continue;
                if (!detail.empty()) detail += ", ";
                detail += lastPathComponent(*p);
            }
            append(ChatMessage::Tool{"Edit", detail});
        } else if (*itemType == "error") {
            append(ChatMessage::Error{stringAt(*item, "message").value_or("Error")});
        }
        return;
    }
    if (type == "turn.completed") {
        sawResult_ = true;
        append(ChatMessage::Result{});
        return;
    }
    if (type == "turn.failed" || type == "error") {
        sawResult_ = true;
        auto text = stringAt(objectAt(record, "error"), "message");
        if (!text) text = stringAt(record, "message");
        append(ChatMessage::Error{text.value_or("The agent reported an error.")});
    }
}

void ChatThread::appendAssistant(const std::string& text) {
    if (!messages_.empty())
        if (auto* last = std::get_if<ChatMessage::Assistant>(&messages_.back().kind)) {
            last->text += "\n\n" + text;
            Q_EMIT messageChanged(static_cast<int>(messages_.size()) - 1);
            Q_EMIT messagesChanged();
            Q_EMIT changed();
            return;
        }
    append(ChatMessage::Assistant{text});
}

std::string ChatThread::toolSummary(const json& input) {
    for (const char* key : {"command", "file_path", "path", "pattern", "url", "query", "description", "prompt"}) {
        auto value = stringAt(input, key);
        if (!value || value->empty()) continue;
        std::string s = std::string_view(key) == "file_path" || std::string_view(key) == "path"
                            ? lastPathComponent(*value)
                            : *value;
        for (char& c : s)
            if (c == '\n') c = ' ';
        return RozuVadi::Text::prefix(s, 140);
    }
    return "";
}

}  // namespace Tollbeam
