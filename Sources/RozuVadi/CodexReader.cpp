#include "RozuVadi/CodexReader.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "RozuVadi/AppPaths.hpp"

namespace RozuVadi {

namespace fs = std::filesystem;
using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

namespace {

constexpr std::string_view kUnknown = "unknown";
constexpr std::int64_t kPromptTextCap = 200;
// A fork's copy of its parent's history is written in one go when the fork is
// made, so its lines carry the parent's earlier times or a time within this
// much of the fork's creation; the fork's own usage comes later.
constexpr auto kCopyBurst = std::chrono::seconds(1);
// Codex names a rollout "rollout-<time>-<session id>.jsonl", the id a UUID.
constexpr std::size_t kUUIDLength = 36;

bool isRolloutName(const fs::path& p) {
    const std::string name = p.filename().string();
    return name.starts_with("rollout-") && p.extension() == ".jsonl";
}

// A regular file, or a link that leads to one. Folders reached through links
// are never entered, and special files are never listed.
bool isListableFile(const fs::directory_entry& entry) {
    std::error_code ec;
    const fs::file_status own = entry.symlink_status(ec);
    if (ec) return false;
    if (fs::is_regular_file(own)) return true;
    if (!fs::is_symlink(own)) return false;
    const fs::file_status target = entry.status(ec);
    return !ec && fs::is_regular_file(target);
}

bool isRealDirectory(const fs::directory_entry& entry) {
    std::error_code ec;
    const fs::file_status own = entry.symlink_status(ec);
    return !ec && fs::is_directory(own);
}

struct Found {
    fs::path path;
    fs::file_time_type modified;
};

// Depth-first walk of one root with an explicit stack (no recursion, so deep
// trees cannot exhaust the call stack). Every error only prunes the branch.
void walk(const fs::path& root, std::vector<Found>& out, bool withTimes = true) {
    constexpr auto options = fs::directory_options::skip_permission_denied;
    std::error_code ec;
    fs::directory_iterator first(root, options, ec);
    if (ec) return;
    std::vector<fs::directory_iterator> stack;
    stack.push_back(std::move(first));
    const fs::directory_iterator end;
    while (!stack.empty()) {
        fs::directory_iterator& top = stack.back();
        if (top == end) {
            stack.pop_back();
            continue;
        }
        const fs::directory_entry entry = *top;
        top.increment(ec);
        if (ec) {
            // The rest of this folder cannot be listed; what was seen stands.
            stack.pop_back();
            ec.clear();
        }
        if (isRealDirectory(entry)) {
            fs::directory_iterator sub(entry.path(), options, ec);
            if (!ec) stack.push_back(std::move(sub));
            ec.clear();
            continue;
        }
        if (!isRolloutName(entry.path()) || !isListableFile(entry)) continue;
        if (!withTimes) {
            out.push_back({entry.path(), fs::file_time_type::min()});
            continue;
        }
        fs::file_time_type modified = fs::last_write_time(entry.path(), ec);
        if (ec) {
            modified = fs::file_time_type::min();
            ec.clear();
        }
        out.push_back({entry.path(), modified});
    }
}

// What one rollout contributes, in file order: prompts, per-response records
// and token-count events. Only one of the two request kinds makes it into the
// session, so the events keep an index into their own list.
enum class EventKind { prompt, record, count };

struct ReadState {
    SessionData session;
    std::string model{kUnknown};
    std::unordered_set<std::string> recordIds;
    std::int64_t lastTotal = -1;
    std::vector<std::pair<EventKind, std::size_t>> events;
    std::vector<PromptInfo> prompts;
    std::vector<Time> promptTimes;  // beside `prompts`
    std::vector<APIRequest> records;
    std::vector<APIRequest> counts;
    std::vector<std::int64_t> countTotals;  // the running total of each count

    // The session's own session_meta (the first one with an id) and the parent
    // it names, when it is a fork or a spawned sub-agent.
    std::optional<std::string> ownId;
    std::optional<std::string> parentId;
    Time created = Dates::distantPast();
    // History copied from another session begins at its session_meta: the
    // number of events before it, that session's id and the line's time.
    std::optional<std::size_t> copyStart;
    std::string copiedId;
    Time copyTime = Dates::distantPast();
    // Where turns began after the copy began, as counts of events before them.
    std::vector<std::size_t> turnStarts;
};

// A token-count event as a fork and its parent both hold it.
struct CountEvent {
    std::int64_t total = 0;
    TokenUsage usage;
};

// Text::prefix walks grapheme clusters; most prompts are plain ASCII, where
// every byte is one character as long as no CR (CR LF is one cluster) or
// non-ASCII byte (a combining mark) touches the cut.
std::string promptPrefix(std::string_view text) {
    const std::size_t probe = std::min<std::size_t>(text.size(), kPromptTextCap + 1);
    for (std::size_t i = 0; i < probe; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80 || c == '\r') return Text::prefix(text, kPromptTextCap);
    }
    return std::string(text.substr(0, std::min<std::size_t>(text.size(), kPromptTextCap)));
}

Time lineTime(object line) {
    if (auto ts = jsonMember(line, "timestamp"))
        if (auto t = Dates::parse(*ts)) return *t;
    return Dates::distantPast();
}

APIRequest buildRequest(ReadState& st, object usageObject, std::string id, Time when) {
    APIRequest r;
    r.id = std::move(id);
    r.agent = Agent::codex;
    r.sessionId = st.session.id;
    r.timestamp = when;
    r.model = st.model;
    r.usage = CodexReader::usage(usageObject);
    if (r.usage.cacheWriteShort > 0) r.writeTTL = CacheTTL::short_;
    return r;
}

void addPrompt(ReadState& st, PromptInfo p, Time when) {
    st.events.emplace_back(EventKind::prompt, st.prompts.size());
    st.prompts.push_back(std::move(p));
    st.promptTimes.push_back(when);
}

void userMessage(ReadState& st, object line, object payload) {
    if (jsonStr(payload, "type") != "message" || jsonStr(payload, "role") != "user") return;
    auto content = jsonMember(payload, "content");
    if (!content) return;
    array blocks;
    if (content->get_array().get(blocks) != simdjson::SUCCESS) return;
    for (element e : blocks)
        if (!e.is_object()) return;

    PromptInfo p;
    std::string collected;
    for (element e : blocks) {
        object block;
        if (e.get_object().get(block) != simdjson::SUCCESS) continue;
        const auto type = jsonStr(block, "type");
        if (!type) continue;
        if (*type == "input_text" || *type == "text") {
            const std::string_view text = jsonStr(block, "text").value_or(std::string_view{});
            // Injected context (environment blocks, instructions files) is not the user's words.
            if (text.starts_with("<") || text.starts_with("# AGENTS.md")) continue;
            p.chars = satAdd(p.chars, Text::characterCount(text));
            if (collected.empty()) collected = promptPrefix(text);
        } else if (*type == "input_image" || *type == "input_file") {
            p.hasImage = true;
        }
    }
    if (!collected.empty()) p.text = std::move(collected);
    addPrompt(st, std::move(p), lineTime(line));
}

void usageRecord(ReadState& st, object line, const CodexReader::UsageLine& u) {
    std::string id;
    if (u.responseId) id.assign(*u.responseId);
    else id = newUUID();
    if (!st.recordIds.insert(id).second) return;
    st.events.emplace_back(EventKind::record, st.records.size());
    st.records.push_back(buildRequest(st, u.usage, std::move(id), lineTime(line)));
}

void tokenCount(ReadState& st, object line, const CodexReader::UsageLine& u) {
    if (u.contextWindow) st.session.contextWindow = *u.contextWindow;
    if (u.total == st.lastTotal) return;
    st.lastTotal = u.total;
    // Once a file has shown a per-response record, count events can no longer
    // become requests, so building them would be wasted work.
    if (!st.records.empty()) return;
    st.events.emplace_back(EventKind::count, st.counts.size());
    st.counts.push_back(buildRequest(st, u.usage, CodexReader::countId(st.session.id, u.total), lineTime(line)));
    st.countTotals.push_back(u.total);
}

// The parent a session_meta names: a fork's "forked_from_id", or the thread
// that spawned a sub-agent.
std::optional<std::string_view> namedParent(object payload) {
    if (auto id = jsonStr(payload, "forked_from_id")) return id;
    if (auto source = jsonDict(payload, "source"))
        if (auto sub = jsonDict(*source, "subagent"))
            if (auto spawn = jsonDict(*sub, "thread_spawn")) return jsonStr(*spawn, "parent_thread_id");
    return std::nullopt;
}

void sessionMeta(ReadState& st, object line, object payload) {
    const auto id = jsonStr(payload, "id");
    if (id && st.ownId && *id != *st.ownId) {
        // Another session's: from here on the rollout repeats that session's
        // history (a fork copies its parent's, and a copy of a fork holds the
        // grandparent's too). None of it changes who this session is.
        if (!st.copyStart) {
            st.copyStart = st.events.size();
            st.copiedId.assign(*id);
            st.copyTime = lineTime(line);
        }
        return;
    }
    if (st.copyStart && !id) return;
    if (id && !st.ownId) {
        st.ownId.emplace(*id);
        st.session.id.assign(*id);
        st.created = lineTime(line);
        if (auto parent = namedParent(payload)) st.parentId.emplace(*parent);
    }
    if (auto cwd = jsonStr(payload, "cwd")) st.session.project.assign(*cwd);
}

void turnStart(ReadState& st) {
    if (st.copyStart) st.turnStarts.push_back(st.events.size());
}

void readLine(ReadState& st, object line) {
    const auto type = jsonStr(line, "type");
    if (!type) return;
    const auto payload = jsonDict(line, "payload");
    if (*type == "session_meta") {
        if (payload) sessionMeta(st, line, *payload);
    } else if (*type == "turn_context") {
        turnStart(st);
        if (!payload) return;
        if (auto model = jsonStr(*payload, "model")) st.model.assign(*model);
    } else if (*type == "response_item") {
        if (payload) userMessage(st, line, *payload);
    } else if (*type == "token_usage_record" || *type == "event_msg") {
        if (auto u = CodexReader::usageLine(line)) {
            if (u->isRecord) usageRecord(st, line, *u);
            else tokenCount(st, line, *u);
            return;
        }
        if (*type != "event_msg" || !payload) return;
        const auto event = jsonStr(*payload, "type");
        if (event == "context_compacted") {
            PromptInfo p;
            p.isCompaction = true;
            addPrompt(st, std::move(p), lineTime(line));
        } else if (event == "task_started") {
            turnStart(st);
        }
    }
}

void merge(PromptInfo& pending, PromptInfo&& next) {
    pending.chars = satAdd(pending.chars, next.chars);
    if (!pending.text) pending.text = std::move(next.text);
    pending.hasImage = pending.hasImage || next.hasImage;
    pending.isCompaction = pending.isCompaction || next.isCompaction;
}

// Requests come from the per-response records when the file has any, else from
// the token-count events; each takes the prompts gathered since the last one.
// Events in [skipFrom, skipTo) are history copied from another session. The
// result is the time of the last user message that no request followed.
std::optional<Time> assemble(ReadState& st, std::size_t skipFrom, std::size_t skipTo) {
    const bool fromRecords = !st.records.empty();
    const EventKind wanted = fromRecords ? EventKind::record : EventKind::count;
    std::vector<APIRequest>& source = fromRecords ? st.records : st.counts;
    st.session.main.reserve(source.size());
    std::optional<PromptInfo> pending;
    std::optional<Time> open;
    for (std::size_t i = 0; i < st.events.size(); ++i) {
        if (i == skipFrom) i = std::max(i, skipTo);
        if (i >= st.events.size()) break;
        const auto [kind, index] = st.events[i];
        if (kind == EventKind::prompt) {
            const auto& text = st.prompts[index].text;
            if (!st.session.firstPromptText && text) st.session.firstPromptText = text;
            // A compaction happens inside a turn; only the user opens one.
            if (!st.prompts[index].isCompaction) open = st.promptTimes[index];
            if (!pending) pending = std::move(st.prompts[index]);
            else merge(*pending, std::move(st.prompts[index]));
        } else if (kind == wanted) {
            APIRequest& r = source[index];
            r.prompt = std::move(pending);
            pending.reset();
            open.reset();
            st.session.main.push_back(std::move(r));
        }
    }
    return open;
}

// How many of a fork's token-count events, from where its copy began, repeat
// those of the parent's rollout in order (equal totals and usage; repeated
// totals dropped on both sides alike). Absent when the file is not the
// parent's rollout. Reading stops at the first difference, so the parent is
// read no further than the point where the fork left it.
std::optional<std::size_t> repeatedFromParent(const fs::path& file, std::string_view parentId,
                                              const std::vector<CountEvent>& fork) {
    std::size_t matched = 0;
    bool done = fork.empty();
    bool isParent = false;
    bool sawMeta = false;
    std::int64_t lastTotal = -1;
    const JSONL::SkipTest stop = [&](std::string_view) { return done; };
    const JSONL::ReadResult result = JSONL::forEachObject(file, stop, [&](object line) {
        if (done) return;
        const auto type = jsonStr(line, "type");
        if (!type) return;
        if (*type == "session_meta") {
            if (sawMeta) return;
            const auto payload = jsonDict(line, "payload");
            const auto id = payload ? jsonStr(*payload, "id") : std::nullopt;
            if (!id) return;
            sawMeta = true;
            isParent = *id == parentId;
            if (!isParent) done = true;
            return;
        }
        const auto u = CodexReader::usageLine(line);
        if (!u || u->isRecord || u->total == lastTotal) return;
        lastTotal = u->total;
        if (fork[matched].total != u->total || !(fork[matched].usage == CodexReader::usage(u->usage))) {
            done = true;
            return;
        }
        if (++matched == fork.size()) done = true;
    });
    if (result != JSONL::ReadResult::ok || !isParent) return std::nullopt;
    return matched;
}

// Where the fork's own history begins (an index into the events), given that
// its copy of another session's history begins at `copyStart`. Per-response
// records never appear in a copy, so in a rollout that has them the first one
// is the fork's own. Otherwise the fork's first own token-count event is the
// first one that does not repeat the parent's rollout, or, with the parent
// not at hand, the first one stamped past the copy's burst. Its turn, and so
// the fork's history, begins at the first turn start after the usage before it.
std::size_t ownHistoryStart(const ReadState& st, const std::function<std::optional<fs::path>()>& parentFile,
                            std::string_view parentId) {
    const std::size_t begin = *st.copyStart;
    const std::size_t n = st.events.size();
    std::size_t own = n;
    if (!st.records.empty()) {
        for (std::size_t i = begin; i < n; ++i)
            if (st.events[i].first == EventKind::record) {
                own = i;
                break;
            }
    } else {
        std::vector<std::size_t> counts;
        for (std::size_t i = begin; i < n; ++i)
            if (st.events[i].first == EventKind::count) counts.push_back(i);
        std::optional<std::size_t> repeated;
        if (!counts.empty())
            if (const auto file = parentFile()) {
                std::vector<CountEvent> fork;
                fork.reserve(counts.size());
                for (std::size_t i : counts) {
                    const std::size_t k = st.events[i].second;
                    fork.push_back({st.countTotals[k], st.counts[k].usage});
                }
                repeated = repeatedFromParent(*file, parentId, fork);
            }
        if (repeated) {
            if (*repeated < counts.size()) own = counts[*repeated];
        } else {
            const Time past = std::max(st.created, st.copyTime) + kCopyBurst;
            for (std::size_t i : counts)
                if (st.counts[st.events[i].second].timestamp >= past) {
                    own = i;
                    break;
                }
        }
    }
    std::size_t from = begin;
    for (std::size_t i = own; i-- > begin;)
        if (st.events[i].first != EventKind::prompt) {
            from = i + 1;
            break;
        }
    for (std::size_t at : st.turnStarts)
        if (at >= from && at <= own) return at;
    return own;
}

}  // namespace

struct CodexReader::Index {
    std::mutex mutex;
    bool built = false;
    std::vector<fs::path> roots;  // what it was built from
    std::unordered_map<std::string, fs::path> byId;
};

CodexReader::CodexReader(std::optional<std::vector<fs::path>> givenRoots)
    : roots(givenRoots ? std::move(*givenRoots) : defaultRoots()), index_(std::make_shared<Index>()) {}

std::optional<fs::path> CodexReader::rolloutOf(std::string_view id) const {
    if (id.size() != kUUIDLength || !index_) return std::nullopt;
    std::lock_guard guard(index_->mutex);
    if (!index_->built || index_->roots != roots) {
        std::vector<Found> found;
        for (const fs::path& root : roots) walk(root, found, false);
        index_->byId.clear();
        for (Found& f : found) {
            std::string stem = f.path.stem().string();
            if (stem.size() <= kUUIDLength || stem[stem.size() - kUUIDLength - 1] != '-') continue;
            // The first listed wins, as the first root wins elsewhere.
            index_->byId.try_emplace(stem.substr(stem.size() - kUUIDLength), std::move(f.path));
        }
        index_->roots = roots;
        index_->built = true;
    }
    auto it = index_->byId.find(std::string(id));
    if (it == index_->byId.end()) return std::nullopt;
    return it->second;
}

std::vector<fs::path> CodexReader::defaultRoots() {
    // Set means set: an empty CODEX_HOME is taken as the (relative) empty path.
    const char* env = std::getenv("CODEX_HOME");
    const fs::path home = env ? fs::path(env) : AppPaths::home() / ".codex";
    std::vector<fs::path> out;
    for (const char* name : {"sessions", "archived_sessions"}) {
        fs::path candidate = home / name;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(candidate, ec))) out.push_back(std::move(candidate));
    }
    return out;
}

std::vector<fs::path> CodexReader::sessionFiles() const {
    std::vector<Found> found;
    for (const fs::path& root : roots) walk(root, found);
    if (index_) {
        // Rollouts may have come or gone: parents are looked up afresh.
        std::lock_guard guard(index_->mutex);
        index_->built = false;
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.modified > b.modified; });
    std::vector<fs::path> out;
    out.reserve(found.size());
    for (Found& f : found) out.push_back(std::move(f.path));
    return out;
}

std::optional<CodexReader::UsageLine> CodexReader::usageLine(object line) {
    const auto type = jsonStr(line, "type");
    if (!type) return std::nullopt;
    const auto payload = jsonDict(line, "payload");
    if (!payload) return std::nullopt;
    UsageLine u;
    if (*type == "token_usage_record") {
        auto usageObject = jsonDict(*payload, "usage");
        if (!usageObject) return std::nullopt;
        u.isRecord = true;
        u.responseId = jsonStr(*payload, "response_id");
        u.usage = *usageObject;
        return u;
    }
    if (*type != "event_msg" || jsonStr(*payload, "type") != "token_count") return std::nullopt;
    const auto info = jsonDict(*payload, "info");
    if (!info) return std::nullopt;
    const auto last = jsonDict(*info, "last_token_usage");
    if (!last) return std::nullopt;
    if (auto window = jsonMember(*info, "model_context_window"); window && window->is_number())
        u.contextWindow = std::max<std::int64_t>(0, jsonInt(*window));
    const auto totals = jsonDict(*info, "total_token_usage");
    // -1 stands for no total; a logged total is a count like any other.
    u.total = totals ? jsonCount(*totals, "total_tokens") : -1;
    u.usage = *last;
    return u;
}

std::string CodexReader::countId(std::string_view sessionId, std::int64_t total) {
    std::string id(sessionId);
    id += '#';
    id += std::to_string(total);
    return id;
}

TokenUsage CodexReader::usage(object u) {
    const std::int64_t input = jsonCount(u, "input_tokens");
    const std::int64_t read = jsonCount(u, "cached_input_tokens");
    const std::int64_t write = jsonCount(u, "cache_write_input_tokens");
    TokenUsage t;
    t.uncachedInput = std::max<std::int64_t>(0, satSub(satSub(input, read), write));
    t.cacheWriteShort = write;
    t.cacheWriteLong = 0;
    t.cacheRead = read;
    t.output = jsonCount(u, "output_tokens");
    t.reasoning = jsonCount(u, "reasoning_output_tokens");
    return t;
}

SessionData CodexReader::readSession(const fs::path& file, JSONL::ReadResult* status,
                                     std::optional<Time>* openPrompt) const {
    ReadState st;
    st.session.id = file.stem().string();
    st.session.agent = Agent::codex;
    st.session.file = file;
    const JSONL::ReadResult result = JSONL::forEachObject(file, [&](object line) { readLine(st, line); });
    if (status) *status = result;
    std::size_t copyEnd = 0;
    if (st.copyStart) {
        const std::string parent = st.parentId.value_or(st.copiedId);
        copyEnd = ownHistoryStart(
            st,
            [&]() -> std::optional<fs::path> {
                if (parent == st.session.id) return std::nullopt;
                return rolloutOf(parent);
            },
            parent);
    }
    // A fork's own history goes on from the copied one.
    st.session.resumed = st.copyStart.has_value();
    const std::optional<Time> open = assemble(st, st.copyStart.value_or(0), copyEnd);
    if (openPrompt) *openPrompt = open;
    if (st.session.project.empty()) st.session.project = kUnknown;
    return std::move(st.session);
}

}  // namespace RozuVadi
