#include "RozuVadi/Store.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

namespace RozuVadi {

namespace fs = std::filesystem;

namespace {

struct Attributes {
    bool ok = false;
    bool folder = false;
    std::int64_t size = 0;
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
};

// An open handle on a folder that holds log files. Logs sit many folders deep;
// asking for their attributes relative to their folder spares the walk along
// the whole path, which is most of what a load with nothing changed costs.
struct Folder {
    int fd = -1;
    std::string prefix;  // the folder's path and a "/"
};

class Folders {
public:
    Folders() = default;
    Folders(const Folders&) = delete;
    Folders& operator=(const Folders&) = delete;
    ~Folders() {
        for (auto& f : folders_)
            if (f.fd >= 0) ::close(f.fd);
    }
    const Folder* of(const fs::path& file) {
        const std::string& p = file.native();
        auto slash = p.rfind('/');
        if (slash == std::string::npos) return nullptr;
        std::string_view prefix(p.data(), slash + 1);
        auto it = index_.find(prefix);
        if (it != index_.end()) return it->second;
        Folder& f = folders_.emplace_back();
        std::string dir = slash == 0 ? "/" : p.substr(0, slash);
        f.fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        f.prefix = std::string(prefix);
        index_.emplace(f.prefix, &f);
        return &f;
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::deque<Folder> folders_;
    std::unordered_map<std::string, const Folder*, Hash, std::equal_to<>> index_;
};

// Size and modification time in one query, following links like the readers do.
Attributes attributes(const Folder* folder, const std::string& p) {
    struct stat st {};
    int rc;
    if (folder && folder->fd >= 0 && p.size() > folder->prefix.size() &&
        p.compare(0, folder->prefix.size(), folder->prefix) == 0)
        rc = ::fstatat(folder->fd, p.c_str() + folder->prefix.size(), &st, 0);
    else
        rc = ::stat(p.c_str(), &st);
    if (rc != 0) return {};
    return {true, S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

void appendItem(std::string& out, const Folder* folder, const fs::path& file) {
    Attributes a = attributes(folder, file.native());
    if (!a.ok) {
        out += "0@0.0";
        return;
    }
    out += std::to_string(a.size);
    out += '@';
    out += SessionStore::formatSeconds(static_cast<double>(a.sec) + static_cast<double>(a.nsec) / 1e9);
}

std::string stampIn(const Folder* folder, const fs::path& main, const std::vector<fs::path>& extra) {
    std::string out;
    appendItem(out, folder, main);
    for (const auto& file : extra) {
        out += '|';
        appendItem(out, folder, file);
    }
    return out;
}

// Whether the file was modified at or after `since`; an unreadable time is
// infinitely old. Compared in nanoseconds so a time equal to the file's passes.
bool modifiedAtOrAfter(const Folder* folder, const fs::path& file, Time since) {
    Attributes a = attributes(folder, file.native());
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

// The attributes of the folder that holds a transcript's side-chain files,
// "<transcript without its extension>/subagents".
Attributes subagentFolder(const Folder* folder, const fs::path& transcript) {
    const std::string& p = transcript.native();
    std::string_view name = std::string_view(p).substr(p.rfind('/') + 1);  // npos + 1 == 0
    auto dot = name.rfind('.');
    std::size_t stemEnd = p.size() - name.size() + (dot == std::string_view::npos || dot == 0 ? name.size() : dot);
    std::string sub = p.substr(0, stemEnd);
    sub += "/subagents";
    return attributes(folder, sub);
}

std::int64_t wallSeconds() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec);
}

bool hasRequests(const SessionData& s) { return !s.main.empty() || !s.side.empty(); }

// The items of a stamp after the main file's: the side-chain files'.
std::string_view extraItems(std::string_view stamp) {
    const auto bar = stamp.find('|');
    return bar == std::string_view::npos ? std::string_view{} : stamp.substr(bar);
}

// A set of request ids by their hashes, open addressing: a count puts every
// request of every session through it, so it allocates once and touches little
// memory. Equal hashes are told apart by the ids themselves.
class IdTable {
public:
    explicit IdTable(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity < expected + expected / 2) capacity *= 2;
        slots_.resize(capacity);
        mask_ = capacity - 1;
    }
    void clear() {
        if (used_) std::fill(slots_.begin(), slots_.end(), Slot{});
        used_ = false;
    }
    // False when the id is in the set already.
    bool insert(std::uint64_t hash, const std::string& id) {
        used_ = true;
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (!slot.id) {
                slot = Slot{hash, &id};
                return true;
            }
            if (slot.hash == hash && *slot.id == id) return false;
        }
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        const std::string* id = nullptr;
    };
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    bool used_ = false;
};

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
    return stampIn(nullptr, main, extra);
}

SessionStore::Sources SessionStore::Sources::from(ClaudeCodeReader claude, CodexReader codex,
                                                  OpenCodeReader opencode) {
    Sources s;
    s.claudeFiles = [claude] { return claude.sessionFiles(); };
    s.claudeSubagents = [](const fs::path& file) { return ClaudeCodeReader::subagentFiles(file); };
    s.claudeRead = [claude](const fs::path& file, JSONL::ReadResult* status,
                            std::optional<ClaudeCodeReader::Checkpoint>* checkpoint) {
        return claude.readSession(file, true, status, checkpoint);
    };
    s.claudeResume = [claude](const SessionData& previous, const ClaudeCodeReader::Checkpoint& checkpoint,
                              std::optional<ClaudeCodeReader::Checkpoint>* next) {
        return claude.resume(previous, checkpoint, next);
    };
    s.codexFiles = [codex] { return codex.sessionFiles(); };
    s.codexRead = [codex](const fs::path& file, JSONL::ReadResult* status) { return codex.readSession(file, status); };
    // OpenCode's folder is listed at every load, so a database (or a channel's)
    // that appears later is found.
    if (opencode.hasLocation()) {
        s.opencodeDatabase = opencode.databaseURL ? *opencode.databaseURL
                                                  : opencode.dataFolder.value_or(fs::path()) / "opencode.db";
        s.opencodeFiles = [opencode] { return opencode.databases(); };
    }
    s.opencodeRead = [opencode](JSONL::ReadResult* status) { return opencode.readSessions(status); };
    return s;
}

SessionStore::Sources SessionStore::Sources::withDefaultFolders() {
    // The Codex reader finds a fork's parent among the rollouts of its roots,
    // so its reads take the roots of the latest listing.
    struct Codex {
        std::mutex lock;
        CodexReader reader;
    };
    auto codex = std::make_shared<Codex>();
    Sources s = from(ClaudeCodeReader(), codex->reader, OpenCodeReader());
    s.claudeFiles = [] { return ClaudeCodeReader().sessionFiles(); };
    const auto current = [codex] {
        std::lock_guard guard(codex->lock);
        return codex->reader;
    };
    s.codexFiles = [codex, current] {
        {
            std::lock_guard guard(codex->lock);
            codex->reader.roots = CodexReader::defaultRoots();
        }
        return current().sessionFiles();
    };
    s.codexRead = [current](const fs::path& file, JSONL::ReadResult* status) {
        return current().readSession(file, status);
    };
    return s;
}

SessionStore::SessionStore(ClaudeCodeReader claude, CodexReader codex)
    : sources_(Sources::from(std::move(claude), std::move(codex), OpenCodeReader())) {}

SessionStore::SessionStore(Sources sources) : sources_(std::move(sources)) {}

SessionStore::Sessions SessionStore::load(const std::set<Agent>& agents, std::optional<Time> modifiedSince) {
    struct Work {
        fs::path file;
        Agent agent;
        const Folder* folder;
    };
    Folders folders;
    std::vector<Work> work;
    if (agents.count(Agent::claudeCode) && sources_.claudeFiles)
        for (auto& f : sources_.claudeFiles()) {
            const Folder* folder = folders.of(f);
            work.push_back({std::move(f), Agent::claudeCode, folder});
        }
    if (agents.count(Agent::codex) && sources_.codexFiles)
        for (auto& f : sources_.codexFiles()) {
            const Folder* folder = folders.of(f);
            work.push_back({std::move(f), Agent::codex, folder});
        }

    if (modifiedSince) {
        std::erase_if(work, [&](const Work& w) { return !modifiedAtOrAfter(w.folder, w.file, *modifiedSince); });
    }

    // One parallel iteration per file: its stamp, a look-up, and a parse only
    // when the stamp moved. A transcript's side-chain folder is listed again
    // only when its modification time moved.
    Sessions slots(work.size());
    const std::int64_t now = wallSeconds();
    tbb::parallel_for(std::size_t(0), work.size(), [&](std::size_t i) {
        const Work& w = work[i];
        std::optional<Entry> cached;
        {
            std::shared_lock guard(lock_);
            auto it = cache_.find(w.file.native());
            if (it != cache_.end()) cached = it->second;
        }

        std::shared_ptr<const Listing> listing;
        bool trusted = false;
        if (w.agent == Agent::claudeCode && sources_.claudeSubagents) {
            Attributes sub = subagentFolder(w.folder, w.file);
            if (sub.folder) {
                if (cached && cached->subagents && cached->subagents->sec == sub.sec &&
                    cached->subagents->nsec == sub.nsec) {
                    listing = cached->subagents;
                } else {
                    auto fresh = std::make_shared<Listing>(Listing{sub.sec, sub.nsec, sources_.claudeSubagents(w.file)});
                    // A folder changed in the last moments could change again without
                    // its time moving on a coarse clock: such a listing is not reused.
                    trusted = sub.sec < now - 2;
                    if (!trusted) fresh->sec = fresh->nsec = -1;
                    listing = std::move(fresh);
                }
            }
        }
        static const std::vector<fs::path> none;
        std::string newStamp = stampIn(w.folder, w.file, listing ? listing->files : none);

        if (cached && cached->stamp == newStamp) {
            slots[i] = cached->data;
            if (trusted) {
                std::lock_guard guard(lock_);
                auto it = cache_.find(w.file.native());
                if (it != cache_.end()) it->second.subagents = std::move(listing);
            }
            return;
        }

        JSONL::ReadResult status = JSONL::ReadResult::ok;
        std::optional<ClaudeCodeReader::Checkpoint> checkpoint;
        std::shared_ptr<const SessionData> session;
        if (w.agent == Agent::claudeCode) {
            // When only the main transcript moved, and the side-chain files are
            // the ones read last time, only its appended lines are parsed.
            if (cached && cached->checkpoint && sources_.claudeResume &&
                extraItems(cached->stamp) == extraItems(newStamp) &&
                cached->checkpoint->subagents == (listing ? listing->files : none)) {
                if (auto resumed = sources_.claudeResume(*cached->data, *cached->checkpoint, &checkpoint))
                    session = std::make_shared<const SessionData>(std::move(*resumed));
            }
            if (!session) {
                checkpoint.reset();
                session = std::make_shared<const SessionData>(
                    sources_.claudeRead ? sources_.claudeRead(w.file, &status, &checkpoint) : SessionData{});
            }
        } else {
            session = std::make_shared<const SessionData>(sources_.codexRead ? sources_.codexRead(w.file, &status)
                                                                              : SessionData{});
        }
        if (status == JSONL::ReadResult::failed) {
            // A read error is not an empty log: keep what we had, and keep its old
            // stamp so the file is tried again next time.
            slots[i] = cached ? cached->data : session;
            return;
        }
        std::shared_ptr<const ClaudeCodeReader::Checkpoint> mark;
        if (checkpoint) mark = std::make_shared<const ClaudeCodeReader::Checkpoint>(std::move(*checkpoint));
        {
            std::lock_guard guard(lock_);
            cache_.insert_or_assign(w.file.native(),
                                    Entry{std::move(newStamp), session, std::move(listing), std::move(mark)});
        }
        slots[i] = std::move(session);
    });

    Sessions result;
    result.reserve(slots.size());
    for (auto& s : slots)
        if (s && hasRequests(*s)) result.push_back(std::move(s));

    if (agents.count(Agent::opencode) && sources_.opencodeDatabase) {
        std::vector<fs::path> files;
        for (fs::path& db : sources_.opencodeFiles ? sources_.opencodeFiles()
                                                   : std::vector<fs::path>{*sources_.opencodeDatabase}) {
            fs::path wal = db;
            wal += "-wal";
            files.push_back(std::move(db));
            files.push_back(std::move(wal));
        }
        std::string newStamp =
            files.empty() ? std::string() : stamp(files.front(), std::vector<fs::path>(files.begin() + 1, files.end()));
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
    return countOnce(std::move(result));
}

SessionStore::Sessions SessionStore::countOnce(Sessions sessions) {
    if (sessions.size() == countedFrom_.size() &&
        std::equal(sessions.begin(), sessions.end(), countedFrom_.begin()))
        return counted_;

    // Digests of the sessions read since the last count.
    std::unordered_map<const SessionData*, Digest> digests;
    digests.reserve(sessions.size());
    std::size_t requests = 0;
    for (const Session& session : sessions) {
        const SessionData& s = *session;
        requests += s.main.size() + s.side.size();
        if (digests.count(&s)) continue;
        if (auto old = digests_.find(&s); old != digests_.end()) {
            digests.emplace(&s, std::move(old->second));
            continue;
        }
        Digest d;
        std::optional<Time> last = s.lastActivity();
        for (const APIRequest& r : s.side)
            if (!last || r.timestamp > *last) last = r.timestamp;
        d.last = last.value_or(Dates::distantPast());
        const std::hash<std::string_view> hash;
        d.main.reserve(s.main.size());
        for (const APIRequest& r : s.main) d.main.push_back(hash(r.id));
        d.side.reserve(s.side.size());
        for (const APIRequest& r : s.side) d.side.push_back(hash(r.id));
        digests.emplace(&s, std::move(d));
    }

    // Who holds an id first: the agent, then the earliest last activity, then
    // the file; the session id and the place in the list only settle ties
    // between sessions of one file.
    struct Rank {
        const SessionData* session;
        const Digest* digest;
        std::size_t index;
    };
    std::vector<Rank> ranks;
    ranks.reserve(sessions.size());
    for (std::size_t i = 0; i < sessions.size(); ++i)
        ranks.push_back({sessions[i].get(), &digests.at(sessions[i].get()), i});
    std::sort(ranks.begin(), ranks.end(), [](const Rank& a, const Rank& b) {
        if (a.session->agent != b.session->agent) return a.session->agent < b.session->agent;
        if (a.digest->last != b.digest->last) return a.digest->last < b.digest->last;
        if (int c = a.session->file.native().compare(b.session->file.native())) return c < 0;
        if (int c = a.session->id.compare(b.session->id)) return c < 0;
        return a.index < b.index;
    });

    Sessions out = sessions;
    std::unordered_map<const SessionData*, Trimmed> trimmed;
    IdTable ids(requests);
    std::optional<Agent> agent;
    std::vector<std::uint32_t> droppedMain, droppedSide;
    for (const Rank& rank : ranks) {
        if (agent != rank.session->agent) {
            ids.clear();
            agent = rank.session->agent;
        }
        const SessionData& s = *rank.session;
        droppedMain.clear();
        droppedSide.clear();
        for (std::size_t i = 0; i < s.main.size(); ++i)
            if (!ids.insert(rank.digest->main[i], s.main[i].id)) droppedMain.push_back(static_cast<std::uint32_t>(i));
        for (std::size_t i = 0; i < s.side.size(); ++i)
            if (!ids.insert(rank.digest->side[i], s.side[i].id)) droppedSide.push_back(static_cast<std::uint32_t>(i));
        if (droppedMain.empty() && droppedSide.empty()) continue;

        // The same session losing the same requests as last time stays shared.
        Session& slot = out[rank.index];
        auto last = trimmed_.find(&s);
        if (last != trimmed_.end() && last->second.main == droppedMain && last->second.side == droppedSide) {
            slot = last->second.data;
        } else {
            auto copy = std::make_shared<SessionData>();
            copy->id = s.id;
            copy->agent = s.agent;
            copy->project = s.project;
            copy->file = s.file;
            copy->title = s.title;
            copy->cacheTouches = s.cacheTouches;
            copy->reportedCostUSD = s.reportedCostUSD;
            copy->contextWindow = s.contextWindow;
            copy->firstPromptText = s.firstPromptText;
            // It repeats an earlier session's requests: it went on from there.
            copy->resumed = true;
            const auto keep = [](const std::vector<APIRequest>& from, const std::vector<std::uint32_t>& dropped) {
                std::vector<APIRequest> kept;
                kept.reserve(from.size() - dropped.size());
                auto next = dropped.begin();
                for (std::size_t i = 0; i < from.size(); ++i) {
                    if (next != dropped.end() && *next == i) ++next;
                    else kept.push_back(from[i]);
                }
                return kept;
            };
            copy->main = keep(s.main, droppedMain);
            copy->side = keep(s.side, droppedSide);
            slot = std::move(copy);
        }
        trimmed.insert_or_assign(&s, Trimmed{droppedMain, droppedSide, slot});
    }

    Sessions result;
    result.reserve(out.size());
    for (auto& s : out)
        if (hasRequests(*s)) result.push_back(std::move(s));
    countedFrom_ = std::move(sessions);
    counted_ = result;
    trimmed_ = std::move(trimmed);
    digests_ = std::move(digests);
    return result;
}

}  // namespace RozuVadi
