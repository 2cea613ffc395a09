#include "RozuVadi/Store.hpp"

#include <charconv>
#include <cstdint>
#include <utility>

#include <sys/stat.h>
#include <tbb/parallel_for.h>

namespace RozuVadi {

namespace fs = std::filesystem;

namespace {

struct Attributes {
    bool ok = false;
    std::int64_t size = 0;
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
};

// Size and modification time in one query, following links like the readers do.
Attributes attributes(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    return {true, static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
            static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

void appendItem(std::string& out, const fs::path& file) {
    Attributes a = attributes(file);
    if (!a.ok) {
        out += "0@0.0";
        return;
    }
    out += std::to_string(a.size);
    out += '@';
    out += SessionStore::formatSeconds(static_cast<double>(a.sec) + static_cast<double>(a.nsec) / 1e9);
}

// Whether the file was modified at or after `since`; an unreadable time is
// infinitely old. Compared in nanoseconds so a time equal to the file's passes.
bool modifiedAtOrAfter(const fs::path& file, Time since) {
    Attributes a = attributes(file);
    if (!a.ok) return false;
    std::int64_t sinceUs = since.time_since_epoch().count();
    std::int64_t sinceSec = sinceUs / 1'000'000;
    std::int64_t sinceNs = (sinceUs % 1'000'000) * 1000;
    if (sinceNs < 0) {
        sinceNs += 1'000'000'000;
        sinceSec -= 1;
    }
    return a.sec != sinceSec ? a.sec > sinceSec : a.nsec >= sinceNs;
}

bool hasRequests(const SessionData& s) { return !s.main.empty() || !s.side.empty(); }

}  // namespace

std::string SessionStore::formatSeconds(double seconds) {
    // Fixed notation never has an exponent; its shortest form of a double
    // needs at most 309 digits before the point and 767 after it.
    char buf[1100];
    auto res = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
    if (res.ec != std::errc()) return "0.0";
    std::string out(buf, res.ptr);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

std::string SessionStore::stamp(const fs::path& main, const std::vector<fs::path>& extra) {
    std::string out;
    appendItem(out, main);
    for (const auto& file : extra) {
        out += '|';
        appendItem(out, file);
    }
    return out;
}

SessionStore::Sources SessionStore::Sources::from(ClaudeCodeReader claude, CodexReader codex,
                                                  OpenCodeReader opencode) {
    Sources s;
    s.claudeFiles = [claude] { return claude.sessionFiles(); };
    s.claudeSubagents = [](const fs::path& file) { return ClaudeCodeReader::subagentFiles(file); };
    s.claudeRead = [claude](const fs::path& file, JSONL::ReadResult* status) {
        return claude.readSession(file, true, status);
    };
    s.codexFiles = [codex] { return codex.sessionFiles(); };
    s.codexRead = [codex](const fs::path& file, JSONL::ReadResult* status) { return codex.readSession(file, status); };
    s.opencodeDatabase = opencode.databaseURL;
    s.opencodeRead = [opencode](JSONL::ReadResult* status) { return opencode.readSessions(status); };
    return s;
}

SessionStore::SessionStore(ClaudeCodeReader claude, CodexReader codex)
    : sources_(Sources::from(std::move(claude), std::move(codex), OpenCodeReader())) {}

SessionStore::SessionStore(Sources sources) : sources_(std::move(sources)) {}

SessionStore::Sessions SessionStore::load(const std::set<Agent>& agents, std::optional<Time> modifiedSince) {
    struct Work {
        fs::path file;
        Agent agent;
    };
    std::vector<Work> work;
    if (agents.count(Agent::claudeCode) && sources_.claudeFiles)
        for (auto& f : sources_.claudeFiles()) work.push_back({std::move(f), Agent::claudeCode});
    if (agents.count(Agent::codex) && sources_.codexFiles)
        for (auto& f : sources_.codexFiles()) work.push_back({std::move(f), Agent::codex});

    if (modifiedSince) {
        std::erase_if(work, [&](const Work& w) { return !modifiedAtOrAfter(w.file, *modifiedSince); });
    }

    Sessions slots(work.size());
    tbb::parallel_for(std::size_t(0), work.size(), [&](std::size_t i) {
        const Work& w = work[i];
        bool claude = w.agent == Agent::claudeCode;
        std::vector<fs::path> extra;
        if (claude && sources_.claudeSubagents) extra = sources_.claudeSubagents(w.file);
        std::string newStamp = stamp(w.file, extra);
        const std::string key = w.file.native();

        Session previous;
        {
            std::lock_guard guard(lock_);
            auto it = cache_.find(key);
            if (it != cache_.end()) {
                if (it->second.stamp == newStamp) {
                    slots[i] = it->second.data;
                    return;
                }
                previous = it->second.data;
            }
        }

        JSONL::ReadResult status = JSONL::ReadResult::ok;
        const auto& read = claude ? sources_.claudeRead : sources_.codexRead;
        auto session = std::make_shared<const SessionData>(read ? read(w.file, &status) : SessionData{});
        if (status == JSONL::ReadResult::failed) {
            // A read error is not an empty log: keep what we had, and keep its old
            // stamp so the file is tried again next time.
            slots[i] = previous ? previous : session;
            return;
        }
        {
            std::lock_guard guard(lock_);
            cache_.insert_or_assign(key, Entry{std::move(newStamp), session});
        }
        slots[i] = std::move(session);
    });

    Sessions result;
    result.reserve(slots.size());
    for (auto& s : slots)
        if (s && hasRequests(*s)) result.push_back(std::move(s));

    if (agents.count(Agent::opencode) && sources_.opencodeDatabase) {
        const fs::path& db = *sources_.opencodeDatabase;
        fs::path wal = db;
        wal += "-wal";
        std::string newStamp = stamp(db, {wal});
        const Sessions* taken = nullptr;
        Sessions fresh;
        if (opencodeCache_ && opencodeCache_->stamp == newStamp) {
            taken = &opencodeCache_->data;
        } else {
            JSONL::ReadResult status = JSONL::ReadResult::ok;
            std::vector<SessionData> read;
            if (sources_.opencodeRead) read = sources_.opencodeRead(&status);
            fresh.reserve(read.size());
            for (auto& s : read) fresh.push_back(std::make_shared<const SessionData>(std::move(s)));
            if (status != JSONL::ReadResult::failed) {
                opencodeCache_ = OpenCodeEntry{std::move(newStamp), std::move(fresh)};
                taken = &opencodeCache_->data;
            } else if (opencodeCache_) {
                // A query that did not finish: the last complete reading stands.
                taken = &opencodeCache_->data;
            } else {
                taken = &fresh;  // what could be read, not cached, so tried again
            }
        }
        for (const auto& s : *taken)
            if (hasRequests(*s)) result.push_back(s);
    }
    return result;
}

}  // namespace RozuVadi
