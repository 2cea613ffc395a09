#include "RozuVadi/ClaudeCodeReader.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

#include "RozuVadi/AppPaths.hpp"

namespace RozuVadi {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kPromptTextChars = 200;
constexpr std::string_view kInterruptMarker = "[Request interrupted by user";

// Request ids seen in one session. Transparent lookup: a repeated line (most
// assistant lines repeat their response's id) is recognised without a copy.
struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using IdSet = std::unordered_set<std::string, IdHash, std::equal_to<>>;

// Where the request of a seen id went.
struct Place {
    enum Where : std::uint8_t { main, side, spent } where = main;
    std::size_t index = 0;
};
using IdMap = std::unordered_map<std::string, Place, IdHash, std::equal_to<>>;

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
        for (std::size_t i = 0; i < s_.main.size(); ++i) seen_.try_emplace(s_.main[i].id, Place{Place::main, i});
        for (std::size_t i = 0; i < s_.side.size(); ++i) seen_.try_emplace(s_.side[i].id, Place{Place::side, i});
        for (const std::string& id : spent_) seen_.try_emplace(id, Place{Place::spent, 0});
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
    ClaudeCodeReader::Interrupts interrupts() const {
        ClaudeCodeReader::Interrupts out = interrupts_;
        if (pending_) out.openPrompt = pendingAt_;
        if (pendingAt_ != Dates::distantPast()) out.lastPrompt = pendingAt_;
        return out;
    }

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
            if (auto title = jsonStr(line, "customTitle")) s_.title = Text::prefix(*title, titleCharacterLimit);
        } else if (t == "summary") {
            if (s_.title) return;
            if (auto summary = jsonStr(line, "summary")) s_.title = Text::prefix(*summary, titleCharacterLimit);
        } else if (t == "cost-state") {
            auto cost = jsonMember(line, "totalCostUSD");
            double value = 0;
            if (cost && cost->is_number() && !cost->get_double().get(value)) s_.reportedCostUSD = std::max(0.0, value);
        }
    }

    // Lines of the sub-agent transcripts follow the main transcript's.
    void beginSubagents() { mainSide_ = s_.side.size(); }

    void subagentLine(simdjson::dom::object line) {
        auto type = jsonStr(line, "type");
        if (type && *type == "assistant") addRequest(line, true, std::nullopt, true);
    }

    // Main-transcript requests that sub-agent lines raised.
    std::vector<std::string> subagentRaised() const { return subagentRaised_; }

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
    static Time timeOf(simdjson::dom::object line) {
        if (auto ts = jsonMember(line, "timestamp"))
            if (auto t = Dates::parse(*ts)) return *t;
        return Dates::distantPast();
    }

    void userLine(simdjson::dom::object line) {
        if (jsonBool(line, "isSidechain")) return;
        auto message = jsonDict(line, "message");
        if (!message) return;
        if (jsonBool(line, "isCompactSummary")) {
            pending_ = PromptInfo{0, false, true, std::nullopt};
            pendingAt_ = timeOf(line);
            interrupts_.endsLastTurn = false;
            return;
        }
        if (jsonBool(line, "isMeta")) return;
        const auto content = jsonMember(*message, "content");
        if (ClaudeCodeReader::isInterrupt(content)) {
            // The user stopped the turn: it ends here, and what follows up to the
            // next prompt still belongs to it.
            interrupts_.last.reset();
            if (auto ts = jsonMember(line, "timestamp")) interrupts_.last = Dates::parse(*ts);
            interrupts_.endsLastTurn = true;
            return;
        }
        auto prompt = ClaudeCodeReader::promptInfo(content);
        if (!prompt) return;  // a tool result: the turn goes on
        interrupts_.endsLastTurn = false;
        pendingAt_ = timeOf(line);
        if (!s_.firstPromptText && prompt->text && !prompt->text->starts_with('<'))
            s_.firstPromptText = *prompt->text;
        if (pending_ && pending_->isCompaction) {
            pending_->chars = satAdd(pending_->chars, prompt->chars);
        } else {
            pending_ = std::move(*prompt);
        }
    }

    void addRequest(simdjson::dom::object line, bool sidechain, std::optional<std::string_view> version,
                    bool fromSubagent = false) {
        const auto assistant = ClaudeCodeReader::assistantLine(line);
        if (!assistant) return;

        std::string id;
        if (const auto logged = assistant->id) {
            if (forbidden_ && forbidden_->find(*logged) != forbidden_->end()) conflict_ = true;
            if (const Place* place = find(*logged)) {
                // A later line of a request already counted: its counts may grow.
                if (place->where == Place::spent) return;
                APIRequest& r = place->where == Place::main ? s_.main[place->index] : s_.side[place->index];
                r.usage = ClaudeCodeReader::raised(r.usage, assistant->usage);
                r.writeTTL = ClaudeCodeReader::writeTTLOf(r.usage);
                if (fromSubagent && (place->where == Place::main || place->index < mainSide_) &&
                    (subagentRaised_.empty() || subagentRaised_.back() != *logged))
                    subagentRaised_.emplace_back(*logged);
                return;
            }
            id.assign(*logged);
        } else {
            id = newUUID();
        }

        // A line without a readable time is dropped, and its id stays taken.
        std::optional<Time> time;
        if (auto ts = jsonMember(line, "timestamp")) time = Dates::parse(*ts);
        if (!time) {
            remember(id, Place{Place::spent, 0});
            if (assistant->id) spent_.push_back(std::move(id));
            return;
        }

        ClaudeCodeReader::UsageInfo info = ClaudeCodeReader::readUsage(assistant->usage);
        std::vector<APIRequest>& list = sidechain ? s_.side : s_.main;
        remember(id, Place{sidechain ? Place::side : Place::main, list.size()});
        APIRequest& r = list.emplace_back();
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

    const Place* find(std::string_view id) const {
        // A response is logged as several lines in a row: most repeats are of the
        // id just added.
        if (lastId_ && id == *lastId_) return &lastPlace_;
        auto it = seen_.find(id);
        return it == seen_.end() ? nullptr : &it->second;
    }

    void remember(const std::string& id, Place place) {
        seen_.try_emplace(id, place);
        lastId_ = id;
        lastPlace_ = place;
    }

    SessionData& s_;
    IdMap seen_;
    std::optional<std::string> lastId_;  // none before the first request: an empty id is an id too
    Place lastPlace_;
    std::optional<std::string> cwd_;
    std::optional<PromptInfo> pending_;
    Time pendingAt_ = Dates::distantPast();  // when the latest prompt line was written
    std::vector<std::string> spent_;
    std::size_t mainSide_ = 0;  // side-chain requests of the main transcript
    std::vector<std::string> subagentRaised_;
    const IdSet* forbidden_ = nullptr;
    bool conflict_ = false;
    ClaudeCodeReader::Interrupts interrupts_;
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

namespace {
// A session of the transcript's, before any of its lines is read.
SessionData sessionOf(const fs::path& transcript) {
    SessionData session;
    session.id = transcript.stem().string();
    session.agent = Agent::claudeCode;
    session.file = transcript;
    return session;
}
}  // namespace

SessionData ClaudeCodeReader::readSession(const fs::path& transcript, bool includeSubagents,
                                          JSONL::ReadResult* status, std::optional<Checkpoint>* checkpoint,
                                          Interrupts* interrupts) const {
    if (checkpoint) checkpoint->reset();
    SessionData session = sessionOf(transcript);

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
    if (interrupts) *interrupts = builder.interrupts();
    // Of a transcript that could not be read only its place is known.
    if (result != JSONL::ReadResult::ok) return session;

    if (includeSubagents) {
        std::vector<fs::path> files = subagentFiles(transcript);
        builder.beginSubagents();
        for (const auto& file : files) {
            const JSONL::ReadResult sub = JSONL::forEachObject(
                file, noiseTest(), [b = &builder](simdjson::dom::object line) { b->subagentLine(line); });
            if (sub == JSONL::ReadResult::failed) {
                if (status) *status = JSONL::ReadResult::failed;
                mark.reset();
            }
        }
        if (mark) {
            mark->subagents = std::move(files);
            mark->subagentRaised = builder.subagentRaised();
        }
    }
    if (checkpoint) *checkpoint = std::move(mark);
    return session;
}

SessionData ClaudeCodeReader::readLines(std::string_view lines, const fs::path& transcript) {
    SessionData session = sessionOf(transcript);
    SessionBuilder builder(session);
    JSONL::forEachObjectIn(lines, noiseTest(), [b = &builder](simdjson::dom::object line) { b->mainLine(line); });
    builder.finish(transcript);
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
    subagentIds.reserve(fromSubagents.size() + checkpoint.subagentRaised.size());
    for (const APIRequest& r : fromSubagents) subagentIds.insert(r.id);
    for (const std::string& id : checkpoint.subagentRaised) subagentIds.insert(id);

    SessionBuilder builder(session, checkpoint, subagentIds);
    JSONL::Extent extent = checkpoint.extent;
    const bool read = JSONL::forEachObjectAfter(
        session.file, noiseTest(), [b = &builder](simdjson::dom::object line) { b->mainLine(line); }, extent);
    if (!read || builder.conflict()) return std::nullopt;
    if (next && !extent.tailObject) {
        *next = builder.checkpoint(std::move(extent));
        (*next)->subagents = checkpoint.subagents;
        (*next)->subagentRaised = checkpoint.subagentRaised;
    }
    builder.finish(session.file);
    session.side.insert(session.side.end(), std::make_move_iterator(fromSubagents.begin()),
                        std::make_move_iterator(fromSubagents.end()));
    return session;
}

bool ClaudeCodeReader::isInterrupt(std::optional<simdjson::dom::element> content) {
    if (!content) return false;
    if (auto text = jsonStr(*content)) return text->starts_with(kInterruptMarker);
    simdjson::dom::array blocks;
    if (content->get_array().get(blocks)) return false;
    for (simdjson::dom::element block : blocks) {
        simdjson::dom::object obj;
        if (block.get_object().get(obj)) return false;
        auto type = jsonStr(obj, "type");
        if (!type || *type != "text") continue;
        // The block a prompt's text would come from: the first with any text.
        const std::string_view text = jsonStr(obj, "text").value_or(std::string_view{});
        if (!text.empty()) return text.starts_with(kInterruptMarker);
    }
    return false;
}

std::optional<PromptInfo> ClaudeCodeReader::promptInfo(std::optional<simdjson::dom::element> content) {
    if (!content || isInterrupt(content)) return std::nullopt;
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

namespace {

// The counts of one "usage" object as the line reports them.
struct LineUsage {
    std::int64_t input = 0, cacheRead = 0, output = 0, thinking = 0;
    std::int64_t creation = 0;                 // all cache writes
    std::int64_t fiveMinutes = 0, oneHour = 0;  // the split, 0 without one
};

LineUsage lineUsage(simdjson::dom::object usage) {
    LineUsage u;
    u.input = jsonCount(usage, "input_tokens");
    u.cacheRead = jsonCount(usage, "cache_read_input_tokens");
    u.output = jsonCount(usage, "output_tokens");
    if (auto details = jsonDict(usage, "output_tokens_details")) u.thinking = jsonCount(*details, "thinking_tokens");
    u.creation = jsonCount(usage, "cache_creation_input_tokens");
    if (auto split = jsonDict(usage, "cache_creation")) {
        u.fiveMinutes = jsonCount(*split, "ephemeral_5m_input_tokens");
        u.oneHour = jsonCount(*split, "ephemeral_1h_input_tokens");
    }
    return u;
}

// Writes the split does not account for count as short ones; a negative rest
// (a split that names more than the total) is ignored.
void splitWrites(TokenUsage& u, std::int64_t creation, std::int64_t fiveMinutes, std::int64_t oneHour) {
    const std::int64_t rest = satSub(satSub(creation, fiveMinutes), oneHour);
    u.cacheWriteLong = oneHour;
    u.cacheWriteShort = rest > 0 ? satAdd(fiveMinutes, rest) : fiveMinutes;
}

}  // namespace

ClaudeCodeReader::UsageInfo ClaudeCodeReader::readUsage(simdjson::dom::object usage) {
    UsageInfo info;
    const LineUsage line = lineUsage(usage);
    TokenUsage& u = info.usage;
    u.uncachedInput = line.input;
    u.cacheRead = line.cacheRead;
    u.output = line.output;
    u.reasoning = line.thinking;
    // Without a split all writes are short ones, which the split's zeros give.
    splitWrites(u, line.creation, line.fiveMinutes, line.oneHour);
    info.writeTTL = writeTTLOf(u);

    auto speed = jsonStr(usage, "speed");
    info.fast = speed && *speed == "fast";
    auto geo = jsonStr(usage, "inference_geo");
    info.usResidency = geo && *geo == "us";
    return info;
}

TokenUsage ClaudeCodeReader::raised(const TokenUsage& counted, simdjson::dom::object usage) {
    const LineUsage line = lineUsage(usage);
    TokenUsage u = counted;
    u.uncachedInput = std::max(u.uncachedInput, line.input);
    u.cacheRead = std::max(u.cacheRead, line.cacheRead);
    u.output = std::max(u.output, line.output);
    u.reasoning = std::max(u.reasoning, line.thinking);
    // The writes counted so far stand for a total whose one-hour part is known
    // and whose rest is unsplit; the line may raise the total or either part.
    const std::int64_t creation = std::max(satAdd(counted.cacheWriteShort, counted.cacheWriteLong), line.creation);
    splitWrites(u, creation, line.fiveMinutes, std::max(counted.cacheWriteLong, line.oneHour));
    return u;
}

std::optional<CacheTTL> ClaudeCodeReader::writeTTLOf(const TokenUsage& usage) {
    if (usage.cacheWriteLong > 0) return CacheTTL::long_;
    if (usage.cacheWriteShort > 0) return CacheTTL::short_;
    return std::nullopt;
}

}  // namespace RozuVadi
