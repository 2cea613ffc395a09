#pragma once
// The change-aware loader of all agents' sessions: every log file is parsed
// again only when its change stamp (sizes and modification times) moved.
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "RozuVadi/ClaudeCodeReader.hpp"
#include "RozuVadi/CodexReader.hpp"
#include "RozuVadi/JSONL.hpp"
#include "RozuVadi/Models.hpp"
#include "RozuVadi/OpenCodeReader.hpp"

namespace RozuVadi {

class SessionStore {
public:
    using Session = std::shared_ptr<const SessionData>;
    using Sessions = std::vector<Session>;

    // What the store asks of the three readers. The real readers fill it; tests
    // put counting or failing stand-ins in its place. Every function may be
    // called from several worker threads at once.
    struct Sources {
        std::function<std::vector<std::filesystem::path>()> claudeFiles;
        std::function<std::vector<std::filesystem::path>(const std::filesystem::path&)> claudeSubagents;
        using Checkpoint = ClaudeCodeReader::Checkpoint;
        std::function<SessionData(const std::filesystem::path&, JSONL::ReadResult*, std::optional<Checkpoint>*)>
            claudeRead;
        // Goes on from where an earlier read stopped (ClaudeCodeReader::resume);
        // absent: every change is read in full.
        std::function<std::optional<SessionData>(const SessionData&, const Checkpoint&, std::optional<Checkpoint>*)>
            claudeResume;
        std::function<std::vector<std::filesystem::path>()> codexFiles;
        std::function<SessionData(const std::filesystem::path&, JSONL::ReadResult*)> codexRead;
        // Absent: there is no OpenCode database, and it is never read.
        std::optional<std::filesystem::path> opencodeDatabase;
        // The database files whose change makes OpenCode be read again (each
        // with its "-wal" file), asked at every load; absent: opencodeDatabase alone.
        std::function<std::vector<std::filesystem::path>()> opencodeFiles;
        std::function<std::vector<SessionData>(JSONL::ReadResult*)> opencodeRead;

        static Sources from(ClaudeCodeReader claude, CodexReader codex, OpenCodeReader opencode);
        // The readers' default folders, looked for again at every load: an
        // agent run for the first time after the program started makes its
        // folders only then.
        static Sources withDefaultFolders();
    };

    // The OpenCode reader takes its default database location, looked up now.
    SessionStore(ClaudeCodeReader claude, CodexReader codex);
    explicit SessionStore(Sources sources);

    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    // The sessions of the given agents that have at least one request: Claude Code
    // in its reader's file order, then Codex, then OpenCode. Unchanged files come
    // from the cache, shared and not copied. With `modifiedSince`, log files whose
    // modification time lies before it are left out (OpenCode never is).
    // A request id counts once among the sessions of one agent: a forked or
    // resumed transcript starts with a copy of the one it came from, so the id
    // stays with the session whose last activity came first (then by file
    // path), and the others are returned without it.
    // Loads on one store must not overlap.
    Sessions load(const std::set<Agent>& agents, std::optional<Time> modifiedSince = std::nullopt);

    // The change stamp of a file and its companions: "size@seconds" per file,
    // joined with "|"; "0@0.0" for a file whose attributes cannot be read.
    static std::string stamp(const std::filesystem::path& main, const std::vector<std::filesystem::path>& extra);
    // Seconds since 1970 in the shortest form that reads back to the same
    // double, always written out in full with a fractional part ("12.0").
    static std::string formatSeconds(double seconds);

private:
    // A transcript's side-chain files as last listed, with the modification
    // time their folder had then; the listing is reused while that time stands.
    struct Listing {
        std::int64_t sec = 0;
        std::int64_t nsec = 0;
        std::vector<std::filesystem::path> files;
    };
    struct Entry {
        std::string stamp;
        Session data;
        std::shared_ptr<const Listing> subagents;
        // Where the read of a Claude Code transcript stopped; absent when it
        // cannot be resumed.
        std::shared_ptr<const ClaudeCodeReader::Checkpoint> checkpoint;
    };
    struct OpenCodeEntry {
        std::string stamp;
        Sessions data;
    };
    // A session returned without the requests another session holds: which of
    // its main and side-chain requests it lost, and what is left.
    struct Trimmed {
        std::vector<std::uint32_t> main, side;
        Session data;
    };
    // What the counting needs of a session, worked out once per session read:
    // when it was last active and the hashes of its request ids.
    struct Digest {
        Time last{};
        std::vector<std::uint64_t> main, side;
    };

    // Gives each request id of an agent to one session. A load whose sessions
    // are all the last load's gets the last answer, shared as it was.
    Sessions countOnce(Sessions sessions);

    Sources sources_;
    std::optional<OpenCodeEntry> opencodeCache_;
    std::unordered_map<std::string, Entry> cache_;
    // Keyed by sessions of countedFrom_, which keeps them alive.
    Sessions countedFrom_, counted_;
    std::unordered_map<const SessionData*, Trimmed> trimmed_;
    std::unordered_map<const SessionData*, Digest> digests_;
    // Guards cache_ only, never held while parsing; look-ups share it.
    std::shared_mutex lock_;
};

}  // namespace RozuVadi
