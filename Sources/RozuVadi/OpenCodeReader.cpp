#include "RozuVadi/OpenCodeReader.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>
#include <simdjson.h>

#include "RozuVadi/AppPaths.hpp"

namespace RozuVadi {

namespace fs = std::filesystem;
using simdjson::dom::object;

namespace {

// Fixed statement texts: nothing from outside ever becomes part of the SQL.
constexpr const char* kSessionsSQL = "SELECT id, directory, title FROM session";
constexpr const char* kMessagesSQL = "SELECT session_id, id, data FROM message ORDER BY session_id, time_created, id";

constexpr std::string_view kUnknown = "unknown";

struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Column value as text; NULL reads as the empty text. The view lives until the
// statement steps again.
std::string_view column(sqlite3_stmt* s, int i) {
    const unsigned char* p = sqlite3_column_text(s, i);
    if (!p) return {};
    const int n = sqlite3_column_bytes(s, i);
    return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n > 0 ? n : 0)};
}

Statement prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return nullptr;
    }
    return Statement(raw);
}

SessionData newSession(std::string_view id, const fs::path& file) {
    SessionData s;
    s.id.assign(id);
    s.agent = Agent::opencode;
    s.file = file;
    return s;
}

std::optional<double> numberMember(object obj, std::string_view key) {
    auto v = jsonMember(obj, key);
    if (!v || !v->is_number()) return std::nullopt;
    double d = 0;
    if (v->get_double().get(d) != simdjson::SUCCESS) return std::nullopt;
    return d;
}

class Reading {
public:
    explicit Reading(const fs::path& file) : file_(file) {}

    void sessionRow(sqlite3_stmt* s) {
        SessionData session = newSession(column(s, 0), file_);
        session.project.assign(column(s, 1));
        session.title = std::string(column(s, 2));
        auto [it, inserted] = index_.try_emplace(session.id, sessions_.size());
        if (inserted) sessions_.push_back(std::move(session));
        else sessions_[it->second] = std::move(session);
    }

    void messageRow(sqlite3_stmt* s) {
        const std::string_view sessionId = column(s, 0);
        const std::string_view messageId = column(s, 1);
        const std::string_view data = column(s, 2);
        auto parsed = JSONL::parseObject(data);
        if (!parsed) return;
        const object message = *parsed;

        const auto role = jsonStr(message, "role");
        if (role == "user") {
            userFlag(sessionId) = true;
            return;
        }
        if (role != "assistant") return;
        const auto tokens = jsonDict(message, "tokens");
        if (!tokens) return;

        const auto cache = jsonDict(*tokens, "cache");
        const std::int64_t input = jsonInt(*tokens, "input");
        const std::int64_t write = cache ? jsonInt(*cache, "write") : 0;
        const std::int64_t read = cache ? jsonInt(*cache, "read") : 0;
        const std::int64_t output = jsonInt(*tokens, "output");
        const std::int64_t reasoning = jsonInt(*tokens, "reasoning");
        if (satAdd(satAdd(satAdd(satAdd(input, write), read), output), reasoning) < 1) return;

        APIRequest r;
        r.id.assign(messageId);
        r.agent = Agent::opencode;
        r.sessionId.assign(sessionId);
        double createdMs = 0;
        if (auto time = jsonDict(message, "time")) createdMs = numberMember(*time, "created").value_or(0);
        // Milliseconds straight to microseconds: going through seconds as a
        // double could lose the last microsecond to rounding.
        r.timestamp = Time(std::chrono::microseconds(clampToInt64(std::round(createdMs * 1000.0))));
        if (auto model = jsonStr(message, "modelID")) r.model.assign(*model);
        else r.model = kUnknown;
        r.usage.uncachedInput = input;
        r.usage.cacheWriteShort = write;
        r.usage.cacheWriteLong = 0;
        r.usage.cacheRead = read;
        r.usage.output = satAdd(output, reasoning);
        r.usage.reasoning = reasoning;
        // OpenCode does not say how long its cache writes live.
        r.reportedCost = numberMember(message, "cost");

        bool& flag = userFlag(sessionId);
        if (flag) {
            // Message texts are not read, so the turn's prompt is known only to exist.
            r.prompt = PromptInfo{};
            flag = false;
        }

        if (currentSession_ == kNone) {
            if (auto it = index_.find(currentId_); it != index_.end()) {
                currentSession_ = it->second;
            } else {
                SessionData session = newSession(sessionId, file_);
                std::optional<std::string_view> cwd;
                if (auto path = jsonDict(message, "path")) cwd = jsonStr(*path, "cwd");
                session.project.assign(cwd.value_or(kUnknown));
                currentSession_ = sessions_.size();
                index_.emplace(session.id, currentSession_);
                sessions_.push_back(std::move(session));
            }
        }
        sessions_[currentSession_].main.push_back(std::move(r));
    }

    std::vector<SessionData> take() { return std::move(sessions_); }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // Messages arrive grouped by session, so the current session's flag and slot
    // are kept at hand instead of being looked up for every row.
    bool& userFlag(std::string_view sessionId) {
        if (!currentFlag_ || sessionId != currentId_) {
            currentId_.assign(sessionId);
            currentFlag_ = &userFlags_[currentId_];
            currentSession_ = kNone;
        }
        return *currentFlag_;
    }

    const fs::path& file_;
    std::vector<SessionData> sessions_;
    std::unordered_map<std::string, std::size_t> index_;
    std::unordered_map<std::string, bool> userFlags_;
    std::string currentId_;
    bool* currentFlag_ = nullptr;
    std::size_t currentSession_ = kNone;
};

// Steps through every row; false when the query stopped before its end (busy
// after the time-out, corrupt page, I/O error).
template <typename RowFn>
bool runQuery(sqlite3* db, const char* sql, RowFn&& row) {
    Statement stmt = prepare(db, sql);
    if (!stmt) return false;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) row(stmt.get());
    return rc == SQLITE_DONE;
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

OpenCodeReader::OpenCodeReader(std::optional<fs::path> given)
    : databaseURL(given ? std::move(given) : defaultDatabase()) {}

std::optional<fs::path> OpenCodeReader::defaultDatabase() {
    // Set means set: an empty XDG_DATA_HOME is taken as the (relative) empty path.
    const char* env = std::getenv("XDG_DATA_HOME");
    const fs::path data = env ? fs::path(env) : AppPaths::home() / ".local/share";
    fs::path candidate = data / "opencode" / "opencode.db";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) return std::nullopt;
    return candidate;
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
    auto report = [status](JSONL::ReadResult r) {
        if (status) *status = r;
    };
    if (!databaseURL) {
        report(JSONL::ReadResult::missing);
        return {};
    }
    const fs::path& file = *databaseURL;

    sqlite3* raw = nullptr;
    const std::string uri = sqliteURI(file);
    const int opened = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    Database db(raw);  // closed also after a failed open
    if (opened != SQLITE_OK) {
        std::error_code ec;
        const bool gone = fs::symlink_status(file, ec).type() == fs::file_type::not_found;
        report(gone ? JSONL::ReadResult::missing : JSONL::ReadResult::failed);
        return {};
    }
    const auto timeout = busyTimeout.count();
    sqlite3_busy_timeout(db.get(), timeout < 0 ? 0 : timeout > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                                        : static_cast<int>(timeout));

    Reading reading(file);
    const bool sessionsDone = runQuery(db.get(), kSessionsSQL, [&](sqlite3_stmt* s) { reading.sessionRow(s); });
    const bool messagesDone = runQuery(db.get(), kMessagesSQL, [&](sqlite3_stmt* s) { reading.messageRow(s); });
    report(sessionsDone && messagesDone ? JSONL::ReadResult::ok : JSONL::ReadResult::failed);
    return reading.take();
}

}  // namespace RozuVadi
