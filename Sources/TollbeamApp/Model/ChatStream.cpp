// The agents' streamed JSON, one record per line, turned into a chat's messages,
// session id and cost. Records and keys not read here are ignored; a key of the
// wrong type counts as missing.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "Model/ChatModel.hpp"

namespace Tollbeam {

using json = nlohmann::json;

namespace {

// J is json, or const json where nothing is taken out.
template <class J>
J* member(J& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> stringAt(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// The string, moved out of the record: a reply can be megabytes, and the record
// is dropped once read.
std::optional<std::string> takeStringAt(json& object, const char* key) {
    json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::move(v->get_ref<std::string&>());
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

// An object, else an empty object (one that has nothing to take from).
template <class J>
J& objectAt(J& object, const char* key) {
    static std::remove_const_t<J> empty = json::object();
    J* v = member(object, key);
    return v && v->is_object() ? *v : empty;
}

// An array whose every element is an object, else an empty list.
template <class J>
J& objectsAt(J& object, const char* key) {
    static std::remove_const_t<J> empty = json::array();
    J* v = member(object, key);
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

// The parsed document as the handlers read it, typed as nlohmann's own reader
// types it: an integer that is not negative is unsigned.
json toJson(simdjson::dom::element e) {
    using simdjson::dom::element_type;
    switch (e.type()) {
    case element_type::OBJECT: {
        json o = json::object();
        for (auto field : simdjson::dom::object(e)) o[std::string(field.key)] = toJson(field.value);
        return o;
    }
    case element_type::ARRAY: {
        json a = json::array();
        for (auto v : simdjson::dom::array(e)) a.push_back(toJson(v));
        return a;
    }
    case element_type::STRING: return std::string(std::string_view(e));
    case element_type::INT64: {
        const std::int64_t n = std::int64_t(e);
        return n >= 0 ? json(std::uint64_t(n)) : json(n);
    }
    case element_type::UINT64: return std::uint64_t(e);
    case element_type::DOUBLE: return double(e);
    case element_type::BOOL: return bool(e);
    case element_type::NULL_VALUE: return nullptr;
    }
    return nullptr;
}

}  // namespace

ChatThread::ParsedLine ChatThread::parseLine(std::string line) {
    ParsedLine parsed;
    if (nestedDeeperThan(line, maxLineNesting)) {
        parsed.tooDeep = true;
        return parsed;
    }
    // A long line is parsed where it lies (its spare capacity is the reader's
    // padding) and let go before its tree is built, and the reader with all it
    // grew for the line goes with this call: a megabyte reply is held about twice
    // at most, never kept after.
    if (line.capacity() - line.size() < simdjson::SIMDJSON_PADDING) line.reserve(line.size() + simdjson::SIMDJSON_PADDING);
    simdjson::dom::parser reader;
    simdjson::dom::element root;
    const auto error = reader.parse(line.data(), line.size(), false).get(root);
    if (error == simdjson::NUMBER_ERROR) {
        // A number beyond 64 bits: nlohmann's reader takes it as a double, and the
        // rest of the record still counts.
        json record = json::parse(line, nullptr, false);
        if (!record.is_discarded() && record.is_object()) parsed.record = std::make_shared<json>(std::move(record));
        return parsed;
    }
    std::string().swap(line);
    if (!error && root.is_object()) parsed.record = std::make_shared<json>(toJson(root));
    return parsed;
}

void ChatThread::handle(std::string_view line) { handleParsed(parseLine(std::string(line))); }

void ChatThread::handleParsed(ParsedLine parsed) {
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
    json& record = *parsed.record;
    auto type = stringAt(record, "type");
    if (!type) return;
    if (agent_ == Agent::codex) handleCodex(*type, record);
    else handleClaude(*type, record);
}

void ChatThread::handleClaude(const std::string& type, json& record) {
    if (type == "system") {
        if (stringAt(record, "subtype") == "init")
            if (auto id = stringAt(record, "session_id")) setSessionId(*id);
        return;
    }
    if (type == "assistant") {
        for (auto& block : objectsAt(objectAt(record, "message"), "content")) {
            auto blockType = stringAt(block, "type");
            if (blockType == "text") {
                if (auto text = takeStringAt(block, "text"); text && !text->empty()) appendAssistant(std::move(*text));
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

void ChatThread::handleCodex(const std::string& type, json& record) {
    if (type == "thread.started") {
        if (auto id = stringAt(record, "thread_id")) setSessionId(*id);
        return;
    }
    if (type == "item.completed") {
        json* item = member(record, "item");
        if (!item || !item->is_object() || item->empty()) return;
        auto itemType = stringAt(*item, "type");
        if (!itemType) return;
        if (*itemType == "agent_message") {
            if (auto text = takeStringAt(*item, "text"); text && !text->empty()) appendAssistant(std::move(*text));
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

void ChatThread::appendAssistant(std::string text) {
    if (!messages_.empty())
        if (auto* last = std::get_if<ChatMessage::Assistant>(&messages_.back().kind)) {
            last->text.append("\n\n").append(text);
            Q_EMIT messageChanged(static_cast<int>(messages_.size()) - 1);
            Q_EMIT messagesChanged();
            Q_EMIT changed();
            return;
        }
    append(ChatMessage::Assistant{std::move(text)});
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
