#pragma once
// Reads Claude Code's JSON-lines session transcripts (and the transcripts of the
// sub-agents a session started) into sessions of priced-to-be model requests.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "RozuVadi/JSONL.hpp"
#include "RozuVadi/Models.hpp"

namespace RozuVadi {

struct ClaudeCodeReader {
    // Claude Code "projects" folders, one sub-folder per project. Their order is
    // the listing order before transcripts are sorted by age.
    std::vector<std::filesystem::path> roots;

    // Without a list: the default roots of the environment and the home folder.
    // A given list is taken as it is.
    explicit ClaudeCodeReader(std::optional<std::vector<std::filesystem::path>> roots = std::nullopt);

    // CLAUDE_CONFIG_DIR pieces (split at ",", empty pieces dropped, no trimming; an
    // empty value counts as unset) followed by "projects", then the home folder's
    // ".claude/projects" and ".config/claude/projects". Only folders that exist are
    // kept, and a folder that resolves to one already listed is dropped.
    static std::vector<std::filesystem::path> defaultRoots();
    static std::vector<std::filesystem::path> defaultRoots(std::optional<std::string_view> configDir,
                                                           const std::filesystem::path& home);

    // Main transcripts (<root>/<project>/<session>.jsonl) under all roots, newest
    // modification first; equal times keep listing order. A root that resolves to
    // an earlier root is listed once. Links to folders are not followed.
    std::vector<std::filesystem::path> sessionFiles() const;

    // The sub-agent transcripts of a main transcript, in listing order.
    static std::vector<std::filesystem::path> subagentFiles(const std::filesystem::path& transcript);

    // Reads one session. Never throws: an unreadable transcript gives a session
    // without requests; `status` (when given) tells "ok" from "missing" and
    // "failed" for the main file, and is "failed" too when a sub-agent transcript
    // that exists could not be read.
    SessionData readSession(const std::filesystem::path& transcript, bool includeSubagents = true,
                            JSONL::ReadResult* status = nullptr) const;

    // The prompt in a user message's "content" value; nothing for a tool result or
    // a value of another shape.
    static std::optional<PromptInfo> promptInfo(std::optional<simdjson::dom::element> content);

    // The model request that an assistant line reports, or nothing when it holds
    // none (a "message" object with a "usage" object and a model other than
    // "<synthetic>" are needed). `id` is the line's "requestId", else the
    // message's "id"; without either the caller makes one up.
    struct AssistantLine {
        std::optional<std::string_view> id;
        std::string_view model;
        simdjson::dom::object message;
        simdjson::dom::object usage;
    };
    static std::optional<AssistantLine> assistantLine(simdjson::dom::object line);

    // The token counts and flags of an assistant message's "usage" object.
    struct UsageInfo {
        TokenUsage usage;
        std::optional<CacheTTL> writeTTL;
        bool fast = false;
        bool usResidency = false;
    };
    static UsageInfo readUsage(simdjson::dom::object usage);
};

}  // namespace RozuVadi
