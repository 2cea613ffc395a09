#include "RozuVadi/CodexReader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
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
void walk(const fs::path& root, std::vector<Found>& out) {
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
    std::vector<APIRequest> records;
    std::vector<APIRequest> counts;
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

void addPrompt(ReadState& st, PromptInfo p) {
    st.events.emplace_back(EventKind::prompt, st.prompts.size());
    st.prompts.push_back(std::move(p));
}

void userMessage(ReadState& st, object payload) {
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
    if (!collected.empty()) {
        if (!st.session.firstPromptText) st.session.firstPromptText = collected;
        p.text = std::move(collected);
    }
    addPrompt(st, std::move(p));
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
}

void readLine(ReadState& st, object line) {
    const auto type = jsonStr(line, "type");
    if (!type) return;
    const auto payload = jsonDict(line, "payload");
    if (*type == "session_meta") {
        if (!payload) return;
        if (auto id = jsonStr(*payload, "id")) st.session.id.assign(*id);
        if (auto cwd = jsonStr(*payload, "cwd")) st.session.project.assign(*cwd);
    } else if (*type == "turn_context") {
        if (!payload) return;
        if (auto model = jsonStr(*payload, "model")) st.model.assign(*model);
    } else if (*type == "response_item") {
        if (payload) userMessage(st, *payload);
    } else if (*type == "token_usage_record" || *type == "event_msg") {
        if (auto u = CodexReader::usageLine(line)) {
            if (u->isRecord) usageRecord(st, line, *u);
            else tokenCount(st, line, *u);
            return;
        }
        if (*type == "event_msg" && payload && jsonStr(*payload, "type") == "context_compacted") {
            PromptInfo p;
            p.isCompaction = true;
            addPrompt(st, std::move(p));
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
void assemble(ReadState& st) {
    const bool fromRecords = !st.records.empty();
    const EventKind wanted = fromRecords ? EventKind::record : EventKind::count;
    std::vector<APIRequest>& source = fromRecords ? st.records : st.counts;
    st.session.main.reserve(source.size());
    std::optional<PromptInfo> pending;
    for (auto& [kind, index] : st.events) {
        if (kind == EventKind::prompt) {
            if (!pending) pending = std::move(st.prompts[index]);
            else merge(*pending, std::move(st.prompts[index]));
        } else if (kind == wanted) {
            APIRequest& r = source[index];
            r.prompt = std::move(pending);
            pending.reset();
            st.session.main.push_back(std::move(r));
        }
    }
}

}  // namespace

CodexReader::CodexReader(std::optional<std::vector<fs::path>> givenRoots)
    : roots(givenRoots ? std::move(*givenRoots) : defaultRoots()) {}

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
        u.contextWindow = jsonInt(*window);
    const auto totals = jsonDict(*info, "total_token_usage");
    u.total = totals ? jsonInt(*totals, "total_tokens") : -1;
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
    const std::int64_t input = jsonInt(u, "input_tokens");
    const std::int64_t read = jsonInt(u, "cached_input_tokens");
    const std::int64_t write = jsonInt(u, "cache_write_input_tokens");
    TokenUsage t;
    t.uncachedInput = std::max<std::int64_t>(0, satSub(satSub(input, read), write));
    t.cacheWriteShort = write;
    t.cacheWriteLong = 0;
    t.cacheRead = read;
    t.output = jsonInt(u, "output_tokens");
    t.reasoning = jsonInt(u, "reasoning_output_tokens");
    return t;
}

SessionData CodexReader::readSession(const fs::path& file, JSONL::ReadResult* status) const {
    ReadState st;
    st.session.id = file.stem().string();
    st.session.agent = Agent::codex;
    st.session.file = file;
    const JSONL::ReadResult result = JSONL::forEachObject(file, [&](object line) { readLine(st, line); });
    if (status) *status = result;
    assemble(st);
    if (st.session.project.empty()) st.session.project = kUnknown;
    return std::move(st.session);
}

}  // namespace RozuVadi
