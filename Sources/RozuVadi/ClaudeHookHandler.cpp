#include "RozuVadi/ClaudeHookHandler.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <simdjson.h>

#include "RozuVadi/JSONL.hpp"
#include "RozuVadi/Models.hpp"

namespace RozuVadi::ClaudeHookHandler {

namespace {

using OJson = nlohmann::ordered_json;

constexpr std::string_view arrow = "\xE2\x86\x92";  // U+2192
constexpr std::int64_t finishedDetailCharacters = 400;

// Numbers that the parse had to clamp (JavaScript writes whole numbers beyond
// 64 bits digit by digit), kept as written, by their place among the input's
// numbers: a card shows, and an answer gives back, what Claude Code sent. Such
// a number travels as a binary value, which no parsed JSON holds, and is
// written out as its own text.
struct WrittenNumbers {
    std::vector<std::pair<std::size_t, std::string>> clamped;  // by place, ascending
    std::size_t next = 0;                                      // place of the next number met
    std::size_t kept = 0;                                      // clamped ones given back so far

    OJson take(OJson parsed) {
        const std::size_t place = next++;
        if (kept < clamped.size() && clamped[kept].first == place) {
            const std::string& text = clamped[kept++].second;
            return OJson::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
        }
        return parsed;
    }
};

OJson toOrdered(simdjson::dom::element e, WrittenNumbers& numbers);

// Hook JSON is foreign: keep its keys in their order so that what goes back to
// Claude Code is what it sent. A repeated key keeps its first place and its
// last value, as a JavaScript reader would see it. Every element is visited in
// the text's order (numbers are matched by place). Recursion is bounded by the
// parser's depth limit.
OJson toOrdered(simdjson::dom::object obj, WrittenNumbers& numbers) {
    OJson j = OJson::object();
    auto& members = j.get_ref<OJson::object_t&>();
    auto& list = static_cast<std::vector<std::pair<const std::string, OJson>>&>(members);
    std::unordered_map<std::string_view, std::size_t> seen;
    for (auto field : obj) {
        auto [it, fresh] = seen.try_emplace(field.key, list.size());
        if (fresh) list.emplace_back(std::string(field.key), toOrdered(field.value, numbers));
        else list[it->second].second = toOrdered(field.value, numbers);
    }
    return j;
}

OJson toOrdered(simdjson::dom::element e, WrittenNumbers& numbers) {
    switch (e.type()) {
        case simdjson::dom::element_type::OBJECT: return toOrdered(e.get_object().value_unsafe(), numbers);
        case simdjson::dom::element_type::ARRAY: {
            OJson j = OJson::array();
            auto& items = j.get_ref<OJson::array_t&>();
            const simdjson::dom::array arr = e.get_array().value_unsafe();
            for (auto item : arr) items.push_back(toOrdered(item, numbers));
            return j;
        }
        case simdjson::dom::element_type::INT64: return numbers.take(e.get_int64().value_unsafe());
        case simdjson::dom::element_type::UINT64: return numbers.take(e.get_uint64().value_unsafe());
        case simdjson::dom::element_type::DOUBLE: return numbers.take(e.get_double().value_unsafe());
        case simdjson::dom::element_type::STRING: return std::string(e.get_string().value_unsafe());
        case simdjson::dom::element_type::BOOL: return e.get_bool().value_unsafe();
        case simdjson::dom::element_type::NULL_VALUE: return nullptr;
    }
    return nullptr;
}

// The same value with every object's keys sorted.
nlohmann::json sorted(const OJson& j) {
    if (j.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [k, v] : j.items()) out[k] = sorted(v);
        return out;
    }
    if (j.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& v : j) out.push_back(sorted(v));
        return out;
    }
    if (j.is_binary()) return nlohmann::json::binary(j.get_binary());
    return nlohmann::json(j);
}

// Compact JSON, as dump() writes it, with a number kept as written (a binary
// value) written out as its text.
template <typename J>
void writeCompact(const J& j, std::string& out) {
    if (j.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, value] : j.items()) {
            if (!first) out += ',';
            first = false;
            out += J(key).dump();
            out += ':';
            writeCompact(value, out);
        }
        out += '}';
    } else if (j.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& value : j) {
            if (!first) out += ',';
            first = false;
            writeCompact(value, out);
        }
        out += ']';
    } else if (j.is_binary()) {
        const auto& text = j.get_binary();
        out.append(text.begin(), text.end());
    } else {
        out += j.dump();
    }
}

template <typename J>
std::optional<std::string> compact(const J& j) {
    try {
        std::string out;
        writeCompact(j, out);
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool isArrayOfObjects(const OJson* j) {
    if (!j || !j->is_array()) return false;
    for (const auto& item : *j)
        if (!item.is_object()) return false;
    return true;
}

const OJson* member(const OJson& obj, std::string_view key) { return jsonMember(obj, key); }

// One Unicode scalar at the front or the back of valid UTF-8, with its length.
std::pair<char32_t, std::size_t> firstScalar(std::string_view s) {
    const auto c = static_cast<unsigned char>(s[0]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    len = std::min(len, s.size());
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return {cp, len};
}

std::pair<char32_t, std::size_t> lastScalar(std::string_view s) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return firstScalar(s.substr(start));
}

bool isWhiteSpaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty()) {
        auto [c, len] = firstScalar(s);
        if (!isWhiteSpaceOrNewline(c)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        auto [c, len] = lastScalar(s);
        if (!isWhiteSpaceOrNewline(c)) break;
        s.remove_suffix(len);
    }
    return s;
}

// "mcp__github__create_issue" -> "mcp · github · create · issue".
std::string toolDisplayName(const std::string& tool) {
    if (tool.rfind("mcp__", 0) != 0) return tool;
    std::string out;
    std::size_t start = 0;
    while (start <= tool.size()) {
        const std::size_t end = std::min(tool.find('_', start), tool.size());
        if (end > start) {
            if (!out.empty()) out += " \xC2\xB7 ";
            out.append(tool, start, end - start);
        }
        start = end + 1;
    }
    return out;
}

std::vector<Bridge::Question> questionsOf(const OJson& input) {
    std::vector<Bridge::Question> out;
    const OJson* list = member(input, "questions");
    if (!isArrayOfObjects(list)) return out;
    for (const auto& q : *list) {
        Bridge::Question question;
        question.question = jsonStr(q, "question").value_or("");
        question.header = jsonStr(q, "header");
        const OJson* options = member(q, "options");
        if (isArrayOfObjects(options)) {
            for (const auto& o : *options)
                if (auto label = jsonStr(o, "label")) question.options.push_back(std::move(*label));
        }
        question.multiSelect = jsonBool(q, "multiSelect");
        out.push_back(std::move(question));
    }
    return out;
}

// Parses hook input as the log readers parse a line; nothing unless it is a
// JSON object. Half of a surrogate pair (Claude Code cuts long texts inside
// emoji) reads as U+FFFD, and a whole number beyond 64 bits (JavaScript writes
// them out digit by digit) as the nearest one 64 bits hold, instead of either
// spoiling the whole event. The object lives until this thread's next parse.
std::optional<simdjson::dom::object> parseInput(std::string_view input) {
    return JSONL::parseObject(JSONL::replaceLoneSurrogates(input));
}

std::int32_t handle(std::string_view input, const Writer& out, const Options& options) {
    const auto now = [&] { return options.clock.now ? options.clock.now() : Bridge::currentTime(); };
    const auto& bridge = options.bridge;

    const auto obj = parseInput(input);
    if (!obj) return 0;

    const std::string event(jsonStr(*obj, "hook_event_name").value_or(""));
    std::optional<std::string> session, cwd, toolName;
    if (auto s = jsonStr(*obj, "session_id")) session = std::string(*s);
    if (auto s = jsonStr(*obj, "cwd")) cwd = std::string(*s);
    if (auto s = jsonStr(*obj, "tool_name")) toolName = std::string(*s);

    Bridge::noteHookEvent(event, toolName.value_or(""), now(), bridge);

    if (event == "UserPromptSubmit") {
        Bridge::clearInformational(session, now(), bridge);
        Bridge::setTurnState(session, true, bridge);
        return 0;
    }
    if (event == "PostToolUse" || event == "PermissionDenied") {
        Bridge::clearBlocking(session, toolName, now(), bridge);
        return 0;
    }
    if (event == "Stop") {
        Bridge::setTurnState(session, false, bridge);
        if (!Bridge::appIsRunning(now(), bridge)) return 0;
        Bridge::clearInformational(session, now(), bridge);
        std::optional<std::string> detail;
        if (auto message = jsonStr(*obj, "last_assistant_message")) {
            const auto text = trimmed(*message);
            if (!text.empty()) detail = Text::prefix(text, finishedDetailCharacters);
        }
        Bridge::Request notice(newUUID(), std::string(agentName), Bridge::Kind::finished, session, cwd,
                               "Claude finished", detail, {}, std::nullopt);
        notice.createdAt = now();
        Bridge::post(notice, bridge);
        return 0;
    }
    if (event != "PermissionRequest") return 0;

    if (!Bridge::appIsRunning(now(), bridge)) return 0;
    const std::string tool = toolName.value_or("tool");
    WrittenNumbers numbers{JSONL::clampedNumbers(input)};
    // Built whole (numbers are matched by place), then taken apart: the tool's
    // input, up to the whole of what the helper reads, is moved, not copied.
    OJson whole = toOrdered(*obj, numbers);
    OJson toolInput = OJson::object();
    if (auto e = whole.find("tool_input"); e != whole.end() && e->is_object()) toolInput = std::move(*e);
    OJson suggestions = OJson::array();
    if (auto e = whole.find("permission_suggestions"); e != whole.end() && isArrayOfObjects(&*e))
        suggestions = std::move(*e);

    Bridge::Request request = describe(tool, toolInput, session, cwd, now());
    request.canAlwaysAllow = !suggestions.empty();
    const Time deadline = now() + std::chrono::microseconds(static_cast<std::int64_t>(requestLifetime * 1e6));
    request.expiresAt = deadline;
    // A bridge that is not safely ours gets no request: Claude Code asks itself.
    const auto answer = Bridge::post(request, bridge)
                            ? Bridge::waitForResponse(request.id, deadline, options.clock, bridge)
                            : std::nullopt;
    if (!answer) {
        Bridge::noteHookEvent("PermissionRequest" + std::string(arrow) + "left to Claude", tool, now(), bridge);
        return 0;
    }
    const auto text = decision(*answer, tool, toolInput, suggestions);
    if (!text) {
        Bridge::noteHookEvent("PermissionRequest" + std::string(arrow) + "dismissed", tool, now(), bridge);
        return 0;
    }
    Bridge::noteHookEvent("PermissionRequest" + std::string(arrow) + "answered in notch: " +
                              std::string(Bridge::toString(answer->decision)),
                          tool, now(), bridge);
    if (out) out(*text);
    return 0;
}

}  // namespace

std::int32_t run(std::string_view input, const Writer& out, const Writer& /*err*/, const Options& options) {
    // Claude Code must always get status 0; any fault leaves the decision to it.
    try {
        return handle(input, out, options);
    } catch (...) {
        return 0;
    }
}

std::int32_t runUnread(std::uint64_t bytes, const Options& options) {
    try {
        const Time now = options.clock.now ? options.clock.now() : Bridge::currentTime();
        Bridge::noteHookEvent("hook input too large to read:", std::to_string(bytes) + " bytes, left to Claude", now,
                              options.bridge);
    } catch (...) {
    }
    return 0;
}

bool isHookInput(std::string_view input) {
    const auto obj = parseInput(input);
    return obj && jsonMember(*obj, "hook_event_name").has_value();
}

Bridge::Request describe(const std::string& tool, const OJson& input, const std::optional<std::string>& session,
                         const std::optional<std::string>& cwd, Time now) {
    // The keys whose texts the title and the detail show already.
    std::vector<std::string_view> shown;
    auto text = [&](std::string_view key) {
        auto value = jsonStr(input, key);
        if (value) shown.push_back(key);
        return value;
    };
    Bridge::Kind kind = Bridge::Kind::permission;
    std::string title;
    std::optional<std::string> detail;
    std::vector<Bridge::Question> questions;
    // For the tools whose detail is one field, the others shown below it:
    // these first, in this order, then the rest by name.
    std::optional<std::vector<std::string_view>> first;

    if (tool == "AskUserQuestion") {
        kind = Bridge::Kind::question;
        questions = questionsOf(input);
        if (questions.size() == 1) title = questions[0].header.value_or("Claude has a question");
        else title = "Claude has " + std::to_string(questions.size()) + " questions";
    } else if (tool == "ExitPlanMode") {
        title = "Approve the plan?";
        detail = text("plan");
        first.emplace();
    } else if (tool == "Bash" || tool == "PowerShell") {
        auto description = text("description");
        title = description ? "Run: " + *description : "Run a command";
        detail = text("command");
        first.emplace();
    } else if (tool == "Write" || tool == "Edit" || tool == "MultiEdit" || tool == "NotebookEdit") {
        title = tool == "Write" ? "Create or overwrite a file" : "Edit a file";
        auto path = text("file_path");
        if (!path) path = text("notebook_path");
        detail = path.value_or("");
        if (tool == "Write") first = {"content"};
        else if (tool == "Edit") first = {"old_string", "new_string", "replace_all"};
        else if (tool == "MultiEdit") first = {"edits"};
        else first = {"new_source", "cell_id", "cell_type", "edit_mode"};
    } else if (tool == "WebFetch") {
        title = "Fetch a web page";
        detail = text("url");
        first = {"prompt"};
    } else if (tool == "WebSearch") {
        title = "Search the web";
        detail = text("query");
        first = {"allowed_domains", "blocked_domains"};
    } else {
        title = "Use " + toolDisplayName(tool);
        // All of it: the card shows what Allow approves, whatever the tool.
        detail = compact(sorted(input));
    }

    Bridge::Request r(newUUID(), std::string(agentName), kind, session, cwd, std::move(title), std::move(detail),
                      std::move(questions), std::nullopt);
    r.createdAt = now;
    r.toolName = tool;
    if (first) {
        // Allow approves the whole input: every field the title and detail
        // leave out goes along, a text as it is, anything else as JSON.
        std::vector<std::pair<std::size_t, const OJson*>> rest;
        std::vector<const OJson*> firstValues(first->size(), nullptr);
        std::vector<std::string_view> keys;
        if (input.is_object()) {
            for (const auto& [key, value] : input.items()) {
                if (std::find(shown.begin(), shown.end(), key) != shown.end()) continue;
                const auto at = std::find(first->begin(), first->end(), key);
                if (at != first->end()) firstValues[std::size_t(at - first->begin())] = &value;
                else rest.emplace_back(keys.size(), &value);
                keys.push_back(key);
            }
        }
        std::sort(rest.begin(), rest.end(), [&](const auto& a, const auto& b) { return keys[a.first] < keys[b.first]; });
        auto add = [&](std::string_view key, const OJson& value) {
            Bridge::InputField field;
            field.key = std::string(key);
            if (value.is_string()) {
                field.text = value.get_ref<const std::string&>();
            } else {
                field.text = compact(sorted(value)).value_or("");
                field.json = true;
            }
            r.inputFields.push_back(std::move(field));
        };
        for (std::size_t i = 0; i < first->size(); ++i)
            if (firstValues[i]) add((*first)[i], *firstValues[i]);
        for (const auto& [index, value] : rest) add(keys[index], *value);
        r.outsideSandbox = (tool == "Bash" || tool == "PowerShell") && jsonBool(input, "dangerouslyDisableSandbox");
    }
    Bridge::boundDetail(r);
    return r;
}

std::optional<std::string> decision(const Bridge::Response& answer, const std::string& tool, const OJson& input,
                                    const OJson& suggestions) {
    OJson body = OJson::object();
    switch (answer.decision) {
        case Bridge::Response::Decision::allow:
        case Bridge::Response::Decision::answer: {
            body["behavior"] = "allow";
            if (tool == "AskUserQuestion") {
                OJson updated = input.is_object() ? input : OJson::object();
                OJson answers = OJson::object();
                if (answer.answers)
                    for (const auto& [question, choice] : *answer.answers) answers[question] = choice;
                updated["answers"] = std::move(answers);
                body["updatedInput"] = std::move(updated);
            } else if (tool == "ExitPlanMode") {
                body["updatedInput"] = input;
            }
            if (answer.alwaysAllow == true && suggestions.is_array() && !suggestions.empty())
                body["updatedPermissions"] = suggestions;
            break;
        }
        case Bridge::Response::Decision::deny:
            body["behavior"] = "deny";
            body["message"] = answer.message ? "The user declined from the Tollbeam notch: " + *answer.message
                                                 : std::string("The user declined from the Tollbeam notch.");
            break;
        case Bridge::Response::Decision::dismiss: return std::nullopt;
    }
    OJson output = OJson::object();
    output["hookSpecificOutput"]["hookEventName"] = "PermissionRequest";
    output["hookSpecificOutput"]["decision"] = std::move(body);
    return compact(output);
}

}  // namespace RozuVadi::ClaudeHookHandler
