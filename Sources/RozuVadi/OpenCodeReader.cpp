#include "RozuVadi/OpenCodeReader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <sqlite3.h>
#include <simdjson.h>

#include "RozuVadi/AppPaths.hpp"

namespace RozuVadi {

namespace fs = std::filesystem;
using simdjson::dom::object;

namespace {

// Fixed statement texts: nothing from outside ever becomes part of the SQL.
// Columns are found by name, so a table with more, fewer or reordered columns
// still gives what it holds.
constexpr const char* kTablesSQL =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
    "('session', 'message', 'session_v2', 'session_message')";
constexpr const char* kSessionsSQL = "SELECT * FROM session";
constexpr const char* kMessagesSQL = "SELECT * FROM message";
// An upgrade copies messages into the newer table under the same ids; the old
// rows of those are left out here rather than parsed and dropped.
constexpr const char* kOldMessagesSQL =
    "SELECT * FROM message WHERE id NOT IN (SELECT id FROM session_message WHERE id IS NOT NULL)";
constexpr const char* kSessionsV2SQL = "SELECT * FROM session_v2";
constexpr const char* kMessagesV2SQL = "SELECT * FROM session_message";
// One session's rows from a moment on (?1 the session, ?2 the moment in
// milliseconds), found through the tables' session index. A table without the
// columns these name is read whole and its rows picked by session.
constexpr const char* kTailMessagesSQL =
    "SELECT * FROM message WHERE session_id = ?1 AND (time_created >= ?2 OR time_created IS NULL)";
constexpr const char* kTailOldMessagesSQL =
    "SELECT * FROM message WHERE session_id = ?1 AND (time_created >= ?2 OR time_created IS NULL) "
    "AND NOT EXISTS (SELECT 1 FROM session_message AS newer WHERE newer.id = message.id)";
constexpr const char* kTailMessagesV2SQL =
    "SELECT * FROM session_message WHERE session_id = ?1 AND (time_created >= ?2 OR time_created IS NULL)";

constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kMainDatabase = "opencode.db";

struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Column value as text; NULL (or no such column) reads as the empty text. The
// view lives until the statement steps again.
std::string_view column(sqlite3_stmt* s, int i) {
    if (i < 0) return {};
    const unsigned char* p = sqlite3_column_text(s, i);
    if (!p) return {};
    const int n = sqlite3_column_bytes(s, i);
    return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n > 0 ? n : 0)};
}

std::optional<std::int64_t> integerColumn(sqlite3_stmt* s, int i) {
    if (i < 0 || sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(s, i);
}

int columnIndex(sqlite3_stmt* s, std::string_view name) {
    const int n = sqlite3_column_count(s);
    for (int i = 0; i < n; ++i) {
        const char* c = sqlite3_column_name(s, i);
        if (c && name == c) return i;
    }
    return -1;
}

std::optional<double> numberMember(object obj, std::string_view key) {
    auto v = jsonMember(obj, key);
    if (!v || !v->is_number()) return std::nullopt;
    double d = 0;
    if (v->get_double().get(d) != simdjson::SUCCESS) return std::nullopt;
    return d;
}

// How a query went. A table or column that is not there is the database's
// shape, not a failure; a lock, a corrupt page or an I/O error is.
enum class Outcome { done, skipped, failed };

Outcome outcomeOf(int rc) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE) return Outcome::done;
    return (rc & 0xFF) == SQLITE_ERROR ? Outcome::skipped : Outcome::failed;
}

// Steps through every row; `start` sees the prepared statement first (to find
// its columns) and may decline the query.
template <typename StartFn, typename RowFn>
Outcome runQuery(sqlite3* db, const char* sql, StartFn&& start, RowFn&& row) {
    sqlite3_stmt* raw = nullptr;
    const int prepared = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    Statement stmt(raw);
    if (prepared != SQLITE_OK) return outcomeOf(prepared);
    if (!start(stmt.get())) return Outcome::skipped;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) row(stmt.get());
    return outcomeOf(rc);
}

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// Table generations, in the order they are read: the newer one first, so a
// message that an upgrade copied is taken from the table OpenCode now keeps.
enum Generation : int { fromMessage = 0, v2 = 1, v1 = 2 };

struct SessionColumns {
    int id = -1, directory = -1, title = -1, created = -1, forkSource = -1;
    bool find(sqlite3_stmt* s) {
        id = columnIndex(s, "id");
        directory = columnIndex(s, "directory");
        title = columnIndex(s, "title");
        created = columnIndex(s, "time_created");
        forkSource = columnIndex(s, "fork_session_id");
        return id >= 0;
    }
};

struct MessageColumns {
    int id = -1, session = -1, data = -1, created = -1, seq = -1, type = -1;
    bool find(sqlite3_stmt* s) {
        id = columnIndex(s, "id");
        session = columnIndex(s, "session_id");
        data = columnIndex(s, "data");
        created = columnIndex(s, "time_created");
        seq = columnIndex(s, "seq");
        type = columnIndex(s, "type");
        return id >= 0 && session >= 0 && data >= 0;
    }
};

class Reading {
public:
    explicit Reading(bool severalDatabases) : severalDatabases_(severalDatabases) {}

    void session(sqlite3_stmt* s, const SessionColumns& c, const fs::path& file, std::size_t db, Generation gen) {
        const std::string_view id = column(s, c.id);
        auto it = index_.find(id);
        Session* target;
        if (it == index_.end()) {
            target = &add(id, file, db, gen);
        } else {
            // A session keeps the row it was first read from (the newer table, the
            // earlier database); a later row of that same table replaces it.
            target = &sessions_[it->second];
            if (target->gen != fromMessage && !(target->db == db && target->gen == gen)) return;
            if (target->gen == fromMessage) target->db = db;
            target->gen = gen;
        }
        target->data.project.assign(column(s, c.directory));
        target->data.title = Text::prefix(column(s, c.title), titleCharacterLimit);
        target->created = integerColumn(s, c.created);
        target->forkSource.assign(column(s, c.forkSource));
    }

    void message(sqlite3_stmt* s, const MessageColumns& c, const fs::path& file, std::size_t db, Generation gen) {
        const std::string_view messageId = column(s, c.id);
        // Only several databases can repeat an id (a copied database); each
        // table's own ids are unique and the old table leaves out the newer one's.
        if (severalDatabases_ && !seen_.emplace(messageId).second) return;
        auto parsed = JSONL::parseObject(column(s, c.data));
        if (!parsed) return;
        const object data = *parsed;

        // The newer tables keep the role in a column of its own.
        std::optional<std::string_view> role;
        if (gen == v2 && !column(s, c.type).empty()) role = column(s, c.type);
        else role = jsonStr(data, "role");

        Message m;
        m.time = integerColumn(s, c.created).value_or(0);
        m.seq = integerColumn(s, c.seq).value_or(0);
        m.idAt = ids_.size();
        m.idSize = messageId.size();
        if (role == "user") {
            ids_.append(messageId);
            if (auto time = jsonDict(data, "time"))
                if (auto ms = numberMember(*time, "created"))
                    m.at = Time(std::chrono::microseconds(clampToInt64(std::round(*ms * 1000.0))));
            if (!m.at)
                if (auto row = integerColumn(s, c.created))
                    m.at = Time(std::chrono::microseconds(satMul(*row, std::int64_t{1000})));
            m.session = sessionFor(column(s, c.session), messageId, data, file, db, m);
            messages_.push_back(std::move(m));
            return;
        }
        if (role != "assistant") return;
        const auto tokens = jsonDict(data, "tokens");
        if (!tokens) return;

        const auto cache = jsonDict(*tokens, "cache");
        const std::int64_t input = jsonCount(*tokens, "input");
        const std::int64_t write = cache ? jsonCount(*cache, "write") : 0;
        const std::int64_t read = cache ? jsonCount(*cache, "read") : 0;
        const std::int64_t output = jsonCount(*tokens, "output");
        const std::int64_t reasoning = jsonCount(*tokens, "reasoning");
        const std::int64_t withoutReasoning = satAdd(satAdd(satAdd(input, write), read), output);
        if (satAdd(withoutReasoning, reasoning) < 1) return;

        // Requests go straight into their session, in the order read; finish()
        // puts them in order and drops the copies.
        ids_.append(messageId);
        m.session = sessionFor(column(s, c.session), messageId, data, file, db, m);
        std::vector<APIRequest>& main = sessions_[m.session].data.main;
        m.slot = main.size();
        m.request = static_cast<std::int64_t>(requestCount_++);
        APIRequest& r = main.emplace_back();
        r.id.assign(messageId);
        r.agent = Agent::opencode;
        r.sessionId.assign(column(s, c.session));
        double createdMs = 0;
        if (auto time = jsonDict(data, "time")) createdMs = numberMember(*time, "created").value_or(0);
        // Milliseconds straight to microseconds: going through seconds as a
        // double could lose the last microsecond to rounding.
        r.timestamp = Time(std::chrono::microseconds(clampToInt64(std::round(createdMs * 1000.0))));
        std::optional<std::string_view> model = jsonStr(data, "modelID");
        if (!model)
            if (auto named = jsonDict(data, "model")) model = jsonStr(*named, "id");
        r.model.assign(model.value_or(kUnknown));
        r.usage.uncachedInput = input;
        r.usage.cacheWriteShort = write;
        r.usage.cacheWriteLong = 0;
        r.usage.cacheRead = read;
        // Newer rows count reasoning apart from output, older ones inside it; the
        // total tells which. Without a total, reasoning is taken to be apart.
        const auto total = numberMember(*tokens, "total");
        const bool reasoningInOutput = reasoning != 0 && total && *total == static_cast<double>(withoutReasoning);
        r.usage.output = reasoningInOutput ? output : satAdd(output, reasoning);
        r.usage.reasoning = reasoning;
        // OpenCode does not say how long its cache writes live.
        // A cost is money spent: one below zero (a broken or forged row) is nothing spent.
        if (auto cost = numberMember(data, "cost")) r.reportedCost = std::max(0.0, *cost);

        messages_.push_back(m);
    }

    // The last user message of a session and whether a counted request followed it.
    struct LastUser {
        bool found = false;
        std::optional<Time> at;
        std::int64_t row = 0;
        bool open = false;
    };

    // `lastUsers` (when given) receives one entry per session, in the result's order.
    std::vector<SessionData> finish(std::vector<LastUser>* lastUsers = nullptr) {
        if (lastUsers) lastUsers->assign(sessions_.size(), LastUser{});
        // A session the tables do not date is as old as its oldest message.
        for (Session& s : sessions_) s.since = s.created.value_or(std::numeric_limits<std::int64_t>::max());
        for (const Message& m : messages_) {
            Session& s = sessions_[m.session];
            if (!s.created) s.since = std::min(s.since, m.time);
        }
        // A session without a folder of its own takes its oldest message's.
        for (Session& s : sessions_) {
            if (s.gen != fromMessage && !s.data.project.empty()) continue;
            if (s.cwd) s.data.project = std::move(s.cwd->folder);
            else if (s.gen == fromMessage) s.data.project = kUnknown;
        }
        std::sort(messages_.begin(), messages_.end(), [this](const Message& a, const Message& b) {
            if (a.session != b.session) return a.session < b.session;
            if (a.time != b.time) return a.time < b.time;
            if (a.seq != b.seq) return a.seq < b.seq;
            return idOf(a) < idOf(b);
        });
        const std::vector<bool> copied = copies();

        // Each session's requests in message order, without the copies. A user
        // message lends its (unread) prompt to the next counted request.
        for (std::size_t begin = 0, end = 0; begin < messages_.size(); begin = end) {
            const std::size_t session = messages_[begin].session;
            std::size_t kept = 0, requests = 0;
            for (end = begin; end < messages_.size() && messages_[end].session == session; ++end) {
                if (messages_[end].request >= 0) ++requests;
                if (counted(messages_[end], copied)) ++kept;
            }
            // A fork goes on from the history it copied.
            if (kept < requests || !sessions_[session].forkSource.empty()) sessions_[session].data.resumed = true;
            std::vector<APIRequest>& main = sessions_[session].data.main;
            std::vector<APIRequest> ordered;
            ordered.reserve(kept);
            bool userWaiting = false;
            for (std::size_t i = begin; i < end; ++i) {
                const Message& m = messages_[i];
                if (m.request < 0) {
                    userWaiting = true;
                    if (lastUsers) (*lastUsers)[session] = LastUser{true, m.at, m.time, true};
                } else if (counted(m, copied)) {
                    if (lastUsers) (*lastUsers)[session].open = false;
                    APIRequest& r = main[m.slot];
                    if (userWaiting) {
                        r.prompt = PromptInfo{};
                        userWaiting = false;
                    }
                    ordered.push_back(std::move(r));
                }
            }
            main = std::move(ordered);
        }

        std::vector<SessionData> out;
        out.reserve(sessions_.size());
        for (Session& s : sessions_) out.push_back(std::move(s.data));
        return out;
    }

private:
    struct Session {
        SessionData data;
        std::size_t db = 0;
        Generation gen = fromMessage;
        std::optional<std::int64_t> created;  // as the table gives it
        std::int64_t since = 0;               // the same, or its oldest message's time
        std::string forkSource;               // the session a newer-table fork was made from
        struct Folder {
            std::int64_t time, seq;
            std::string id;
            std::string folder;
        };
        std::optional<Folder> cwd;  // of its oldest message that names one
    };
    struct Message {
        std::size_t session = 0;
        std::int64_t time = 0;
        std::int64_t seq = 0;
        std::int64_t request = -1;  // the request's number; -1 for a user message
        std::size_t slot = 0;       // where its session's list holds the request
        std::size_t idAt = 0, idSize = 0;  // the message id's place in ids_
        std::optional<Time> at;            // a user message's own time
    };
    std::string_view idOf(const Message& m) const { return std::string_view(ids_).substr(m.idAt, m.idSize); }

    static bool counted(const Message& m, const std::vector<bool>& copied) {
        return m.request >= 0 && !copied[static_cast<std::size_t>(m.request)];
    }
    const APIRequest& requestOf(const Message& m) const { return sessions_[m.session].data.main[m.slot]; }

    Session& add(std::string_view id, const fs::path& file, std::size_t db, Generation gen) {
        Session s;
        s.data.id.assign(id);
        s.data.agent = Agent::opencode;
        s.data.file = file;
        s.db = db;
        s.gen = gen;
        index_.emplace(s.data.id, sessions_.size());
        sessions_.push_back(std::move(s));
        return sessions_.back();
    }

    // The session a message belongs to, made when no table listed it.
    std::size_t sessionFor(std::string_view id, std::string_view messageId, object data, const fs::path& file,
                           std::size_t db, const Message& m) {
        std::size_t at;
        if (lastSession_ < sessions_.size() && sessions_[lastSession_].data.id == id) {
            at = lastSession_;
        } else if (auto it = index_.find(id); it != index_.end()) {
            at = it->second;
        } else {
            at = sessions_.size();
            add(id, file, db, fromMessage);
        }
        lastSession_ = at;
        Session& s = sessions_[at];
        if (s.gen == fromMessage || s.data.project.empty()) {
            std::optional<std::string_view> cwd;
            if (auto path = jsonDict(data, "path")) cwd = jsonStr(*path, "cwd");
            if (cwd && !cwd->empty() &&
                (!s.cwd || std::tuple(m.time, m.seq, messageId) <
                               std::tuple(s.cwd->time, s.cwd->seq, std::string_view(s.cwd->id))))
                s.cwd = Session::Folder{m.time, m.seq, std::string(messageId), std::string(*cwd)};
        }
        return at;
    }

    // Whether `a` was made, through one or more forks, from `ancestor`.
    bool forkedFrom(std::size_t a, std::size_t ancestor) const {
        for (std::size_t steps = 0; steps < sessions_.size(); ++steps) {
            const std::string& source = sessions_[a].forkSource;
            if (source.empty()) return false;
            auto it = index_.find(source);
            if (it == index_.end()) return false;
            a = it->second;
            if (a == ancestor) return true;
        }
        return false;
    }

    // Whether a message found in sessions a and b was first written in a: the
    // fork's source before the fork, else the older session.
    bool writtenFirstIn(std::size_t a, std::size_t b) const {
        if (forkedFrom(b, a)) return true;
        if (forkedFrom(a, b)) return false;
        const Session& x = sessions_[a];
        const Session& y = sessions_[b];
        return std::tie(x.since, x.data.id) < std::tie(y.since, y.data.id);
    }

    // Requests that a fork copied from an earlier session: same creation time,
    // model, token counts and cost as a request there. Within one session equal
    // requests are distinct ones and all count.
    std::vector<bool> copies() const {
        std::vector<bool> copied(requestCount_, false);
        // Requests in the order of what a copy keeps, so copies lie side by side.
        auto key = [](const APIRequest& r) {
            const TokenUsage& u = r.usage;
            return std::tie(r.timestamp, r.model, u.uncachedInput, u.cacheWriteShort, u.cacheRead, u.output,
                            u.reasoning, r.reportedCost);
        };
        std::vector<std::uint32_t> order;
        for (std::size_t i = 0; i < messages_.size(); ++i)
            // Without a time there is nothing to tell a copy by.
            if (messages_[i].request >= 0 && requestOf(messages_[i]).timestamp != Time{})
                order.push_back(static_cast<std::uint32_t>(i));
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return key(requestOf(messages_[a])) < key(requestOf(messages_[b]));
        });
        for (std::size_t begin = 0, end = 0; begin < order.size(); begin = end) {
            const auto k = key(requestOf(messages_[order[begin]]));
            std::size_t owner = messages_[order[begin]].session;
            bool shared = false;
            for (end = begin + 1; end < order.size() && key(requestOf(messages_[order[end]])) == k; ++end) {
                const std::size_t session = messages_[order[end]].session;
                if (session == owner) continue;
                shared = true;
                if (writtenFirstIn(session, owner)) owner = session;
            }
            if (!shared) continue;
            for (std::size_t i = begin; i < end; ++i) {
                const Message& m = messages_[order[i]];
                if (m.session != owner) copied[static_cast<std::size_t>(m.request)] = true;
            }
        }
        return copied;
    }

    std::vector<Session> sessions_;
    StringMap<std::size_t> index_;
    std::vector<Message> messages_;
    std::size_t requestCount_ = 0;
    std::string ids_;  // every message's id, one after the other
    bool severalDatabases_;
    StringSet seen_;  // ids read so far, kept only when several databases are read
    std::size_t lastSession_ = static_cast<std::size_t>(-1);
};

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Which rows a reading wants: one session's, created at `since` or later.
struct TailFilter {
    std::string_view session;
    std::int64_t since = std::numeric_limits<std::int64_t>::min();
};

// One database into the reading. Tables are read newest generation first.
// With a filter, only that session's messages are read, and no session table.
JSONL::ReadResult readDatabase(const fs::path& file, std::size_t db, std::chrono::milliseconds busyTimeout,
                               Reading& reading, const TailFilter* filter = nullptr) {
    sqlite3* raw = nullptr;
    const std::string uri = OpenCodeReader::sqliteURI(file);
    const int opened = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    Database handle(raw);  // closed also after a failed open
    if (opened != SQLITE_OK) {
        std::error_code ec;
        const bool gone = fs::symlink_status(file, ec).type() == fs::file_type::not_found;
        return gone ? JSONL::ReadResult::missing : JSONL::ReadResult::failed;
    }
    const auto timeout = busyTimeout.count();
    sqlite3_busy_timeout(handle.get(), timeout < 0                                  ? 0
                                       : timeout > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                                                   : static_cast<int>(timeout));

    bool session = false, message = false, sessionV2 = false, messageV2 = false;
    const Outcome listed = runQuery(
        handle.get(), kTablesSQL, [](sqlite3_stmt*) { return true; },
        [&](sqlite3_stmt* s) {
            const std::string_view name = column(s, 0);
            session |= name == "session";
            message |= name == "message";
            sessionV2 |= name == "session_v2";
            messageV2 |= name == "session_message";
        });
    // Locked, corrupt or not a database at all.
    if (listed != Outcome::done) return JSONL::ReadResult::failed;

    bool failed = false;
    auto sessions = [&](const char* sql, Generation gen) {
        SessionColumns c;
        failed |= runQuery(
                      handle.get(), sql, [&](sqlite3_stmt* s) { return c.find(s); },
                      [&](sqlite3_stmt* s) { reading.session(s, c, file, db, gen); }) == Outcome::failed;
    };
    auto messages = [&](const char* sql, Generation gen, const char* tailSQL) {
        MessageColumns c;
        if (filter) {
            // Bound, never spliced: a session id is only ever a value.
            const Outcome o = runQuery(
                handle.get(), tailSQL,
                [&](sqlite3_stmt* s) {
                    sqlite3_bind_text(s, 1, filter->session.data(), static_cast<int>(filter->session.size()),
                                      SQLITE_TRANSIENT);
                    sqlite3_bind_int64(s, 2, filter->since);
                    return c.find(s);
                },
                [&](sqlite3_stmt* s) { reading.message(s, c, file, db, gen); });
            failed |= o == Outcome::failed;
            if (o != Outcome::skipped) return o;
        }
        const Outcome o = runQuery(
            handle.get(), sql, [&](sqlite3_stmt* s) { return c.find(s); },
            [&](sqlite3_stmt* s) {
                if (!filter || column(s, c.session) == filter->session) reading.message(s, c, file, db, gen);
            });
        failed |= o == Outcome::failed;
        return o;
    };
    if (sessionV2 && !filter) sessions(kSessionsV2SQL, v2);
    if (session && !filter) sessions(kSessionsSQL, v1);
    if (messageV2) messages(kMessagesV2SQL, v2, kTailMessagesV2SQL);
    // Without an id column in the newer table, the old one is read whole.
    if (message && (!messageV2 || messages(kOldMessagesSQL, v1, kTailOldMessagesSQL) == Outcome::skipped))
        messages(kMessagesSQL, v1, kTailMessagesSQL);
    return failed ? JSONL::ReadResult::failed : JSONL::ReadResult::ok;
}

// A regular file (links followed) not yet in `files`; same device and inode
// means the same file under another name.
void addDatabase(std::vector<fs::path>& files, std::vector<std::pair<dev_t, ino_t>>& ids, const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
    ids.push_back(id);
    files.push_back(file);
}

}  // namespace

OpenCodeReader::OpenCodeReader(std::optional<fs::path> given) : databaseURL(std::move(given)) {
    if (databaseURL) return;
    dataFolder = defaultDataFolder();
    const char* named = std::getenv("OPENCODE_DB");
    if (named && *named) {
        const fs::path p(named);
        namedDatabase = p.is_absolute() ? p : *dataFolder / p;
    }
}

fs::path OpenCodeReader::defaultDataFolder() {
    // Set means set: an empty XDG_DATA_HOME is taken as the (relative) empty path.
    const char* env = std::getenv("XDG_DATA_HOME");
    const fs::path data = env ? fs::path(env) : AppPaths::home() / ".local/share";
    return data / "opencode";
}

std::vector<fs::path> OpenCodeReader::databases() const {
    if (databaseURL) return {*databaseURL};
    std::vector<fs::path> files;
    std::vector<std::pair<dev_t, ino_t>> ids;
    if (dataFolder) {
        addDatabase(files, ids, *dataFolder / kMainDatabase);
        std::vector<fs::path> channels;
        std::error_code ec;
        for (fs::directory_iterator it(*dataFolder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.size() > 12 && name.starts_with("opencode-") && name.ends_with(".db"))
                channels.push_back(it->path());
        }
        std::sort(channels.begin(), channels.end());
        for (const fs::path& f : channels) addDatabase(files, ids, f);
    }
    if (namedDatabase) addDatabase(files, ids, *namedDatabase);
    return files;
}

std::string OpenCodeReader::sqliteURI(const fs::path& database) {
    std::error_code ec;
    fs::path absolute = fs::absolute(database, ec);
    if (ec) absolute = database;
    const std::string& raw = absolute.native();
    static constexpr char hex[] = "0123456789ABCDEF";
    // "file://" plus an absolute path leaves the authority empty, so a path that
    // starts with "//" is never read as a host name.
    std::string uri = raw.starts_with('/') ? "file://" : "file:";
    uri.reserve(uri.size() + raw.size() * 3 + 8);
    for (char ch : raw) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c) || c == '/') {
            uri += ch;
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 0x0F];
        }
    }
    uri += "?mode=ro";
    return uri;
}

std::vector<SessionData> OpenCodeReader::readSessions(JSONL::ReadResult* status) const {
    const std::vector<fs::path> files = databases();
    Reading reading(files.size() > 1);
    bool anyRead = false, anyFailed = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const JSONL::ReadResult r = readDatabase(files[i], i, busyTimeout, reading);
        anyRead |= r == JSONL::ReadResult::ok;
        anyFailed |= r == JSONL::ReadResult::failed;
    }
    if (status)
        *status = anyFailed ? JSONL::ReadResult::failed : anyRead ? JSONL::ReadResult::ok : JSONL::ReadResult::missing;
    return reading.finish();
}

OpenCodeReader::Tail OpenCodeReader::readTail(std::string_view sessionId, std::optional<std::int64_t> sinceMs,
                                              JSONL::ReadResult* status) const {
    const std::vector<fs::path> files = databases();
    Reading reading(files.size() > 1);
    TailFilter filter{sessionId};
    if (sinceMs) filter.since = *sinceMs;
    bool anyRead = false, anyFailed = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const JSONL::ReadResult r = readDatabase(files[i], i, busyTimeout, reading, &filter);
        anyRead |= r == JSONL::ReadResult::ok;
        anyFailed |= r == JSONL::ReadResult::failed;
    }
    if (status)
        *status = anyFailed ? JSONL::ReadResult::failed : anyRead ? JSONL::ReadResult::ok : JSONL::ReadResult::missing;
    std::vector<Reading::LastUser> lastUsers;
    std::vector<SessionData> sessions = reading.finish(&lastUsers);
    Tail tail;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (sessions[i].id != sessionId) continue;
        tail.session = std::move(sessions[i]);
        if (lastUsers[i].found) {
            tail.lastPrompt = lastUsers[i].at.value_or(Dates::distantPast());
            tail.lastPromptRow = lastUsers[i].row;
            tail.promptOpen = lastUsers[i].open;
        }
        break;
    }
    if (tail.session.id.empty()) {
        tail.session.id.assign(sessionId);
        tail.session.agent = Agent::opencode;
    }
    return tail;
}

}  // namespace RozuVadi
