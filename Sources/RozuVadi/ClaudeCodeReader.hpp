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

    // Where a read of a session stopped in its main transcript, with the working
    // state of the read at that point: enough to go on with the lines appended
    // since, as long as the sub-agent transcripts are as they were.
    struct Checkpoint {
        JSONL::Extent extent;
        std::optional<std::string> cwd;       // the remembered working folder
        std::optional<PromptInfo> pending;    // the prompt no request has taken yet
        std::size_t mainSide = 0;             // side-chain requests of the main transcript (they lead `side`)
        std::vector<std::string> spentIds;    // ids taken by main-transcript lines that gave no request
        std::vector<std::filesystem::path> subagents;  // the sub-agent transcripts that were read
        // Main-transcript requests that sub-agent lines raised: a full read
        // folds those lines in after every main line, so a new main line of
        // one of them cannot be folded in after them.
        std::vector<std::string> subagentRaised;
    };

    // The user's interrupts (Esc) in the main transcript. Claude Code sends no
    // Stop hook for them: only the transcript tells that the turn is over.
    // Also the last prompt when no main request has answered it yet: the turn
    // it opens has made no request so far, so no request tells where it began.
    struct Interrupts {
        std::optional<Time> last;   // the time of the last one, when it has a readable one
        bool endsLastTurn = false;  // there is one, and no prompt came after it
        // The unanswered prompt's time; the distant past when its line has no readable one.
        std::optional<Time> openPrompt;
        // The latest prompt's time, answered or not, when its line has a readable one.
        std::optional<Time> lastPrompt;
    };

    // Reads one session. Never throws: an unreadable transcript gives a session
    // without requests; `status` (when given) tells "ok" from "missing" and
    // "failed" for the main file, and is "failed" too when a sub-agent transcript
    // that exists could not be read. `checkpoint` (when given) is set when the
    // read was complete and can be resumed, and reset otherwise. `interrupts`
    // (when given) is set from the main transcript.
    SessionData readSession(const std::filesystem::path& transcript, bool includeSubagents = true,
                            JSONL::ReadResult* status = nullptr, std::optional<Checkpoint>* checkpoint = nullptr,
                            Interrupts* interrupts = nullptr) const;

    // A main transcript's lines held in memory, read as readSession reads the
    // file `transcript` without its sub-agents: for a session that is carried
    // along rather than found on disk.
    static SessionData readLines(std::string_view lines, const std::filesystem::path& transcript);

    // The session `previous` (read with `checkpoint`) with the lines appended to
    // its main transcript since, exactly as a new readSession of it would give
    // it, provided the caller knows the sub-agent transcripts to be unchanged.
    // Nothing when that cannot be vouched for: another or a shortened file,
    // changed bytes at the checkpoint, a read error, a new request id that a
    // sub-agent transcript used before (a full read would then drop that one),
    // or a new line of a request that sub-agent lines raised.
    // `next` is set to the checkpoint after the new lines when there is one.
    std::optional<SessionData> resume(const SessionData& previous, const Checkpoint& checkpoint,
                                      std::optional<Checkpoint>* next = nullptr) const;

    // The prompt in a user message's "content" value; nothing for a tool result,
    // an interrupt or a value of another shape.
    static std::optional<PromptInfo> promptInfo(std::optional<simdjson::dom::element> content);

    // Whether a user message's "content" value is the line Claude Code writes when
    // the user interrupts a turn: its text, or its first text block with any
    // text, begins with "[Request interrupted by user" (also "... for tool use]").
    // The line ends the turn it falls in and opens none: it is no prompt.
    static bool isInterrupt(std::optional<simdjson::dom::element> content);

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

    // A response streams as several lines with one request id, each holding a
    // snapshot of its usage: only the last has the final output count. A
    // request keeps the time, model, flags and place of its first line and
    // takes the largest of each count its lines report. `counted` is what its
    // lines so far gave; the result adds the line whose "usage" object is
    // `usage`. Cache writes are split again from the larger total and the
    // line's own split, so a line without a split never counts a one-hour
    // write twice. Lines that repeat one another change nothing.
    static TokenUsage raised(const TokenUsage& counted, simdjson::dom::object usage);
    // The cache lifetime a request wrote to, from its counts.
    static std::optional<CacheTTL> writeTTLOf(const TokenUsage& usage);
};

}  // namespace RozuVadi
