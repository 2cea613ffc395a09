#include "RozuVadi/Bridge.hpp"
#include "RozuVadi/BridgeCache.hpp"

#include "RozuVadi/AtomicFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/JSONL.hpp"

namespace fs = std::filesystem;

namespace RozuVadi::Bridge {

namespace {

// Largest record or log we read back; anything bigger is not ours.
constexpr std::uint64_t maxRecordBytes = recordBytes;
constexpr std::uint64_t maxSmallFileBytes = 1ull << 20;
constexpr double oneDay = 86400;

// ---- Small POSIX helpers --------------------------------------------------

std::int64_t micros(Time t) { return t.time_since_epoch().count(); }


struct timespec toTimespec(Time t) {
    const std::int64_t us = micros(t);
    std::int64_t sec = us / 1'000'000;
    std::int64_t rem = us % 1'000'000;
    if (rem < 0) {
        rem += 1'000'000;
        sec -= 1;
    }
    struct timespec ts{};
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rem * 1000);
    return ts;
}

// Seconds from a to b, computed without overflow for any pair of times.
double secondsBetween(Time a, Time b) {
    return (static_cast<double>(micros(b)) - static_cast<double>(micros(a))) / 1e6;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

// Reads a regular file of this user without following a link at its name.
// Fails for links, folders, FIFOs, other users' files and files larger than `cap`.
bool readRegular(const fs::path& path, std::string& out, std::uint64_t cap,
                 std::optional<Time>* modified = nullptr) {
    return JSONL::readFile(path, out,
                           {.maxBytes = cap, .followLinks = false, .ownOnly = true, .modified = modified}) ==
           JSONL::ReadResult::ok;
}

// A regular file of this user (a link at the name does not count).
bool lstatRegular(const fs::path& path, struct stat& st) {
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

void removeFile(const fs::path& path) { ::unlink(path.c_str()); }

// Whether a folder of the bridge may be used: a real folder (a link at its
// name is not followed), owned by this user. Another user who can write to
// the bridge could swap its folders and answer requests, so a wider mode on a
// folder of ours is narrowed to 0700 first; the check and the change are made
// on the opened folder itself. With `create`, a missing folder is made first
// (and, for the bridge itself, its missing parents).
bool secureDir(const fs::path& dir, bool create, bool parents = false) {
    if (create) {
        if (parents) AtomicFile::makeFolders(dir);
        else ::mkdir(dir.c_str(), 0700);
    }
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) return false;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    return (st.st_mode & 077) == 0 || ::fchmod(fd.get(), 0700) == 0;
}

// The support folder that holds the bridge, checked as every folder of
// Tollbeam's is (made when `create`); nothing for a bridge elsewhere.
std::optional<AppPaths::Folder> holder(const fs::path& bridge, bool create) {
    const fs::path parent = bridge.parent_path();
    if (parent.lexically_normal() != AppPaths::support().lexically_normal()) return std::nullopt;
    return AppPaths::ownFolder(parent, create);
}

// The bridge folder, and then one of its folders. In a support folder that is
// not the user's own (another user's, or its link) no bridge is used at all:
// hooks then leave every request to Claude Code.
bool bridgeUsable(const fs::path& bridge, bool create) {
    if (const auto support = holder(bridge, create); support && !support->usable()) return false;
    return secureDir(bridge, create, true);
}
bool folderUsable(const fs::path& bridge, std::string_view name, bool create) {
    return bridgeUsable(bridge, create) && secureDir(bridge / name, create);
}

// Why a folder of the bridge cannot be used, in words; nothing when it can.
std::optional<std::string> folderProblem(const fs::path& dir) {
    const std::string shown = AppPaths::shownPath(dir);
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return shown + ": " + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return shown + " is a link, not a folder";
    if (!S_ISDIR(st.st_mode)) return shown + " is not a folder";
    if (st.st_uid != ::geteuid()) return shown + " belongs to another user";
    if (!secureDir(dir, false)) return shown + " lets other users write to it";
    return std::nullopt;
}

// Sorted names of a folder's entries, "." and ".." left out; nothing when it cannot be listed.
std::optional<std::vector<std::string>> listNames(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Text as valid UTF-8: each invalid sequence becomes U+FFFD.
std::string repairUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        const unsigned char c = p[i];
        std::size_t len = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
        }
        bool valid = len > 0 && i + len <= s.size();
        std::size_t consumed = 1;
        if (len > 0) {
            // Take the longest well-formed prefix; stop at the first bad byte.
            std::size_t k = 1;
            for (; k < len && i + k < s.size(); ++k) {
                const unsigned char cc = p[i + k];
                if ((cc & 0xC0) != 0x80) break;
                if (k == 1) {
                    if ((c == 0xE0 && cc < 0xA0) || (c == 0xED && cc > 0x9F) || (c == 0xF0 && cc < 0x90) ||
                        (c == 0xF4 && cc > 0x8F))
                        break;
                }
            }
            if (k < len) valid = false;
            consumed = valid ? len : std::max<std::size_t>(k, 1);
        }
        if (valid) out.append(s.substr(i, len));
        else out.append("\xEF\xBF\xBD");
        i += consumed;
    }
    return out;
}

// ---- JSON coding ----------------------------------------------------------

std::string timeText(Time t) {
    return Dates::iso(Time(std::chrono::floor<std::chrono::seconds>(t)));
}

nlohmann::ordered_json toJson(const Question& q) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["question"] = q.question;
    if (q.header) j["header"] = *q.header;
    j["options"] = q.options;
    j["multiSelect"] = q.multiSelect;
    return j;
}

nlohmann::ordered_json toJson(const InputField& f) {
    nlohmann::ordered_json j = {{"key", f.key}, {"text", f.text}};
    if (f.json) j["json"] = true;
    return j;
}

std::string dumpCompact(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Strict field reading over a parsed object: any mistyped value marks the record bad.
class FieldReader {
public:
    explicit FieldReader(simdjson::dom::object obj) : obj_(obj) {}
    bool bad = false;

    // Present and not null?
    std::optional<simdjson::dom::element> member(std::string_view key) {
        simdjson::dom::element e;
        if (obj_.at_key(key).get(e) != simdjson::SUCCESS) return std::nullopt;
        if (e.is_null()) return std::nullopt;
        return e;
    }
    std::optional<std::string> optString(std::string_view key) {
        auto e = member(key);
        if (!e) return std::nullopt;
        std::string_view s;
        if (e->get(s) != simdjson::SUCCESS) {
            bad = true;
            return std::nullopt;
        }
        return std::string(s);
    }
    std::string string(std::string_view key) {
        auto v = optString(key);
        if (!v) bad = true;
        return v.value_or(std::string());
    }
    std::optional<bool> optBool(std::string_view key) {
        auto e = member(key);
        if (!e) return std::nullopt;
        bool b = false;
        if (e->get(b) != simdjson::SUCCESS) {
            bad = true;
            return std::nullopt;
        }
        return b;
    }
    bool boolean(std::string_view key) {
        auto v = optBool(key);
        if (!v) bad = true;
        return v.value_or(false);
    }
    std::optional<Time> optTime(std::string_view key) {
        auto s = optString(key);
        if (!s) return std::nullopt;
        auto t = Dates::parse(std::string_view(*s));
        if (!t) bad = true;
        return t;
    }
    Time time(std::string_view key) {
        auto t = optTime(key);
        if (!t) bad = true;
        return t.value_or(Time{});
    }
    std::optional<std::int32_t> optInt32(std::string_view key) {
        auto e = member(key);
        if (!e) return std::nullopt;
        std::int64_t v = 0;
        if (e->type() != simdjson::dom::element_type::INT64 || e->get(v) != simdjson::SUCCESS ||
            v < INT32_MIN || v > INT32_MAX) {
            bad = true;
            return std::nullopt;
        }
        return static_cast<std::int32_t>(v);
    }
    std::optional<std::int64_t> optInt64(std::string_view key) {
        auto e = member(key);
        if (!e) return std::nullopt;
        std::int64_t v = 0;
        if (e->type() != simdjson::dom::element_type::INT64 || e->get(v) != simdjson::SUCCESS) {
            bad = true;
            return std::nullopt;
        }
        return v;
    }
    std::vector<std::string> stringArray(std::string_view key) {
        std::vector<std::string> out;
        auto e = member(key);
        simdjson::dom::array arr;
        if (!e || e->get(arr) != simdjson::SUCCESS) {
            bad = true;
            return out;
        }
        for (auto item : arr) {
            std::string_view s;
            if (item.get(s) != simdjson::SUCCESS) {
                bad = true;
                return {};
            }
            out.emplace_back(s);
        }
        return out;
    }

private:
    simdjson::dom::object obj_;
};

std::optional<simdjson::dom::object> parseRecord(simdjson::dom::parser& parser, std::string_view json) {
    simdjson::dom::element root;
    if (parser.parse(json.data(), json.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
    simdjson::dom::object obj;
    if (root.get(obj) != simdjson::SUCCESS) return std::nullopt;
    return obj;
}

std::optional<Question> decodeQuestion(simdjson::dom::element e) {
    simdjson::dom::object obj;
    if (e.get(obj) != simdjson::SUCCESS) return std::nullopt;
    FieldReader f(obj);
    Question q;
    q.question = f.string("question");
    q.header = f.optString("header");
    q.options = f.stringArray("options");
    q.multiSelect = f.boolean("multiSelect");
    if (f.bad) return std::nullopt;
    return q;
}

std::optional<InputField> decodeInputField(simdjson::dom::element e) {
    simdjson::dom::object obj;
    if (e.get(obj) != simdjson::SUCCESS) return std::nullopt;
    FieldReader f(obj);
    InputField field;
    field.key = f.string("key");
    field.text = f.string("text");
    field.json = f.optBool("json").value_or(false);
    if (f.bad) return std::nullopt;
    return field;
}

// Decodes each item of the array `e` into `out`; false when `e` is no array or
// an item does not decode.
template <typename T>
bool decodeEach(simdjson::dom::element e, std::optional<T> (*decode)(simdjson::dom::element), std::vector<T>& out) {
    simdjson::dom::array arr;
    if (e.get(arr) != simdjson::SUCCESS) return false;
    for (auto item : arr) {
        auto value = decode(item);
        if (!value) return false;
        out.push_back(std::move(*value));
    }
    return true;
}

// A request is stale when nobody should see it any more.
bool isStale(const Request& r, Time now) {
    if (r.isBlocking() && r.hookPid && !processAlive(*r.hookPid)) return true;
    if (r.expiresAt && *r.expiresAt < now) return true;
    if (!r.isBlocking()) {
        const double limit = r.kind == Kind::notice ? noticeLifetime : finishedLifetime;
        if (secondsBetween(r.createdAt, now) > limit) return true;
    }
    return false;
}

std::string clockText(Time now) {
    const std::time_t secs = static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count());
    struct tm local{};
    if (!::localtime_r(&secs, &local)) return "00:00:00";
    return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

// Hooks of several sessions note events at once; the log's read-modify-write is
// serialised through an advisory lock on a file of its own (the log itself is
// replaced by rename, so it cannot carry the lock).
class LogLock {
public:
    explicit LogLock(const fs::path& bridge)
        : fd_(::open((bridge / ".hook-events.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
        if (!fd_.ok()) return;
        // A holder only rewrites a small file; a stuck one must not hang Claude Code.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > giveUp) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Closing the descriptor releases the lock.

private:
    Fd fd_;
};

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        if (stop > start) lines.emplace_back(text.substr(start, stop - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace

// ---- Records ----------------------------------------------------------------

std::string_view toString(Kind k) {
    switch (k) {
        case Kind::permission: return "permission";
        case Kind::question: return "question";
        case Kind::waiting: return "waiting";
        case Kind::finished: return "finished";
        case Kind::budget: return "budget";
        case Kind::notice: return "notice";
    }
    return "notice";
}

std::string_view toString(Response::Decision d) {
    switch (d) {
        case Response::Decision::allow: return "allow";
        case Response::Decision::deny: return "deny";
        case Response::Decision::answer: return "answer";
        case Response::Decision::dismiss: return "dismiss";
    }
    return "dismiss";
}

Question::Question(std::string question_, std::optional<std::string> header_, std::vector<std::string> options_,
                   bool multiSelect_)
    : question(std::move(question_)), header(std::move(header_)), options(std::move(options_)),
      multiSelect(multiSelect_) {}

Request::Request(std::string id_, std::string agent_, Kind kind_, std::optional<std::string> sessionId_,
                 std::optional<std::string> cwd_, std::string title_, std::optional<std::string> detail_,
                 std::vector<Question> questions_, std::optional<Time> expiresAt_)
    : id(std::move(id_)), agent(std::move(agent_)), kind(kind_), sessionId(std::move(sessionId_)),
      cwd(std::move(cwd_)), title(std::move(title_)), detail(std::move(detail_)),
      questions(std::move(questions_)), createdAt(currentTime()), expiresAt(expiresAt_),
      hookPid(static_cast<std::int32_t>(::getpid())) {}

bool Request::isBlocking() const { return kind == Kind::permission || kind == Kind::question; }

std::string Request::projectName() const {
    if (!cwd || cwd->empty()) return {};
    std::string_view p = *cwd;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == "/") return "/";
    const auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

Response::Response(std::string id_, Decision decision_, std::optional<std::string> message_,
                   std::optional<std::map<std::string, std::string>> answers_, std::optional<bool> alwaysAllow_)
    : id(std::move(id_)), decision(decision_), message(std::move(message_)), answers(std::move(answers_)),
      alwaysAllow(alwaysAllow_) {}

std::string encode(const Request& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = r.id;
    j["agent"] = r.agent;
    j["kind"] = std::string(toString(r.kind));
    if (r.sessionId) j["sessionId"] = *r.sessionId;
    if (r.cwd) j["cwd"] = *r.cwd;
    j["title"] = r.title;
    if (r.detail) j["detail"] = *r.detail;
    auto questions = nlohmann::ordered_json::array();
    for (const auto& q : r.questions) questions.push_back(toJson(q));
    j["questions"] = std::move(questions);
    j["createdAt"] = timeText(r.createdAt);
    j["createdAtMicros"] = micros(r.createdAt);
    if (r.expiresAt) j["expiresAt"] = timeText(*r.expiresAt);
    if (r.hookPid) j["hookPid"] = *r.hookPid;
    if (r.toolName) j["toolName"] = *r.toolName;
    j["canAlwaysAllow"] = r.canAlwaysAllow;
    if (r.detailOmitted) j["detailOmitted"] = *r.detailOmitted;
    if (!r.inputFields.empty()) {
        auto fields = nlohmann::ordered_json::array();
        for (const auto& f : r.inputFields) fields.push_back(toJson(f));
        j["inputFields"] = std::move(fields);
    }
    if (r.outsideSandbox) j["outsideSandbox"] = true;
    return dumpCompact(j);
}

std::string encode(const Response& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = r.id;
    j["decision"] = std::string(toString(r.decision));
    if (r.message) j["message"] = *r.message;
    if (r.answers) {
        auto answers = nlohmann::ordered_json::object();
        for (const auto& [question, answer] : *r.answers) answers[question] = answer;
        j["answers"] = std::move(answers);
    }
    if (r.alwaysAllow) j["alwaysAllow"] = *r.alwaysAllow;
    return dumpCompact(j);
}

namespace {

// Records up to this size share the thread's parser; a larger one gets a parser
// of its own, so the buffers sized for it go with it instead of staying.
constexpr std::size_t sharedParserBytes = 1u << 20;

std::optional<Request> decodeRequestObject(simdjson::dom::object obj) {
    FieldReader f(obj);
    Request r;
    r.id = f.string("id");
    r.agent = f.string("agent");
    const auto kind = fromString<Kind>(f.string("kind"));
    if (!kind) return std::nullopt;
    r.kind = *kind;
    r.sessionId = f.optString("sessionId");
    r.cwd = f.optString("cwd");
    r.title = f.string("title");
    r.detail = f.optString("detail");
    if (const auto e = f.member("questions"); !e || !decodeEach(*e, decodeQuestion, r.questions)) return std::nullopt;
    r.createdAt = f.time("createdAt");
    // The finer stamp counts only where it falls in the second "createdAt" names.
    if (const auto fine = f.optInt64("createdAtMicros")) {
        const Time at{std::chrono::microseconds(*fine)};
        if (std::chrono::floor<std::chrono::seconds>(at) == std::chrono::floor<std::chrono::seconds>(r.createdAt))
            r.createdAt = at;
    }
    r.expiresAt = f.optTime("expiresAt");
    r.hookPid = f.optInt32("hookPid");
    r.toolName = f.optString("toolName");
    r.canAlwaysAllow = f.boolean("canAlwaysAllow");
    r.detailOmitted = f.optInt64("detailOmitted");
    if (r.detailOmitted && *r.detailOmitted < 0) return std::nullopt;
    if (const auto e = f.member("inputFields"); e && !decodeEach(*e, decodeInputField, r.inputFields))
        return std::nullopt;
    r.outsideSandbox = f.optBool("outsideSandbox").value_or(false);
    if (f.bad) return std::nullopt;
    return r;
}

// Parses the `size` bytes at `json`, where they lie when the parser's padding
// follows them (`padded`). `parsed`, when given, runs once the parser is done
// with the bytes: the parsed document holds its own copy of every text.
std::optional<Request> decodeRequestBytes(const char* json, std::size_t size, bool padded,
                                          const std::function<void()>& parsed = {}) {
    static thread_local simdjson::dom::parser shared;
    std::optional<simdjson::dom::parser> own;
    simdjson::dom::parser& parser = size > sharedParserBytes ? own.emplace() : shared;
    simdjson::dom::element root;
    const bool ok = parser.parse(json, size, !padded).get(root) == simdjson::SUCCESS;
    if (parsed) parsed();
    simdjson::dom::object obj;
    if (!ok || root.get(obj) != simdjson::SUCCESS) return std::nullopt;
    return decodeRequestObject(obj);
}

// A file's record, its bytes read with room for the parser's padding after
// them. The bytes of a large record go as soon as it is parsed, before its
// texts are copied out.
std::optional<Request> readRequest(const fs::path& file, std::string& bytes, std::int64_t size) {
    if (size > 0 && std::uint64_t(size) <= maxRecordBytes)
        bytes.reserve(std::size_t(size) + simdjson::SIMDJSON_PADDING);
    if (!readRegular(file, bytes, maxRecordBytes)) return std::nullopt;
    const bool padded = bytes.capacity() - bytes.size() >= simdjson::SIMDJSON_PADDING;
    const bool large = bytes.size() > sharedParserBytes;
    return decodeRequestBytes(bytes.data(), bytes.size(), padded, [&] {
        if (large) std::string().swap(bytes);
    });
}

}  // namespace

std::optional<Request> decodeRequest(std::string_view json) {
    return decodeRequestBytes(json.data(), json.size(), false);
}

std::optional<Response> decodeResponse(std::string_view json) {
    static thread_local simdjson::dom::parser parser;
    auto obj = parseRecord(parser, json);
    if (!obj) return std::nullopt;
    FieldReader f(*obj);
    Response r;
    r.id = f.string("id");
    const auto decision = fromString<Response::Decision>(f.string("decision"));
    if (!decision) return std::nullopt;
    r.decision = *decision;
    r.message = f.optString("message");
    if (auto e = f.member("answers")) {
        simdjson::dom::object answers;
        if (e->get(answers) != simdjson::SUCCESS) return std::nullopt;
        std::map<std::string, std::string> map;
        for (auto field : answers) {
            std::string_view value;
            if (field.value.get(value) != simdjson::SUCCESS) return std::nullopt;
            map[std::string(field.key)] = std::string(value);
        }
        r.answers = std::move(map);
    }
    r.alwaysAllow = f.optBool("alwaysAllow");
    if (f.bad) return std::nullopt;
    return r;
}

// ---- Folder -----------------------------------------------------------------

fs::path root() { return AppPaths::support() / "bridge"; }

Time currentTime() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

bool isSafeName(std::string_view name) {
    if (name.empty() || name.size() > 128 || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

bool processAlive(std::int32_t pid) {
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

namespace {
// The inbox and the outbox, made in a bridge known to be ours; whether both are usable.
bool makeBoxes(const fs::path& bridge) {
    const bool inbox = secureDir(bridge / "inbox", true);
    const bool outbox = secureDir(bridge / "outbox", true);
    return inbox && outbox;
}
}  // namespace

bool ensureDirs(const fs::path& bridge) {
    // Folders are made inside the bridge only once it is known to be ours.
    return bridgeUsable(bridge, true) && makeBoxes(bridge);
}

fs::path inboxURL(const fs::path& bridge) {
    ensureDirs(bridge);
    return bridge / "inbox";
}

bool writeAtomically(const fs::path& target, std::string_view bytes) {
    // Bridge records are short-lived; they need atomicity, not durability.
    return !AtomicFile::write(target, bytes, {.mode = 0600, .durable = false});
}

bool write(const Request& r, const fs::path& target) { return writeAtomically(target, encode(r)); }
bool write(const Response& r, const fs::path& target) { return writeAtomically(target, encode(r)); }

// ---- Application side ---------------------------------------------------------

std::vector<Request> pending(Time now, const fs::path& bridge) { return pending(now, bridge, nullptr); }

std::vector<Request> pending(Time now, const fs::path& bridge, RecordCache* cache) {
    std::vector<Request> result;
    const fs::path inbox = bridge / "inbox";
    // The cache keeps only names still listed.
    std::map<std::string, RecordCache::Entry> kept;
    const auto names = folderUsable(bridge, "inbox", false) ? listNames(inbox) : std::nullopt;
    if (!names) {
        if (cache) cache->entries_.clear();
        return result;
    }
    std::string bytes;
    for (const auto& name : *names) {
        if (name.front() == '.') continue;
        constexpr std::string_view ext = ".json";
        if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
        const std::string stem = name.substr(0, name.size() - ext.size());
        if (!isSafeName(stem)) continue;
        const fs::path file = inbox / name;
        std::optional<Request> record;
        const Request* listed = nullptr;
        if (cache) {
            struct stat st{};
            if (!lstatRegular(file, st)) continue;
            const RecordCache::Stamp stamp{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::int64_t(st.st_size),
                                           std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                                           std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
            auto& entry = kept[name];
            const auto old = cache->entries_.find(name);
            if (old != cache->entries_.end() && old->second.stamp == stamp) {
                entry = std::move(old->second);
            } else {
                // The stamp is taken before the read: a change during it is read again next time.
                entry.stamp = stamp;
                entry.record.reset();
                ++cache->reads_;
                entry.record = readRequest(file, bytes, st.st_size);
                if (entry.record && cache->shape_) cache->shape_(*entry.record);
            }
            if (entry.record) listed = &*entry.record;
        } else {
            record = readRequest(file, bytes, -1);
            if (record) listed = &*record;
        }
        // A record that claims another id than its file's is not ours to show or remove.
        if (!listed || listed->id != stem) continue;
        if (isStale(*listed, now)) {
            removeFile(file);
            kept.erase(name);
            continue;
        }
        result.push_back(record ? std::move(*record) : *listed);
    }
    if (cache) cache->entries_ = std::move(kept);
    std::stable_sort(result.begin(), result.end(),
                     [](const Request& a, const Request& b) { return a.createdAt < b.createdAt; });
    return result;
}

namespace {
// Keeps as many whole characters of `text` as fit in `bytes` and returns how
// many characters it left out.
std::int64_t keepWithin(std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) return 0;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // Whole characters only: the last one begun before the bound may go on past it.
    const std::int64_t begun = Text::characterCount(std::string_view(text).substr(0, end));
    std::string kept = Text::prefix(text, begun);
    if (kept.size() > bytes) kept = Text::prefix(text, begun - 1);
    const std::int64_t left = Text::characterCount(text) - Text::characterCount(kept);
    text = std::move(kept);
    return left;
}
}  // namespace

void boundDetail(Request& r) {
    std::size_t room = detailBytes;
    std::int64_t omitted = 0;
    // The detail first, then the fields in the order a card shows them: what is
    // left out is always the end of what the card shows.
    if (r.detail) {
        omitted += keepWithin(*r.detail, room);
        room -= std::min(room, r.detail->size());
    }
    std::size_t kept = 0;
    for (; kept < r.inputFields.size(); ++kept) {
        InputField& f = r.inputFields[kept];
        if (omitted > 0 || room < inputFieldBytes + f.key.size()) break;
        room -= inputFieldBytes + f.key.size();
        omitted += keepWithin(f.text, room);
        room -= std::min(room, f.text.size());
    }
    for (std::size_t i = kept; i < r.inputFields.size(); ++i)
        omitted += Text::characterCount(r.inputFields[i].key) + Text::characterCount(r.inputFields[i].text);
    r.inputFields.resize(kept);
    if (omitted > 0) r.detailOmitted = omitted;
}

Delivery respond(const Response& response, const fs::path& bridge) {
    if (!isSafeName(response.id)) return {false, "“" + response.id + "” is no name for an answer file"};
    if (!ensureDirs(bridge)) {
        if (const auto support = holder(bridge, false); support && !support->usable() && !support->why.empty())
            return {false, AppPaths::shownPath(bridge.parent_path()) + " " + support->why};
        for (const fs::path& dir : {bridge, bridge / "inbox", bridge / "outbox"})
            if (auto problem = folderProblem(dir)) return {false, *problem};
        return {false, AppPaths::shownPath(bridge) + " cannot be used"};
    }
    const fs::path target = bridge / "outbox" / (response.id + ".json");
    if (auto error = AtomicFile::write(target, encode(response), {.mode = 0600, .durable = false}))
        return {false, AppPaths::shownPath(target) + ": " + *error};
    return {true};
}

void dismiss(std::string_view id, const fs::path& bridge) {
    if (!isSafeName(id) || !folderUsable(bridge, "inbox", false)) return;
    removeFile(bridge / "inbox" / (std::string(id) + ".json"));
}

void touchHeartbeat(Time now, const fs::path& bridge) {
    if (!bridgeUsable(bridge, true)) return;
    makeBoxes(bridge);
    const fs::path file = bridge / "app.alive";
    const struct timespec ts = toTimespec(now);
    const struct timespec times[2] = {ts, ts};
    struct stat st{};
    if (::lstat(file.c_str(), &st) == 0) {
        if (lstatRegular(file, st)) {
            ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
            return;
        }
        // A link or another user's file cannot be a heartbeat: ours replaces it.
        // A folder is left alone.
        if (S_ISDIR(st.st_mode) || ::unlink(file.c_str()) != 0) return;
    }
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.ok()) ::futimens(fd.get(), times);
}

void stopHeartbeat(const fs::path& bridge) {
    if (bridgeUsable(bridge, false)) removeFile(bridge / "app.alive");
}

std::optional<HookEvent> lastHookEvent(const fs::path& bridge) {
    std::string bytes;
    std::optional<Time> modified;
    if (!bridgeUsable(bridge, false) ||
        !readRegular(bridge / "last-hook-event", bytes, maxSmallFileBytes, &modified) || !modified)
        return std::nullopt;
    return HookEvent{repairUTF8(bytes), *modified};
}

std::map<std::string, TurnState> turnStates(Time now, const fs::path& bridge) {
    std::map<std::string, TurnState> result;
    const fs::path dir = bridge / "turns";
    if (!folderUsable(bridge, "turns", false)) return result;
    const auto names = listNames(dir);
    if (!names) return result;
    std::string bytes;
    for (const auto& name : *names) {
        // Only session ids name flags; hidden names are temporary files of a write in progress.
        if (!isSafeName(name)) continue;
        const fs::path file = dir / name;
        struct stat st{};
        if (!lstatRegular(file, st)) continue;
        const Time modified = Dates::fromTimespec(st.st_mtim);
        if (secondsBetween(modified, now) > oneDay) {
            removeFile(file);
            continue;
        }
        const bool working = readRegular(file, bytes, 64) && bytes == "working";
        result[name] = TurnState{working, modified};
    }
    return result;
}

std::map<std::string, TurnState> turnStates(const std::vector<std::string>& sessionIds, Time now,
                                            const fs::path& bridge) {
    std::map<std::string, TurnState> result;
    const fs::path dir = bridge / "turns";
    if (sessionIds.empty() || !folderUsable(bridge, "turns", false)) return result;
    std::string bytes;
    for (const auto& id : sessionIds) {
        if (!isSafeName(id) || result.count(id)) continue;
        const fs::path file = dir / id;
        struct stat st{};
        if (!lstatRegular(file, st)) continue;
        const Time modified = Dates::fromTimespec(st.st_mtim);
        if (secondsBetween(modified, now) > oneDay) continue;
        const bool working = readRegular(file, bytes, 64) && bytes == "working";
        result[id] = TurnState{working, modified};
    }
    return result;
}

void pruneTurnStates(Time now, const fs::path& bridge) {
    const fs::path dir = bridge / "turns";
    if (!folderUsable(bridge, "turns", false)) return;
    const auto names = listNames(dir);
    if (!names) return;
    for (const auto& name : *names) {
        if (!isSafeName(name)) continue;
        const fs::path file = dir / name;
        struct stat st{};
        if (lstatRegular(file, st) && secondsBetween(Dates::fromTimespec(st.st_mtim), now) > oneDay) removeFile(file);
    }
}

// ---- Hook side --------------------------------------------------------------

bool post(const Request& request, const fs::path& bridge) {
    // Without both folders of our own no answer could come back safely.
    if (!isSafeName(request.id)) return false;
    // A record no reader would take is never a card: the hook leaves it to the agent.
    const std::string bytes = encode(request);
    if (bytes.size() > recordBytes || !ensureDirs(bridge)) return false;
    return writeAtomically(bridge / "inbox" / (request.id + ".json"), bytes);
}

std::optional<Response> waitForResponse(std::string_view id, Time deadline, const Clock& clock,
                                        const fs::path& bridge) {
    if (!isSafeName(id)) return std::nullopt;
    const fs::path answerFile = bridge / "outbox" / (std::string(id) + ".json");
    const fs::path requestFile = bridge / "inbox" / (std::string(id) + ".json");
    const auto now = [&] { return clock.now ? clock.now() : currentTime(); };
    const auto monotonic = [&] { return clock.monotonic ? clock.monotonic() : std::chrono::steady_clock::now(); };
    // The deadline is a wall-clock time (the card shows it); how long that
    // leaves is measured once and then counted on a clock that a change of the
    // system time does not move.
    const auto start = monotonic();
    const auto budget = std::chrono::microseconds(std::max<std::int64_t>(0, satSub(micros(deadline), micros(now()))));
    const auto recheck = std::chrono::duration<double>(heartbeatRecheck);
    auto lastCheck = start;
    std::optional<Response> result;
    std::string bytes;
    while (monotonic() - start < budget) {
        // The answer first: an answer written just before the request's removal still counts.
        if (readRegular(answerFile, bytes, maxRecordBytes)) {
            if ((result = decodeResponse(bytes))) break;
        }
        struct stat st{};
        if (::lstat(requestFile.c_str(), &st) != 0) break;
        const auto t = monotonic();
        if (t - lastCheck > recheck) {
            lastCheck = t;
            if (!appIsRunning(now(), bridge)) break;
        }
        if (clock.sleep) clock.sleep(pollInterval);
        else std::this_thread::sleep_for(pollInterval);
    }
    removeFile(requestFile);
    removeFile(answerFile);
    return result;
}

bool appIsRunning(Time now, const fs::path& bridge) {
    struct stat st{};
    if (!bridgeUsable(bridge, false) || !lstatRegular(bridge / "app.alive", st)) return false;
    const double age = secondsBetween(Dates::fromTimespec(st.st_mtim), now);
    return age < heartbeatLimit && age >= -heartbeatLimit;
}

void noteHookEvent(std::string_view event, std::string_view detail, Time now, const fs::path& bridge) {
    if (!bridgeUsable(bridge, true)) return;
    makeBoxes(bridge);
    writeAtomically(bridge / "last-hook-event", event);

    LogLock lock(bridge);
    const fs::path logFile = bridge / "hook-events.log";
    std::string text;
    // Bytes that are not UTF-8 read as U+FFFD; the lines around them stay.
    if (readRegular(logFile, text, maxRecordBytes)) text = repairUTF8(text);
    else text.clear();
    auto lines = splitLines(text);
    // A detail with line feeds makes several lines, each counting toward the limit.
    const std::string line = repairUTF8(clockText(now) + " " + std::string(event) + " " + std::string(detail));
    for (auto& l : splitLines(line)) lines.push_back(std::move(l));
    const std::size_t drop = lines.size() > hookLogLines ? lines.size() - hookLogLines : 0;
    std::string out;
    for (std::size_t i = drop; i < lines.size(); ++i) {
        out += lines[i];
        out += '\n';
    }
    writeAtomically(logFile, out);
}

void setTurnState(const std::optional<std::string>& sessionId, bool working, const fs::path& bridge) {
    if (!sessionId || !isSafeName(*sessionId) || !folderUsable(bridge, "turns", true)) return;
    writeAtomically(bridge / "turns" / *sessionId, working ? "working" : "done");
}

void clearInformational(const std::optional<std::string>& sessionId, Time now, const fs::path& bridge) {
    if (!sessionId) return;
    for (const auto& r : pending(now, bridge)) {
        if (!r.isBlocking() && r.sessionId == sessionId) removeFile(bridge / "inbox" / (r.id + ".json"));
    }
}

void clearBlocking(const std::optional<std::string>& sessionId, const std::optional<std::string>& toolName,
                   Time now, const fs::path& bridge) {
    if (!sessionId) return;
    for (const auto& r : pending(now, bridge)) {
        if (!r.isBlocking() || r.sessionId != sessionId) continue;
        if (toolName && r.toolName != toolName) continue;
        removeFile(bridge / "inbox" / (r.id + ".json"));
    }
}

}  // namespace RozuVadi::Bridge

namespace RozuVadi {

template <>
std::optional<Bridge::Kind> fromString<Bridge::Kind>(std::string_view s) {
    using K = Bridge::Kind;
    for (K k : {K::permission, K::question, K::waiting, K::finished, K::budget, K::notice})
        if (Bridge::toString(k) == s) return k;
    return std::nullopt;
}

template <>
std::optional<Bridge::Response::Decision> fromString<Bridge::Response::Decision>(std::string_view s) {
    using D = Bridge::Response::Decision;
    for (D d : {D::allow, D::deny, D::answer, D::dismiss})
        if (Bridge::toString(d) == s) return d;
    return std::nullopt;
}

}  // namespace RozuVadi

namespace {
void hashMix(std::size_t& seed, std::size_t v) { seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }
template <typename T>
void hashOpt(std::size_t& seed, const std::optional<T>& v) {
    hashMix(seed, v.has_value());
    if (v) hashMix(seed, std::hash<T>{}(*v));
}
}  // namespace

std::size_t std::hash<RozuVadi::Bridge::Question>::operator()(const RozuVadi::Bridge::Question& q) const noexcept {
    std::size_t seed = std::hash<std::string>{}(q.question);
    hashOpt(seed, q.header);
    for (const auto& o : q.options) hashMix(seed, std::hash<std::string>{}(o));
    hashMix(seed, q.options.size());
    hashMix(seed, q.multiSelect);
    return seed;
}

std::size_t std::hash<RozuVadi::Bridge::Request>::operator()(const RozuVadi::Bridge::Request& r) const noexcept {
    std::size_t seed = std::hash<std::string>{}(r.id);
    hashMix(seed, std::hash<std::string>{}(r.agent));
    hashMix(seed, static_cast<std::size_t>(r.kind));
    hashOpt(seed, r.sessionId);
    hashOpt(seed, r.cwd);
    hashMix(seed, std::hash<std::string>{}(r.title));
    hashOpt(seed, r.detail);
    for (const auto& q : r.questions) hashMix(seed, std::hash<RozuVadi::Bridge::Question>{}(q));
    hashMix(seed, r.questions.size());
    hashMix(seed, static_cast<std::size_t>(r.createdAt.time_since_epoch().count()));
    hashMix(seed, r.expiresAt.has_value());
    if (r.expiresAt) hashMix(seed, static_cast<std::size_t>(r.expiresAt->time_since_epoch().count()));
    hashOpt(seed, r.hookPid);
    hashOpt(seed, r.toolName);
    hashMix(seed, r.canAlwaysAllow);
    hashOpt(seed, r.detailOmitted);
    for (const auto& f : r.inputFields) {
        hashMix(seed, std::hash<std::string>{}(f.key));
        hashMix(seed, std::hash<std::string>{}(f.text));
        hashMix(seed, f.json);
    }
    hashMix(seed, r.inputFields.size());
    hashMix(seed, r.outsideSandbox);
    return seed;
}
