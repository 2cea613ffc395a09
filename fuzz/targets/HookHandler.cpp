// The hook handler on arbitrary standard input while the application is not
// running, and its card and decision builders on whatever the input holds.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "RozuVadi/ClaudeHookHandler.hpp"
#include "RozuVadi/JSONL.hpp"

namespace RozuVadiFuzz {

namespace fs = std::filesystem;
namespace Handler = RozuVadi::ClaudeHookHandler;
namespace Bridge = RozuVadi::Bridge;
using Json = nlohmann::ordered_json;

namespace {

// A folder that is missing or unreadable gives an end iterator and so counts as empty. Any entry
// counts, subfolders included.
bool holdsFiles(const fs::path& folder) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        (void)entry;
        return true;
    }
    return false;
}

}  // namespace

// Works in two steps: the whole handler runs against a bridge folder that does not exist, then the
// card and decision builders are called directly, since that run stops short of posting a card.
int hookHandler(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = bytesOf(data, size);
    static const fs::path bridge = scratch() / "hook-bridge";
    static const RozuVadi::Time now = Bridge::currentTime();
    std::error_code ec;
    // Clears what an earlier input left, so whatever is found under the bridge folder later comes
    // from this run.
    fs::remove_all(bridge, ec);

    Handler::Options options;
    options.bridge = bridge;
    options.clock.now = [] { return now; };
    // Sleeping returns at once and does not move the fixed time above.
    options.clock.sleep = [](std::chrono::microseconds) {};
    int outCalls = 0, errCalls = 0;
    const std::int32_t status = Handler::run(
        input, [&](std::string_view) { ++outCalls; }, [&](std::string_view) { ++errCalls; }, options);
    check(status == 0, "the handler always exits with 0");
    check(outCalls == 0, "nothing is printed while the application is not running");
    check(errCalls == 0, "nothing is written to standard error");
    check(!holdsFiles(bridge / "inbox"), "no card is posted while the application is not running");

    // The input read the way the handler reads it: half of a surrogate pair is
    // U+FFFD, and the handler's parser decides what is JSON.
    const std::string text = RozuVadi::JSONL::replaceLoneSurrogates(input);
    const bool isObject = RozuVadi::JSONL::parseObject(text).has_value();
    if (!isObject) check(!fs::exists(bridge, ec), "input that is no JSON object changes nothing");
    (void)Handler::isHookInput(input);
    if (!isObject) return 0;
    // The card and decision builders take the object as the handler hands it on.
    const Json doc = Json::parse(text, nullptr, false);
    // This is a second parse by another call, so its result is tested again; with exceptions off,
    // bad text comes back as a discarded value.
    if (doc.is_discarded() || !doc.is_object()) return 0;

    // What the handler would show and answer with the application running.
    const std::string tool = RozuVadi::jsonStr(doc, "tool_name").value_or("tool");
    const Json* toolInput = RozuVadi::jsonDict(doc, "tool_input");
    // A named object, because callInput is a reference and needs something that lives to the end
    // of the function. With a tool_input present it refers into doc instead, without a copy.
    const Json emptyObject = Json::object();
    const Json& callInput = toolInput ? *toolInput : emptyObject;
    Json suggestions = Json::array();
    // A value that is not an array is dropped, so the builder gets an empty list.
    if (auto it = doc.find("permission_suggestions"); it != doc.end() && it->is_array()) suggestions = *it;
    const Bridge::Request card = Handler::describe(tool, callInput, RozuVadi::jsonStr(doc, "session_id"),
                                                   RozuVadi::jsonStr(doc, "cwd"), now);
    check(card.agent == "Claude Code", "cards come from Claude Code");
    // Only that decoding succeeds is checked, not that the fields come back equal.
    const auto decoded = Bridge::decodeRequest(Bridge::encode(card));
    check(decoded.has_value(), "a described card can be written to the bridge and read back");

    std::map<std::string, std::string> answers;
    // Picks the first option, or an empty answer when there are none. Answers are keyed by
    // question text, so of two questions with the same text the later one's answer stays.
    for (const Bridge::Question& q : card.questions) answers[q.question] = q.options.empty() ? "" : q.options.front();
    for (auto decision : {Bridge::Response::Decision::allow, Bridge::Response::Decision::deny,
                          Bridge::Response::Decision::answer, Bridge::Response::Decision::dismiss}) {
        // The flag also switches the reason and the answers: true sends "why", the answers and the
        // flag together, false sends none of them. Four decisions times two make eight responses
        // per input.
        for (bool always : {false, true}) {
            Bridge::Response answer("id", decision, always ? std::optional<std::string>("why") : std::nullopt,
                                    always ? std::optional(answers) : std::nullopt, always);
            const auto text = Handler::decision(answer, tool, callInput, suggestions);
            if (decision == Bridge::Response::Decision::dismiss) {
                check(!text.has_value(), "a dismissed card gives no decision");
                continue;
            }
            // Only a dismissed card is required to give nothing; the other decisions may do so
            // too, and what they do return must parse as an object.
            if (!text) continue;
            const Json out = Json::parse(*text, nullptr, false);
            check(!out.is_discarded() && out.is_object(), "a decision is a JSON object");
        }
    }
    return 0;
}

}  // namespace RozuVadiFuzz
