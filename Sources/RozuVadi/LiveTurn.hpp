#pragma once
// Follows the turn that a session is running now from the bytes appended to its
// logs, so the running cost shows within a second without whole logs read again.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <simdjson.h>

#include "RozuVadi/Models.hpp"
#include "RozuVadi/OpenCodeReader.hpp"

namespace RozuVadi {

class PricingTable;

// A turn that is over, with what it made and cost.
struct EndedTurn {
    Time startedAt{};
    Time lastActivity{};
    std::int64_t requests = 0;
    double cost = 0;
    std::int64_t outputTokens = 0;

    bool operator==(const EndedTurn&) const = default;
};

// One session's current turn as its logs tell it.
struct TurnSnapshot {
    std::string sessionId;
    Agent agent = Agent::claudeCode;
    Time startedAt{};
    Time lastActivity{};
    std::int64_t requests = 0;
    double cost = 0;
    std::int64_t outputTokens = 0;
    // What the agent's own log last said about still working; absent until it
    // has said something since the tracker was created.
    std::optional<bool> reportedWorking;
    // When the user last interrupted the session (Esc; Claude Code only). No
    // hook tells of it, so a hook's "working" mark from before it is stale.
    std::optional<Time> interruptedAt;
    // The last turn before this one that made requests, as it ended. A prompt
    // that comes moments after a reply opens an empty turn; the finished turn
    // is still this one.
    std::optional<EndedTurn> previousTurn;

    bool operator==(const TurnSnapshot&) const = default;
};

// Follows one session. Not thread-safe: create and poll it on one queue.
class LiveTurnTracker {
public:
    // Longest unfinished line kept while waiting for its line feed; a longer line
    // is dropped whole.
    static constexpr std::size_t defaultMaxLineBytes = std::size_t{64} << 20;

    // Re-reads a Claude Code or Codex session once through its agent's reader and
    // finds the current turn; an OpenCode session is read from its databases
    // (where it was found: OpenCode's own, or the one file it names), and taken
    // as given while they cannot be read. `now` stands for the current time
    // where the logs give none. A null price table prices nothing (requests
    // still count, at their reported cost). The table is kept for the
    // tracker's whole life.
    LiveTurnTracker(const SessionData& session, std::shared_ptr<const PricingTable> pricing, Time now,
                    std::size_t maxLineBytes = defaultMaxLineBytes);
    ~LiveTurnTracker();
    LiveTurnTracker(const LiveTurnTracker&) = delete;
    LiveTurnTracker& operator=(const LiveTurnTracker&) = delete;

    // Handles the complete lines appended since the last poll (new sub-agent
    // transcripts included) and returns the current turn. Files that did not
    // change cost one status call each. A log found truncated or replaced is read
    // again whole, and the turn found anew in what it holds now. An OpenCode
    // session's rows since its turn's prompt are read again when a database
    // changed; a database that is locked or busy keeps the turn as it was.
    TurnSnapshot poll(Time now);

    const std::string& sessionId() const { return sessionId_; }
    Agent agent() const { return agent_; }

private:
    // How far one log file has been handed to the line splitter.
    struct FileState {
        std::uint64_t offset = 0;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool known = false;      // device and inode hold the file we read
        bool lost = false;       // it could not be found since it was read
        std::string partial;     // the unterminated last line so far
        bool skipping = false;   // inside an over-long line: drop up to its line feed
    };

    // The sub-agent folder's listing, kept while the folder does not change.
    struct FolderCache {
        bool listed = false;
        bool exists = false;
        std::uint64_t device = 0, inode = 0;
        std::int64_t changedNs = 0;   // the folder's status-change time
        std::int64_t listedAtNs = 0;  // when it was listed, on the same clock
        std::vector<std::filesystem::path> files;
    };

    // What one counted request added to its turn, kept so that a later line of
    // it (a response streams as several lines) can raise its counts.
    struct Counted {
        TokenUsage usage;
        std::string model;
        bool fast = false;
        bool usResidency = false;
        double cost = 0;
        std::uint64_t turn = 0;  // the turn it counted in; 0: none (it came before)
    };

    // Re-reads the session through its reader; a re-read after a truncation or
    // replacement (not the first) that cannot read the log changes nothing, and
    // one that can finds the working flag again in what the log holds now.
    void establish(Time now, bool firstTime);
    // `openPrompt`: the time of a last prompt that no request has answered yet;
    // `lastPrompt`: the time of the last prompt, answered or not.
    void apply(const SessionData& session, Time now, std::optional<Time> openPrompt = std::nullopt,
               std::optional<Time> lastPrompt = std::nullopt);
    std::vector<std::filesystem::path> subagentFiles();
    void readAppended(const std::filesystem::path& file, bool isMain, Time now);
    void feed(FileState& state, std::string_view bytes, bool isMain, Time now);
    void handleLines(std::string_view bytes, bool isMain, Time now);
    void claudeLine(simdjson::dom::object line, bool isMain, Time now);
    void codexLine(simdjson::dom::object line, Time now);
    void beginTurn(Time t);
    // The current turn, when it made requests, becomes the previous one.
    void keepAsPrevious();
    // The user interrupted the turn: it is over, though no stop reason says so.
    void interrupt(Time t);
    // The turn's request, cost and output counts back to zero.
    void clearCounts();
    // Counts one request unless its id was counted before (then false); its cost
    // goes to `costOut`.
    bool add(const APIRequest& request, double* costOut = nullptr);
    // Takes note of a request of the session that the current turn does not count.
    void remember(const APIRequest& request);
    // A later line of a Claude Code request already seen: its counts may grow.
    void raise(Counted& counted, simdjson::dom::object usage);
    double priceOf(const TokenUsage& usage, const std::string& model, bool fast, bool usResidency,
                   std::optional<double> reportedCost) const;
    // What the main log says last about whether the agent is still working.
    std::optional<bool> workingFlagInLog() const;
    // The same from the log's last lines before `end`, read backwards a little
    // at a time; absent when they say nothing before a few megabytes.
    std::optional<bool> workingFlagAtEnd(std::uint64_t end) const;
    // What one line of the main log says about working, when it says anything.
    std::optional<bool> workingFlagOf(simdjson::dom::object line) const;

    // OpenCode: the session's rows since the turn's prompt, read again when a
    // database changed; nothing changes when they cannot be read.
    void followDatabase(Time now);
    void applyTail(const OpenCodeReader::Tail& tail, Time now);

    std::string sessionId_;
    Agent agent_;
    std::filesystem::path file_;
    std::shared_ptr<const PricingTable> pricing_;
    std::size_t maxLineBytes_;

    std::unordered_map<std::string, FileState> files_;
    FolderCache subagents_;
    std::unordered_map<std::string, Counted> seen_;
    std::uint64_t turn_ = 1;  // moves on each time the turn's counts are cleared
    bool rebuild_ = false;  // a followed file was truncated or replaced

    Time turnStart_{};
    Time lastActivity_{};
    std::int64_t requests_ = 0;
    double cost_ = 0;
    std::int64_t output_ = 0;
    std::optional<bool> reportedWorking_;
    std::optional<Time> interruptedAt_;
    bool interrupted_ = false;  // the current turn ended in an interrupt
    std::optional<EndedTurn> previous_;  // the last turn before this one that made requests

    // Codex states usage per response or through token-count events; the
    // events count only while the rollout has shown no per-response record.
    std::string codexModel_ = "unknown";
    bool codexHasRecords_ = false;
    std::int64_t codexLastTotal_ = -1;
    std::int64_t countRequests_ = 0;  // what token-count events added to this turn
    double countCost_ = 0;
    std::int64_t countOutput_ = 0;

    // OpenCode's databases (each followed by its "-wal" file) as they stood at
    // the last complete read, and whether one had changed too shortly before
    // it for its time to tell a later change.
    struct DatabaseStamp {
        bool ok = false;
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modifiedNs = 0;
        bool operator==(const DatabaseStamp&) const = default;
    };
    std::unique_ptr<OpenCodeReader> opencode_;
    std::vector<DatabaseStamp> databases_;
    bool databasesRacy_ = true;
    bool tailRead_ = false;  // the session has been read whole once
    // The current turn's user message: its row's creation time (where the next
    // read starts) and its time; absent while the session has none.
    std::optional<std::int64_t> promptRow_;
    std::optional<Time> promptAt_;
};

}  // namespace RozuVadi
