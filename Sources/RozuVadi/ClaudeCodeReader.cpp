#include "RozuVadi/ClaudeCodeReader.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

#include "RozuVadi/AppPaths.hpp"

namespace RozuVadi {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kPromptTextChars = 200;

// Request ids seen in one session. Transparent lookup: a repeated line (most
// assistant lines repeat their response's id) is recognised without a copy.
struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using IdSet = std::unordered_set<std::string, IdHash, std::equal_to<>>;

const JSONL::SkipTest& noiseTest() {
    static const JSONL::SkipTest test = [](std::string_view head) { return JSONL::isClaudeNoise(head); };
    return test;
}

// Calls `f` with each entry of `dir`; a folder that cannot be listed, or fails
// halfway, simply ends the listing.
template <typename F>
void forEachEntry(const fs::path& dir, F&& f) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) f(*it);
}

bool hasJsonlExtension(const fs::path& p) {
    // Exact, case-sensitive; "x.JSONL" is not a transcript.
    return p.extension().native() == ".jsonl";
}

// The same folder reached twice (named twice, or through a link) is kept once.
std::vector<fs::path> uniqueFolders(const std::vector<fs::path>& folders) {
    std::vector<fs::path> out;
    std::vector<fs::path> keys;
    out.reserve(folders.size());
    keys.reserve(folders.size());
    for (const auto& folder : folders) {
        std::error_code ec;
        fs::path key = fs::canonical(folder, ec);
        if (ec) key = fs::absolute(folder, ec).lexically_normal();
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(std::move(key));
        out.push_back(folder);
    }
    return out;
}

// `dirFd` is an open folder and `name` an entry of it, or -1 and a whole path.
Time modificationTime(int dirFd, const char* name, bool& isFolder) {
    isFolder = false;
    struct stat st {};
    if ((dirFd >= 0 ? ::fstatat(dirFd, name, &st, 0) : ::stat(name, &st)) != 0) return Dates::distantPast();
    isFolder = S_ISDIR(st.st_mode);
    // Saturating: a file system may hold any time at all.
    const std::int64_t micros = satAdd(satMul(st.st_mtim.tv_sec, 1'000'000), st.st_mtim.tv_nsec / 1000);
    return Time(std::chrono::microseconds(micros));
}

// The working state of one readSession call, or of a resumed one.
class SessionBuilder {
public:
    explicit SessionBuilder(SessionData& session) : s_(session) {}

    // Back in the state a read was in at `checkpoint`, for a session that holds
    // what that read gave of the main transcript. A new id among `forbidden`
    // marks a conflict.
    SessionBuilder(SessionData& session, const ClaudeCodeReader::Checkpoint& checkpoint, const IdSet& forbidden)
        : s_(session), cwd_(checkpoint.cwd), pending_(checkpoint.pending), spent_(checkpoint.spentIds),
          forbidden_(&forbidden) {
        // The ids a read has seen are those of its requests and those spent on
        // lines that gave none.
        seen_.reserve(s_.main.size() + s_.side.size() + spent_.size());
        for (const APIRequest& r : s_.main) seen_.insert(r.id);
        for (const APIRequest& r : s_.side) seen_.insert(r.id);
        for (const std::string& id : spent_) seen_.insert(id);
    }

    // The state after the main transcript, to go on from later.
    ClaudeCodeReader::Checkpoint checkpoint(JSONL::Extent extent) const {
        ClaudeCodeReader::Checkpoint c;
        c.extent = std::move(extent);
        c.cwd = cwd_;
        c.pending = pending_;
        c.mainSide = s_.side.size();
        c.spentIds = spent_;
        return c;
    }

    bool conflict() const { return conflict_; }

    void mainLine(simdjson::dom::object line) {
        if (!cwd_) {
            if (auto cwd = jsonStr(line, "cwd")) cwd_.emplace(*cwd);
        }
        auto type = jsonStr(line, "type");
        if (!type) return;
        const std::string_view t = *type;
        if (t == "assistant") {
            addRequest(line, jsonBool(line, "isSidechain"), jsonStr(line, "version"));
        } else if (t == "user") {
            userLine(line);
        } else if (t == "system") {
            auto subtype = jsonStr(line, "subtype");
            if (!subtype || *subtype != "away_summary" || jsonBool(line, "isSidechain")) return;
            if (auto ts = jsonMember(line, "timestamp")) {
                if (auto time = Dates::parse(*ts)) s_.cacheTouches.push_back(*time);
            }
        } else if (t == "custom-title") {
            if (auto title = jsonStr(line, "customTitle")) s_.title.emplace(*title);
        } else if (t == "summary") {
            if (s_.title) return;
            if (auto summary = jsonStr(line, "summary")) s_.title.emplace(*summary);
        } else if (t == "cost-state") {
            auto cost = jsonMember(line, "totalCostUSD");
            double value = 0;
            if (cost && cost->is_number() && !cost->get_double().get(value)) s_.reportedCostUSD = value;
        }
    }

    void subagentLine(simdjson::dom::object line) {
        auto type = jsonStr(line, "type");
        if (type && *type == "assistant") addRequest(line, true, std::nullopt);
    }

    void finish(const fs::path& transcript) {
        if (cwd_) {
            s_.project = *cwd_;
        } else {
            // The project folder's name is the working folder with "/" written as "-".
            std::string name = transcript.parent_path().filename().string();
            std::replace(name.begin(), name.end(), '-', '/');
            s_.project = std::move(name);
        }
    }

private:
    void userLine(simdjson::dom::object line) {
        if (jsonBool(line, "isSidechain")) return;
        auto message = jsonDict(line, "message");
        if (!message) return;
        if (jsonBool(line, "isCompactSummary")) {
            pending_ = PromptInfo{0, false, true, std::nullopt};
            return;
        }
        if (jsonBool(line, "isMeta")) return;
        auto prompt = ClaudeCodeReader::promptInfo(jsonMember(*message, "content"));
        if (!prompt) return;  // a tool result: the turn goes on
        if (!s_.firstPromptText && prompt->text && !prompt->text->starts_with('<'))
            s_.firstPromptText = *prompt->text;
        if (pending_ && pending_->isCompaction) {
            pending_->chars = satAdd(pending_->chars, prompt->chars);
        } else {
            pending_ = std::move(*prompt);
        }
    }

    void addRequest(simdjson::dom::object line, bool sidechain, std::optional<std::string_view> version) {
        const auto assistant = ClaudeCodeReader::assistantLine(line);
        if (!assistant) return;

        std::string id;
        if (const auto logged = assistant->id) {
            if (isSeen(*logged)) return;
            id.assign(*logged);
        } else {
            id = newUUID();
        }
        seen_.insert(id);
        lastId_ = id;
        if (forbidden_ && forbidden_->find(id) != forbidden_->end()) conflict_ = true;

        // A line without a readable time is dropped, and its id stays taken.
        std::optional<Time> time;
        if (auto ts = jsonMember(line, "timestamp")) time = Dates::parse(*ts);
        if (!time) {
            if (assistant->id) spent_.push_back(std::move(id));
            return;
        }

        ClaudeCodeReader::UsageInfo info = ClaudeCodeReader::readUsage(assistant->usage);
        APIRequest& r = (sidechain ? s_.side : s_.main).emplace_back();
        r.id = std::move(id);
        r.agent = Agent::claudeCode;
        r.sessionId = s_.id;
        r.timestamp = *time;
        r.model.assign(assistant->model);
        r.usage = info.usage;
        r.fast = info.fast;
        r.usResidency = info.usResidency;
        r.isSidechain = sidechain;
        if (version) r.version.emplace(*version);
        r.writeTTL = info.writeTTL;
        if (!sidechain) {
            // The main conversation's next request answers the pending prompt;
            // side-chain requests leave it waiting.
            r.prompt = std::move(pending_);
            pending_.reset();
        }
    }

    bool isSeen(std::string_view id) const {
        // A response is logged as several lines in a row: most repeats are of the
        // id just added.
        return (lastId_ && id == *lastId_) || seen_.find(id) != seen_.end();
    }

    SessionData& s_;
    IdSet seen_;
    std::optional<std::string> lastId_;  // none before the first request: an empty id is an id too
    std::optional<std::string> cwd_;
    std::optional<PromptInfo> pending_;
    std::vector<std::string> spent_;
    const IdSet* forbidden_ = nullptr;
    bool conflict_ = false;
};

}  // namespace

ClaudeCodeReader::ClaudeCodeReader(std::optional<std::vector<fs::path>> roots)
    : roots(roots ? std::move(*roots) : defaultRoots()) {}

std::vector<fs::path> ClaudeCodeReader::defaultRoots() {
    std::optional<std::string_view> configDir;
    if (const char* value = std::getenv("CLAUDE_CONFIG_DIR")) configDir = value;
    return defaultRoots(configDir, AppPaths::home());
}

std::vector<fs::path> ClaudeCodeReader::defaultRoots(std::optional<std::string_view> configDir,
                                                     const fs::path& home) {
    std::vector<fs::path> candidates;
    if (configDir && !configDir->empty()) {
        std::string_view rest = *configDir;
        while (true) {
            const auto comma = rest.find(',');
            const std::string_view piece = rest.substr(0, comma);
            if (!piece.empty()) candidates.push_back(fs::path(piece) / "projects");
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (!home.empty()) {
        candidates.push_back(home / ".claude" / "projects");
        candidates.push_back(home / ".config" / "claude" / "projects");
    }
    std::vector<fs::path> existing;
    for (auto& candidate : candidates) {
        std::error_code ec;
        if (fs::exists(candidate, ec)) existing.push_back(std::move(candidate));
    }
    return uniqueFolders(existing);
}

std::vector<fs::path> ClaudeCodeReader::sessionFiles() const {
    struct Entry {
        fs::path file;
        Time modified;
    };
    std::vector<Entry> found;
    for (const auto& root : uniqueFolders(roots)) {
        forEachEntry(root, [&](const fs::directory_entry& project) {
            // Only real folders: a link could lead back into a root (a loop) or to
            // a project listed already.
            std::error_code ec;
            const fs::file_status st = project.symlink_status(ec);
            if (ec || !fs::is_directory(st)) return;
            // Listed through the folder's own handle, so the time of each
            // transcript is asked without walking its whole path again.
            DIR* dir = ::opendir(project.path().c_str());
            if (!dir) return;
            while (const dirent* entry = ::readdir(dir)) {
                // The extension exactly ".jsonl" ("x.JSONL" is not a transcript,
                // nor is a file named ".jsonl", which has no extension).
                const std::string_view name = entry->d_name;
                if (name.size() <= 6 || name.substr(name.size() - 6) != ".jsonl") continue;
                bool isFolder = false;
                Time modified = modificationTime(::dirfd(dir), entry->d_name, isFolder);
                if (isFolder) continue;
                found.push_back({project.path() / name, modified});
            }
            ::closedir(dir);
        });
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
    std::vector<fs::path> files;
    files.reserve(found.size());
    for (auto& e : found) files.push_back(std::move(e.file));
    return files;
}

std::vector<fs::path> ClaudeCodeReader::subagentFiles(const fs::path& transcript) {
    std::vector<fs::path> files;
    fs::path folder = transcript;
    folder.replace_extension();
    folder /= "subagents";
    forEachEntry(folder, [&](const fs::directory_entry& entry) {
        if (!hasJsonlExtension(entry.path())) return;
        // A folder with a transcript's name would only ever fail to read.
        std::error_code ec;
        if (entry.is_directory(ec)) return;
        files.push_back(entry.path());
    });
    return files;
}

SessionData ClaudeCodeReader::readSession(const fs::path& transcript, bool includeSubagents,
                                          JSONL::ReadResult* status, std::optional<Checkpoint>* checkpoint) const {
    if (checkpoint) checkpoint->reset();
    SessionData session;
    session.id = transcript.stem().string();
    session.agent = Agent::claudeCode;
    session.file = transcript;

    SessionBuilder builder(session);
    JSONL::Extent extent;
    const JSONL::ReadResult result =
        JSONL::forEachObject(transcript, noiseTest(), [b = &builder](simdjson::dom::object line) { b->mainLine(line); },
                             checkpoint ? &extent : nullptr);
    // A last line without a newline that made an object may yet grow into
    // another line: a read that took it in cannot go on from there.
    std::optional<Checkpoint> mark;
    if (checkpoint && result == JSONL::ReadResult::ok && !extent.tailObject) mark = builder.checkpoint(std::move(extent));
    builder.finish(transcript);
    if (status) *status = result;
    // Of a transcript that could not be read only its place is known.
    if (result != JSONL::ReadResult::ok) return session;

    if (includeSubagents) {
        std::vector<fs::path> files = subagentFiles(transcript);
        for (const auto& file : files) {
            const JSONL::ReadResult sub = JSONL::forEachObject(
                file, noiseTest(), [b = &builder](simdjson::dom::object line) { b->subagentLine(line); });
            if (sub == JSONL::ReadResult::failed) {
                if (status) *status = JSONL::ReadResult::failed;
                mark.reset();
            }
        }
        if (mark) mark->subagents = std::move(files);
    }
    if (checkpoint) *checkpoint = std::move(mark);
    return session;
}

std::optional<SessionData> ClaudeCodeReader::resume(const SessionData& previous, const Checkpoint& checkpoint,
                                                    std::optional<Checkpoint>* next) const {
    if (next) next->reset();
    if (checkpoint.mainSide > previous.side.size()) return std::nullopt;

    // The main transcript's side-chain requests lead `side`; the sub-agent
    // transcripts' follow them and stay as they are.
    SessionData session = previous;
    const auto subagentPart = session.side.begin() + static_cast<std::ptrdiff_t>(checkpoint.mainSide);
    std::vector<APIRequest> fromSubagents(std::make_move_iterator(subagentPart),
                                          std::make_move_iterator(session.side.end()));
    session.side.erase(subagentPart, session.side.end());
    // A new main-transcript request with one of their ids would take it from
    // them in a full read.
    IdSet subagentIds;
    subagentIds.reserve(fromSubagents.size());
    for (const APIRequest& r : fromSubagents) subagentIds.insert(r.id);

    SessionBuilder builder(session, checkpoint, subagentIds);
    JSONL::Extent extent = checkpoint.extent;
    const bool read = JSONL::forEachObjectAfter(
        session.file, noiseTest(), [b = &builder](simdjson::dom::object line) { b->mainLine(line); }, extent);
    if (!read || builder.conflict()) return std::nullopt;
    if (next && !extent.tailObject) {
        *next = builder.checkpoint(std::move(extent));
        (*next)->subagents = checkpoint.subagents;
    }
    builder.finish(session.file);
    session.side.insert(session.side.end(), std::make_move_iterator(fromSubagents.begin()),
                        std::make_move_iterator(fromSubagents.end()));
    return session;
}

std::optional<PromptInfo> ClaudeCodeReader::promptInfo(std::optional<simdjson::dom::element> content) {
    if (!content) return std::nullopt;
    const simdjson::dom::element value = *content;
    switch (value.type()) {
        case simdjson::dom::element_type::STRING: {
            const std::string_view text = value.get_string().value_unsafe();
            return PromptInfo{Text::characterCount(text), false, false, Text::prefix(text, kPromptTextChars)};
        }
        case simdjson::dom::element_type::ARRAY: {
            const simdjson::dom::array blocks = value.get_array().value_unsafe();
            // Tool results are checked first, before any text is measured: they are
            // the bulk of user lines and carry no prompt.
            for (simdjson::dom::element block : blocks) {
                simdjson::dom::object obj;
                if (block.get_object().get(obj)) return std::nullopt;
                auto type = jsonStr(obj, "type");
                if (type && *type == "tool_result") return std::nullopt;
            }
            PromptInfo info;
            info.text.emplace();
            for (simdjson::dom::element block : blocks) {
                const simdjson::dom::object obj = block.get_object().value_unsafe();
                auto type = jsonStr(obj, "type");
                if (!type) continue;
                if (*type == "text") {
                    const std::string_view text = jsonStr(obj, "text").value_or(std::string_view{});
                    info.chars = satAdd(info.chars, Text::characterCount(text));
                    if (info.text->empty() && !text.empty()) *info.text = Text::prefix(text, kPromptTextChars);
                } else if (*type == "image" || *type == "document") {
                    info.hasImage = true;
                }
            }
            return info;
        }
        default:
            return std::nullopt;
    }
}

std::optional<ClaudeCodeReader::AssistantLine> ClaudeCodeReader::assistantLine(simdjson::dom::object line) {
    auto message = jsonDict(line, "message");
    if (!message) return std::nullopt;
    auto usage = jsonDict(*message, "usage");
    if (!usage) return std::nullopt;
    auto model = jsonStr(*message, "model");
    if (!model || *model == "<synthetic>") return std::nullopt;
    std::optional<std::string_view> id = jsonStr(line, "requestId");
    if (!id) id = jsonStr(*message, "id");
    return AssistantLine{id, *model, *message, *usage};
}

ClaudeCodeReader::UsageInfo ClaudeCodeReader::readUsage(simdjson::dom::object usage) {
    UsageInfo info;
    TokenUsage& u = info.usage;
    u.uncachedInput = jsonInt(usage, "input_tokens");
    u.cacheRead = jsonInt(usage, "cache_read_input_tokens");
    u.output = jsonInt(usage, "output_tokens");
    if (auto details = jsonDict(usage, "output_tokens_details")) u.reasoning = jsonInt(*details, "thinking_tokens");

    const std::int64_t creation = jsonInt(usage, "cache_creation_input_tokens");
    if (auto split = jsonDict(usage, "cache_creation")) {
        const std::int64_t fiveMinutes = jsonInt(*split, "ephemeral_5m_input_tokens");
        const std::int64_t oneHour = jsonInt(*split, "ephemeral_1h_input_tokens");
        // Writes the split does not account for count as short ones.
        const std::int64_t rest = satSub(satSub(creation, fiveMinutes), oneHour);
        u.cacheWriteLong = oneHour;
        u.cacheWriteShort = rest > 0 ? satAdd(fiveMinutes, rest) : fiveMinutes;
        if (oneHour > 0) info.writeTTL = CacheTTL::long_;
        else if (u.cacheWriteShort > 0) info.writeTTL = CacheTTL::short_;
    } else {
        u.cacheWriteShort = creation;
        if (creation > 0) info.writeTTL = CacheTTL::short_;
    }

    auto speed = jsonStr(usage, "speed");
    info.fast = speed && *speed == "fast";
    auto geo = jsonStr(usage, "inference_geo");
    info.usResidency = geo && *geo == "us";
    return info;
}

}  // namespace RozuVadi
