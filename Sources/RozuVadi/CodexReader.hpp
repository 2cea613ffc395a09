#pragma once
// Codex keeps each session as a "rollout" JSON-lines file; this reader finds
// them and turns one into a SessionData of agent codex.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "RozuVadi/JSONL.hpp"
#include "RozuVadi/Models.hpp"

namespace RozuVadi {

class CodexReader {
public:
    // Folders that hold rollout files at any depth, in listing order.
    std::vector<std::filesystem::path> roots;

    // Without a list the reader takes defaultRoots(); a given list is used as is.
    explicit CodexReader(std::optional<std::vector<std::filesystem::path>> roots = std::nullopt);

    // $CODEX_HOME (when set, even empty) or ~/.codex, followed by "sessions" and
    // "archived_sessions"; only those that exist.
    static std::vector<std::filesystem::path> defaultRoots();

    // Every "rollout-*.jsonl" file under the roots, newest modification first
    // (ties keep walking order). Links to folders are not followed; folders that
    // cannot be read contribute nothing.
    std::vector<std::filesystem::path> sessionFiles() const;

    // One rollout file as a session. Never throws; a file that cannot be read
    // gives a session without requests, and `status` (when given) tells whether
    // the file was missing or failed to read.
    //
    // A forked rollout (a fork, or a spawned sub-agent) begins with its own
    // session_meta and then holds a copy of its parent's history, which starts
    // at the parent's session_meta. The session keeps the id of the first
    // session_meta and counts only what happened in the fork; where the copy
    // ends is told by the parent's rollout when it is under the roots, and
    // otherwise inferred from the fork's own lines (see the source).
    //
    // `openPrompt` (when given) is set to the time of the session's last user
    // message when no usage has followed it yet (the distant past when its line
    // has no readable time), and reset otherwise.
    SessionData readSession(const std::filesystem::path& file, JSONL::ReadResult* status = nullptr,
                            std::optional<Time>* openPrompt = nullptr) const;

    // What one rollout line reports of token usage, by readSession's rules: a
    // per-response record ("token_usage_record" with a "usage" object) or a
    // token-count event ("event_msg" "token_count" whose "info" holds a
    // "last_token_usage" object). Nothing for any other line.
    struct UsageLine {
        bool isRecord = false;
        std::optional<std::string_view> responseId;  // a record's "response_id"
        std::int64_t total = -1;                     // an event's running total; -1 without one
        std::optional<std::int64_t> contextWindow;   // an event's "model_context_window"
        simdjson::dom::object usage;                 // "usage", or "last_token_usage"
    };
    static std::optional<UsageLine> usageLine(simdjson::dom::object line);

    // The id of a request made from a token-count event.
    static std::string countId(std::string_view sessionId, std::int64_t total);

    // Token counts of one Codex usage object ("input_tokens" includes cached
    // and written tokens; uncached input never goes below 0).
    static TokenUsage usage(simdjson::dom::object usageObject);

private:
    // Rollout files by session id, for finding a fork's parent. Built from the
    // roots when first needed and again after each listing; copies of a reader
    // share it.
    struct Index;
    std::shared_ptr<Index> index_;

    std::optional<std::filesystem::path> rolloutOf(std::string_view id) const;
};

}  // namespace RozuVadi
