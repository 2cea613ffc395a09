#pragma once
// What the helper tool does for one Claude Code hook event: note the event,
// keep the session's cards and working flag in step, and for a permission
// request hand the question to the running application through the bridge and
// print the user's decision in Claude Code's hook output format.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "RozuVadi/Bridge.hpp"

namespace RozuVadi::ClaudeHookHandler {

using Writer = std::function<void(std::string_view)>;

// Seconds a permission request waits for the user.
inline constexpr double requestLifetime = 590;
inline constexpr std::string_view agentName = "Claude Code";

// Where and when the handler works; tests replace the clock and the folder.
struct Options {
    Bridge::Clock clock;
    std::filesystem::path bridge = Bridge::root();
};

// Handles one hook invocation. `out` gets at most one text (the decision, no
// line end); `err` is never called. Returns the exit status, always 0.
std::int32_t run(std::string_view input, const Writer& out, const Writer& err = {}, const Options& options = {});

// The most hook input the helper reads: as much as a bridge record may hold.
inline constexpr std::size_t maxInputBytes = Bridge::recordBytes;

// For hook input of `bytes` bytes, more than the helper reads: notes the event
// and its size in the hook-event log, so the user can tell why no card came,
// and leaves the decision to Claude Code. Returns the exit status, 0.
std::int32_t runUnread(std::uint64_t bytes, const Options& options = {});

// Whether bytes are a JSON object that carries "hook_event_name" (the helper
// treats such input as a hook even without its "hook" argument).
bool isHookInput(std::string_view input);

// The card for a tool call: kind, title, detail and questions by tool. No
// expiry, canAlwaysAllow false; created now by this process.
Bridge::Request describe(const std::string& tool, const nlohmann::ordered_json& input,
                         const std::optional<std::string>& session, const std::optional<std::string>& cwd,
                         Time now = Bridge::currentTime());

// The hook output for an answer, compact JSON; nothing for a dismissed card or
// when it cannot be written.
std::optional<std::string> decision(const Bridge::Response& answer, const std::string& tool,
                                    const nlohmann::ordered_json& input, const nlohmann::ordered_json& suggestions);

}  // namespace RozuVadi::ClaudeHookHandler
