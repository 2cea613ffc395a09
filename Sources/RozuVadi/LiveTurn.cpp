#include "RozuVadi/LiveTurn.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RozuVadi/ClaudeCodeReader.hpp"
#include "RozuVadi/CodexReader.hpp"
#include "RozuVadi/JSONL.hpp"
#include "RozuVadi/Pricing.hpp"

namespace RozuVadi {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = std::size_t{256} << 10;
// A session re-read while its files keep growing is read again, a few times at most.
constexpr int kEstablishAttempts = 3;
// A folder listed this soon after it changed may have changed again within the
// same tick of the file system's clock; such a listing is not trusted for long.
constexpr std::int64_t kRacyNs = 2'000'000'000;
// A live read of OpenCode's database waits this long at most while OpenCode
// holds a lock: the turn then stays as it was until the next poll.
constexpr std::chrono::milliseconds kDatabaseBusy{50};
// How far back from its end a log is searched for its last word on working.
constexpr std::uint64_t kLastWordWindows[] = {std::uint64_t{64} << 10, std::uint64_t{1} << 20,
                                              std::uint64_t{8} << 20};

std::int64_t nanoseconds(const struct timespec& ts) {
    return satAdd(satMul(static_cast<std::int64_t>(ts.tv_sec), 1'000'000'000), ts.tv_nsec);
}

std::int64_t wallClockNs() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return nanoseconds(ts);
}

// Identity and size of a log file at one moment.
struct Stamp {
    bool ok = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp stampOf(const struct stat& st) {
    return {true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size)};
}

Stamp stampPath(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return stampOf(st);
}

class FileHandle {
public:
    explicit FileHandle(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    bool ok() const { return fd_ >= 0; }
    Stamp stamp() const {
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return {};
        return stampOf(st);
    }
    // Up to `len` bytes at `pos`; 0 at the end of the file, -1 on an error.
    ssize_t readAt(char* buf, std::size_t len, std::uint64_t pos) const {
        while (true) {
            ssize_t n = ::pread(fd_, buf, len, static_cast<off_t>(pos));
            if (n >= 0 || errno != EINTR) return n;
        }
    }

private:
    int fd_;
};

// Where the first poll starts reading a file of which the session re-read saw
// `expected.size` bytes: at the start of its unterminated last line, so a line
// being written meanwhile is handled once its line feed arrives. An unterminated
// line longer than `maxLine` is dropped (read on from its end, skipping to the
// next line feed); a file that cannot be examined is read on from its end.
struct ReadStart {
    std::uint64_t offset = 0;
    bool skipping = false;
};

ReadStart firstReadStart(const fs::path& p, const Stamp& expected, std::size_t maxLine) {
    const ReadStart atEnd{expected.size, false};
    if (expected.size == 0) return atEnd;
    FileHandle f(p);
    const Stamp now = f.ok() ? f.stamp() : Stamp{};
    if (!now.ok || now.inode != expected.inode || now.device != expected.device) return atEnd;
    std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, expected.size)), '\0');
    std::uint64_t pos = expected.size;
    while (pos > 0 && expected.size - pos <= maxLine) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), pos));
        const std::uint64_t at = pos - want;
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = f.readAt(buf.data() + got, want - got, at + got);
            if (n <= 0) return atEnd;
            got += static_cast<std::size_t>(n);
        }
        for (std::size_t i = want; i-- > 0;) {
            if (buf[i] != '\n') continue;
            const std::uint64_t start = at + i + 1;
            if (expected.size - start > maxLine) return {expected.size, true};
            return {start, false};
        }
        pos = at;
    }
    if (pos == 0 && expected.size <= maxLine) return {0, false};
    return {expected.size, true};
}

// A Codex request id made from a token-count event, and the total in it.
std::optional<std::int64_t> countTotal(const APIRequest& r) {
    const auto hash = r.id.rfind('#');
    if (hash == std::string::npos) return std::nullopt;
    std::int64_t total = 0;
    const char* first = r.id.data() + hash + 1;
    const char* last = r.id.data() + r.id.size();
    const auto [end, ec] = std::from_chars(first, last, total);
    if (ec != std::errc{} || end != last) return std::nullopt;
    if (CodexReader::countId(r.sessionId, total) != r.id) return std::nullopt;
    return total;
}

// A Codex user message, by the reader's rule: a "message" of role "user" whose
// content is a list of blocks.
bool isCodexUserMessage(simdjson::dom::object payload) {
    if (jsonStr(payload, "type") != "message" || jsonStr(payload, "role") != "user") return false;
    const auto content = jsonMember(payload, "content");
    simdjson::dom::array blocks;
    if (!content || content->get_array().get(blocks) != simdjson::SUCCESS) return false;
    for (simdjson::dom::element e : blocks)
        if (!e.is_object()) return false;
    return true;
}

// Whether a database file is one of `files` (the same file, under any name).
bool isAmong(const fs::path& file, const std::vector<fs::path>& files) {
    const Stamp wanted = stampPath(file);
    if (!wanted.ok) return false;
    return std::any_of(files.begin(), files.end(), [&](const fs::path& f) {
        const Stamp s = stampPath(f);
        return s.ok && s.device == wanted.device && s.inode == wanted.inode;
    });
}

}  // namespace

LiveTurnTracker::LiveTurnTracker(const SessionData& session, std::shared_ptr<const PricingTable> pricing, Time now,
                                 std::size_t maxLineBytes)
    : sessionId_(session.id),
      agent_(session.agent),
      file_(session.file),
      pricing_(std::move(pricing)),
      maxLineBytes_(std::max<std::size_t>(maxLineBytes, 1)) {
    if (agent_ == Agent::claudeCode || agent_ == Agent::codex) {
        establish(now, true);
    } else {
        // What the session held stands until its database has been read.
        apply(session, now);
        if (agent_ == Agent::opencode) {
            opencode_ = std::make_unique<OpenCodeReader>();
            if (!session.file.empty() && !isAmong(session.file, opencode_->databases()))
                opencode_ = std::make_unique<OpenCodeReader>(session.file);
            opencode_->busyTimeout = kDatabaseBusy;
            followDatabase(now);
        }
    }
}

LiveTurnTracker::~LiveTurnTracker() = default;

void LiveTurnTracker::apply(const SessionData& session, Time now, std::optional<Time> openPrompt,
                            std::optional<Time> lastPrompt) {
    seen_.clear();
    clearCounts();

    const std::vector<APIRequest>& main = session.main;
    std::size_t first = 0;
    if (openPrompt) {
        // The user has just sent a prompt that nothing has answered yet: its turn
        // begins there and has cost nothing so far; every request before it
        // belongs to turns that are over.
        first = main.size();
        turnStart_ = *openPrompt == Dates::distantPast() ? now : *openPrompt;
    } else {
        for (std::size_t i = main.size(); i-- > 0;) {
            if (main[i].prompt) {
                first = i;
                break;
            }
        }
        turnStart_ = main.empty() ? now : main[first].timestamp;
        // The turn began at the prompt its first request answers, however long
        // the model took to reply: a tracker made after that reply must see the
        // turn where one made before it does, or the hooks' mark from the
        // prompt would look older than the turn.
        if (!main.empty() && main[first].prompt && lastPrompt && *lastPrompt != Dates::distantPast() &&
            *lastPrompt <= turnStart_)
            turnStart_ = *lastPrompt;
    }
    lastActivity_ = std::max(session.lastActivity().value_or(turnStart_), turnStart_);
    codexModel_ = main.empty() ? std::string("unknown") : main.back().model;

    // Which of its two ways of stating usage the rollout has used so far, and the
    // running total of the last token-count event that counted.
    codexHasRecords_ = false;
    codexLastTotal_ = -1;
    bool fromCounts = false;
    if (agent_ == Agent::codex && !main.empty()) {
        if (auto total = countTotal(main.back())) {
            codexLastTotal_ = *total;
            fromCounts = true;
        } else {
            codexHasRecords_ = true;
        }
    }

    for (std::size_t i = 0; i < first; ++i) remember(main[i]);
    for (std::size_t i = first; i < main.size(); ++i) {
        double c = 0;
        if (add(main[i], &c) && fromCounts) {
            countRequests_ = satAdd(countRequests_, 1);
            countCost_ += c;
            countOutput_ = satAdd(countOutput_, main[i].usage.output);
        }
    }
    for (const APIRequest& r : session.side) {
        if (r.timestamp >= turnStart_) add(r);
        else remember(r);
    }
}

void LiveTurnTracker::establish(Time now, bool firstTime) {
    const bool claude = agent_ == Agent::claudeCode;
    struct Measured {
        std::vector<fs::path> files;  // main first, then the sub-agent transcripts
        std::vector<Stamp> stamps;
        bool operator==(const Measured&) const = default;
    };
    const auto measure = [&] {
        Measured m;
        m.files.push_back(file_);
        if (claude)
            for (fs::path& p : ClaudeCodeReader::subagentFiles(file_)) m.files.push_back(std::move(p));
        for (const fs::path& p : m.files) m.stamps.push_back(stampPath(p));
        return m;
    };

    // The offsets must match the bytes the reader saw: a line appended during the
    // re-read would otherwise be handled twice (a prompt twice resets the turn).
    Measured before;
    SessionData session;
    JSONL::ReadResult status = JSONL::ReadResult::ok;
    ClaudeCodeReader::Interrupts interrupts;
    std::optional<Time> openPrompt;
    std::optional<Time> lastPrompt;
    for (int attempt = 0; attempt < kEstablishAttempts; ++attempt) {
        before = measure();
        if (claude) {
            session = ClaudeCodeReader(std::vector<fs::path>{}).readSession(file_, true, &status, nullptr, &interrupts);
            openPrompt = interrupts.openPrompt;
            lastPrompt = interrupts.lastPrompt;
        } else {
            // The default roots, where a fork's parent is looked up as the store does.
            session = CodexReader().readSession(file_, &status, &openPrompt);
        }
        if (measure() == before) break;
    }
    // A log that cannot be read now keeps the turn as it was; the change that
    // asked for this re-read is seen again at the next poll.
    if (!firstTime && status != JSONL::ReadResult::ok) return;
    apply(session, now, openPrompt, lastPrompt);
    // A log read anew after it was replaced says what it says now, also about
    // the working flag; at creation the flag waits for the log's next word,
    // unless the log's last word was the user's interrupt.
    interrupted_ = interrupts.endsLastTurn;
    interruptedAt_ = interrupts.last;
    if (interrupted_ && !interruptedAt_) interruptedAt_ = now;
    if (interrupted_) reportedWorking_ = false;
    else if (!firstTime) reportedWorking_ = workingFlagInLog();

    files_.clear();
    subagents_ = FolderCache{};
    std::optional<std::uint64_t> mainEnd;  // the end of the main log's complete lines
    for (std::size_t i = 0; i < before.files.size(); ++i) {
        const Stamp& s = before.stamps[i];
        if (!s.ok) continue;  // not there (yet): read from its first byte once it is
        FileState& state = files_[before.files[i].native()];
        state.device = s.device;
        state.inode = s.inode;
        state.known = true;
        const ReadStart start = firstReadStart(before.files[i], s, maxLineBytes_);
        state.offset = start.offset;
        state.skipping = start.skipping;
        if (i == 0 && !start.skipping) mainEnd = start.offset;
    }
    // A log whose last word ended its turn (and no prompt came after it) is
    // not working now; any other word waits for the log's next line.
    if (firstTime && !interrupted_ && mainEnd && workingFlagAtEnd(*mainEnd) == false) reportedWorking_ = false;
}

std::vector<fs::path> LiveTurnTracker::subagentFiles() {
    fs::path folder = file_;
    folder.replace_extension();
    folder /= "subagents";
    struct stat st {};
    const bool exists = ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    FolderCache& c = subagents_;
    if (c.listed && c.exists == exists) {
        if (!exists) return c.files;
        const bool same = c.device == static_cast<std::uint64_t>(st.st_dev) &&
                          c.inode == static_cast<std::uint64_t>(st.st_ino) && c.changedNs == nanoseconds(st.st_ctim);
        if (same && satSub(c.listedAtNs, c.changedNs) > kRacyNs) return c.files;
    }
    c.listed = true;
    c.exists = exists;
    c.files.clear();
    if (exists) {
        c.device = static_cast<std::uint64_t>(st.st_dev);
        c.inode = static_cast<std::uint64_t>(st.st_ino);
        c.changedNs = nanoseconds(st.st_ctim);
        c.listedAtNs = wallClockNs();
        c.files = ClaudeCodeReader::subagentFiles(file_);
    }
    return c.files;
}

TurnSnapshot LiveTurnTracker::poll(Time now) {
    if (opencode_) followDatabase(now);
    if (agent_ == Agent::claudeCode || agent_ == Agent::codex) {
        readAppended(file_, true, now);
        if (agent_ == Agent::claudeCode && !rebuild_)
            for (const fs::path& sub : subagentFiles()) {
                readAppended(sub, false, now);
                if (rebuild_) break;
            }
        if (rebuild_) {
            // A log was truncated or replaced: what it held before is gone, so the
            // turn is found again from what the files hold now.
            rebuild_ = false;
            establish(now, false);
        }
    }
    return TurnSnapshot{sessionId_, agent_,  turnStart_,       lastActivity_,  requests_,
                        cost_,      output_, reportedWorking_, interruptedAt_, previous_};
}

void LiveTurnTracker::readAppended(const fs::path& file, bool isMain, Time now) {
    const Stamp st = stampPath(file);
    if (!st.ok) {
        // Gone or unreadable for now: keep what was read, but whatever stands here
        // later may be a new file that reuses the inode, so it is read afresh.
        if (auto it = files_.find(file.native()); it != files_.end() && it->second.known) it->second.lost = true;
        return;
    }
    FileState& state = files_[file.native()];
    if (state.known && (state.lost || state.device != st.device || state.inode != st.inode || st.size < state.offset)) {
        // Truncated or replaced: what was read from it is no longer what it holds.
        rebuild_ = true;
        return;
    }
    if (state.known && st.size == state.offset) return;

    FileHandle f(file);
    if (!f.ok()) return;
    // Replaced between the two looks: the next poll sees it again.
    if (const Stamp opened = f.stamp(); opened.device != st.device || opened.inode != st.inode) return;
    state.device = st.device;
    state.inode = st.inode;
    state.known = true;
    if (st.size <= state.offset) return;

    // Read to the end as it is now, a little past what was measured at most, so a
    // file that never stops growing cannot hold the poll.
    thread_local std::string buffer;
    buffer.resize(kChunk);
    const std::uint64_t budget = st.size - state.offset + kChunk;
    std::uint64_t done = 0;
    while (done < budget) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, budget - done));
        const ssize_t n = f.readAt(buffer.data(), want, state.offset);
        if (n <= 0) break;
        // The offset follows the bytes actually read, never the size measured, so
        // a line appended while we read is handed on exactly once.
        state.offset += static_cast<std::uint64_t>(n);
        done += static_cast<std::uint64_t>(n);
        feed(state, std::string_view(buffer.data(), static_cast<std::size_t>(n)), isMain, now);
    }
}

void LiveTurnTracker::feed(FileState& state, std::string_view bytes, bool isMain, Time now) {
    while (!bytes.empty()) {
        if (state.skipping) {
            const auto nl = bytes.find('\n');
            if (nl == std::string_view::npos) return;
            bytes.remove_prefix(nl + 1);
            state.skipping = false;
            continue;
        }
        if (!state.partial.empty()) {
            const auto nl = bytes.find('\n');
            const std::size_t piece = nl == std::string_view::npos ? bytes.size() : nl + 1;
            if (state.partial.size() + piece > maxLineBytes_) {
                // An over-long line is dropped whole, up to its line feed.
                state.partial.clear();
                state.partial.shrink_to_fit();
                state.skipping = true;
                continue;
            }
            state.partial.append(bytes.substr(0, piece));
            bytes.remove_prefix(piece);
            if (nl == std::string_view::npos) return;
            std::string line = std::move(state.partial);
            state.partial.clear();
            handleLines(line, isMain, now);
            continue;
        }
        const auto last = bytes.rfind('\n');
        if (last == std::string_view::npos) {
            if (bytes.size() > maxLineBytes_) state.skipping = true;
            else state.partial.assign(bytes);
            return;
        }
        handleLines(bytes.substr(0, last + 1), isMain, now);
        bytes.remove_prefix(last + 1);
    }
}

void LiveTurnTracker::handleLines(std::string_view bytes, bool isMain, Time now) {
    // Every line is parsed: unlike a whole-file read, a live turn is a few lines.
    JSONL::forEachObjectIn(bytes, JSONL::SkipTest{}, [&](simdjson::dom::object line) {
        if (agent_ == Agent::codex) codexLine(line, now);
        else claudeLine(line, isMain, now);
    });
}

void LiveTurnTracker::clearCounts() {
    ++turn_;
    requests_ = 0;
    cost_ = 0;
    output_ = 0;
    countRequests_ = 0;
    countCost_ = 0;
    countOutput_ = 0;
}

void LiveTurnTracker::keepAsPrevious() {
    if (requests_ > 0) previous_ = EndedTurn{turnStart_, lastActivity_, requests_, cost_, output_};
}

void LiveTurnTracker::beginTurn(Time t) {
    keepAsPrevious();
    turnStart_ = t;
    lastActivity_ = t;
    clearCounts();
    reportedWorking_ = true;
    interrupted_ = false;
}

void LiveTurnTracker::interrupt(Time t) {
    // The turn keeps its requests and cost: it is the one that finished.
    interrupted_ = true;
    interruptedAt_ = t;
    reportedWorking_ = false;
}

namespace {
Time lineTime(simdjson::dom::object line, Time now) {
    if (auto ts = jsonMember(line, "timestamp"))
        if (auto t = Dates::parse(*ts)) return *t;
    return now;
}
}  // namespace

void LiveTurnTracker::claudeLine(simdjson::dom::object line, bool isMain, Time now) {
    const auto type = jsonStr(line, "type");
    if (!type) return;
    if (*type == "user") {
        if (!isMain || jsonBool(line, "isSidechain") || jsonBool(line, "isMeta")) return;
        const auto message = jsonDict(line, "message");
        if (!message) return;
        const auto content = jsonMember(*message, "content");
        if (ClaudeCodeReader::isInterrupt(content)) {
            interrupt(lineTime(line, now));
            return;
        }
        // A tool's result goes on with the turn; only the user's own words open one.
        if (ClaudeCodeReader::promptInfo(content)) beginTurn(lineTime(line, now));
    } else if (*type == "assistant") {
        const auto a = ClaudeCodeReader::assistantLine(line);
        if (!a) return;
        auto known = a->id ? seen_.find(std::string(*a->id)) : seen_.end();
        if (known != seen_.end()) {
            raise(known->second, a->usage);
        } else {
            const ClaudeCodeReader::UsageInfo info = ClaudeCodeReader::readUsage(a->usage);
            APIRequest r;
            r.id = a->id ? std::string(*a->id) : newUUID();
            r.agent = Agent::claudeCode;
            r.sessionId = sessionId_;
            r.timestamp = lineTime(line, now);
            r.model.assign(a->model);
            r.usage = info.usage;
            r.fast = info.fast;
            r.usResidency = info.usResidency;
            r.writeTTL = info.writeTTL;
            add(r);
        }
        // Side chains and sub-agents stop on their own; only the main chain's stop
        // reason tells whether the agent is done. After an interrupt nothing runs
        // until the user's next prompt, whatever a late line says.
        if (isMain && !interrupted_ && !jsonBool(line, "isSidechain")) {
            const auto stop = jsonStr(a->message, "stop_reason");
            reportedWorking_ = !(stop && *stop == "end_turn");
        }
    }
}

void LiveTurnTracker::codexLine(simdjson::dom::object line, Time now) {
    const auto type = jsonStr(line, "type");
    if (!type) return;
    const auto payload = jsonDict(line, "payload");
    if (*type == "turn_context") {
        if (!payload) return;
        if (auto model = jsonStr(*payload, "model")) codexModel_.assign(*model);
        return;
    }
    if (*type == "response_item" && payload && isCodexUserMessage(*payload)) {
        // Rollouts need not write "task_started": the user's message opens the turn.
        beginTurn(lineTime(line, now));
        return;
    }
    if (*type == "event_msg" && payload) {
        const auto event = jsonStr(*payload, "type");
        if (event == "task_started") {
            beginTurn(lineTime(line, now));
            return;
        }
        if (event == "task_complete") {
            reportedWorking_ = false;
            lastActivity_ = lineTime(line, now);
            return;
        }
    }
    const auto u = CodexReader::usageLine(line);
    if (!u) return;
    APIRequest r;
    r.agent = Agent::codex;
    r.sessionId = sessionId_;
    r.timestamp = lineTime(line, now);
    r.model = codexModel_;
    r.usage = CodexReader::usage(u->usage);
    if (r.usage.cacheWriteShort > 0) r.writeTTL = CacheTTL::short_;
    if (u->isRecord) {
        if (!codexHasRecords_) {
            // From the first per-response record on, the rollout's token-count
            // events no longer stand for requests: take back what they added.
            codexHasRecords_ = true;
            requests_ = satSub(requests_, countRequests_);
            cost_ -= countCost_;
            output_ = satSub(output_, countOutput_);
            countRequests_ = 0;
            countCost_ = 0;
            countOutput_ = 0;
        }
        r.id = u->responseId ? std::string(*u->responseId) : newUUID();
        add(r);
        return;
    }
    // A token-count event that repeats the running total reports nothing new.
    if (u->total == codexLastTotal_) return;
    codexLastTotal_ = u->total;
    if (codexHasRecords_) return;
    r.id = CodexReader::countId(sessionId_, u->total);
    double c = 0;
    if (add(r, &c)) {
        countRequests_ = satAdd(countRequests_, 1);
        countCost_ += c;
        countOutput_ = satAdd(countOutput_, r.usage.output);
    }
}

double LiveTurnTracker::priceOf(const TokenUsage& usage, const std::string& model, bool fast, bool usResidency,
                                std::optional<double> reportedCost) const {
    std::optional<CostBreakdown> priced;
    if (pricing_) priced = pricing_->cost(usage, model, fast, usResidency);
    return priced ? priced->total() : reportedCost.value_or(0);
}

bool LiveTurnTracker::add(const APIRequest& r, double* costOut) {
    auto [it, inserted] = seen_.try_emplace(r.id);
    if (!inserted) return false;
    const double c = priceOf(r.usage, r.model, r.fast, r.usResidency, r.reportedCost);
    it->second = Counted{r.usage, r.model, r.fast, r.usResidency, c, turn_};
    requests_ = satAdd(requests_, 1);
    output_ = satAdd(output_, r.usage.output);
    cost_ += c;
    if (costOut) *costOut = c;
    lastActivity_ = std::max(lastActivity_, r.timestamp);
    return true;
}

void LiveTurnTracker::remember(const APIRequest& r) {
    seen_.try_emplace(r.id, Counted{r.usage, r.model, r.fast, r.usResidency, 0, 0});
}

void LiveTurnTracker::raise(Counted& counted, simdjson::dom::object usage) {
    const TokenUsage raised = ClaudeCodeReader::raised(counted.usage, usage);
    if (raised == counted.usage) return;
    // A model without a price keeps the cost it was counted at.
    std::optional<CostBreakdown> priced;
    if (pricing_) priced = pricing_->cost(raised, counted.model, counted.fast, counted.usResidency);
    const double c = priced ? priced->total() : counted.cost;
    if (counted.turn == turn_) {
        output_ = satAdd(output_, satSub(raised.output, counted.usage.output));
        cost_ += c - counted.cost;
    }
    counted.usage = raised;
    counted.cost = c;
}

std::optional<bool> LiveTurnTracker::workingFlagOf(simdjson::dom::object line) const {
    const auto type = jsonStr(line, "type");
    if (!type) return std::nullopt;
    // The same lines that move the flag while the log is followed.
    if (agent_ == Agent::codex) {
        const auto payload = jsonDict(line, "payload");
        if (!payload) return std::nullopt;
        if (*type == "response_item") return isCodexUserMessage(*payload) ? std::optional<bool>(true) : std::nullopt;
        if (*type != "event_msg") return std::nullopt;
        const auto event = jsonStr(*payload, "type");
        if (event == "task_started") return true;
        if (event == "task_complete") return false;
        return std::nullopt;
    }
    if (*type == "user") {
        if (jsonBool(line, "isSidechain") || jsonBool(line, "isMeta")) return std::nullopt;
        const auto message = jsonDict(line, "message");
        if (!message) return std::nullopt;
        const auto content = jsonMember(*message, "content");
        if (ClaudeCodeReader::isInterrupt(content)) return false;
        if (ClaudeCodeReader::promptInfo(content)) return true;
    } else if (*type == "assistant") {
        const auto a = ClaudeCodeReader::assistantLine(line);
        if (!a || jsonBool(line, "isSidechain")) return std::nullopt;
        const auto stop = jsonStr(a->message, "stop_reason");
        return !(stop && *stop == "end_turn");
    }
    return std::nullopt;
}

std::optional<bool> LiveTurnTracker::workingFlagInLog() const {
    std::optional<bool> working;
    const bool claude = agent_ == Agent::claudeCode;
    const JSONL::SkipTest skip = claude ? JSONL::SkipTest(JSONL::isClaudeNoise) : JSONL::SkipTest{};
    JSONL::forEachObject(file_, skip, [&](simdjson::dom::object line) {
        if (auto w = workingFlagOf(line)) working = w;
    });
    return working;
}

std::optional<bool> LiveTurnTracker::workingFlagAtEnd(std::uint64_t end) const {
    if (end == 0) return std::nullopt;
    FileHandle f(file_);
    if (!f.ok()) return std::nullopt;
    const bool claude = agent_ == Agent::claudeCode;
    std::string buffer;
    for (const std::uint64_t window : kLastWordWindows) {
        const std::uint64_t from = end > window ? end - window : 0;
        buffer.resize(static_cast<std::size_t>(end - from));
        for (std::size_t got = 0; got < buffer.size();) {
            const ssize_t n = f.readAt(buffer.data() + got, buffer.size() - got, from + got);
            if (n <= 0) return std::nullopt;
            got += static_cast<std::size_t>(n);
        }
        // Lines from the last one back; the window's first piece is a whole
        // line only when the window starts the file.
        const std::string_view bytes(buffer);
        std::size_t lineEnd = bytes.size();
        while (lineEnd > 0) {
            const std::size_t nl = bytes.rfind('\n', lineEnd - 1);
            if (nl == std::string_view::npos && from > 0) break;
            const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
            const std::string_view text = bytes.substr(begin, lineEnd - begin);
            if (!text.empty() && !(claude && JSONL::isClaudeNoise(text)))
                if (auto line = JSONL::parseObject(text))
                    if (auto w = workingFlagOf(*line)) return w;
            if (nl == std::string_view::npos) break;
            lineEnd = nl;
        }
        if (from == 0) break;
    }
    return std::nullopt;
}

void LiveTurnTracker::followDatabase(Time now) {
    const std::vector<fs::path> files = opencode_->databases();
    std::vector<DatabaseStamp> stamps;
    stamps.reserve(files.size() * 2);
    std::int64_t newest = std::numeric_limits<std::int64_t>::min();
    for (const fs::path& db : files) {
        for (const fs::path& p : {db, fs::path(db.native() + "-wal")}) {
            DatabaseStamp d;
            struct stat st {};
            if (::stat(p.c_str(), &st) == 0) {
                d = {true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim)};
                newest = std::max(newest, d.modifiedNs);
            }
            stamps.push_back(d);
        }
    }
    if (tailRead_ && !databasesRacy_ && stamps == databases_) return;

    const std::int64_t readAt = wallClockNs();
    JSONL::ReadResult status = JSONL::ReadResult::ok;
    const OpenCodeReader::Tail tail =
        opencode_->readTail(sessionId_, tailRead_ ? promptRow_ : std::nullopt, &status);
    // Locked, busy or gone: the turn stays as it was, and the next poll asks again.
    if (status != JSONL::ReadResult::ok) return;
    applyTail(tail, now);
    tailRead_ = true;
    databases_ = std::move(stamps);
    // A change within the same tick of the file system's clock would leave the
    // stamps as they are: a database written to just now is read again.
    databasesRacy_ = satSub(readAt, newest) <= kRacyNs;
}

void LiveTurnTracker::applyTail(const OpenCodeReader::Tail& tail, Time now) {
    const std::vector<APIRequest>& main = tail.session.main;
    std::size_t first = 0;
    if (tail.lastPrompt) {
        // The prompt's requests are those after it: the first of them carries it.
        first = main.size();
        if (!tail.promptOpen)
            for (std::size_t i = main.size(); i-- > 0;)
                if (main[i].prompt) {
                    first = i;
                    break;
                }
        if (promptRow_ != tail.lastPromptRow || promptAt_ != tail.lastPrompt) {
            // Another user message: the turn it opens is the current one. The
            // rows were read from the former prompt on, so what comes before
            // the new one is the former turn whole, its last reply included.
            if (tailRead_) {
                EndedTurn ended{turnStart_, turnStart_, 0, 0, 0};
                for (std::size_t i = 0; i < first; ++i) {
                    const APIRequest& r = main[i];
                    ended.requests = satAdd(ended.requests, 1);
                    ended.cost += priceOf(r.usage, r.model, r.fast, r.usResidency, r.reportedCost);
                    ended.outputTokens = satAdd(ended.outputTokens, r.usage.output);
                    ended.lastActivity = std::max(ended.lastActivity, r.timestamp);
                }
                if (ended.requests > 0) previous_ = ended;
                else keepAsPrevious();
            }
            promptRow_ = tail.lastPromptRow;
            promptAt_ = tail.lastPrompt;
            turnStart_ = *tail.lastPrompt == Dates::distantPast() ? now : *tail.lastPrompt;
            lastActivity_ = turnStart_;
        }
    } else if (!tailRead_) {
        // A session without a user message: its turn spans all its requests.
        turnStart_ = main.empty() ? now : main.front().timestamp;
        lastActivity_ = turnStart_;
    }
    // The rows are read again whole since the prompt: a message OpenCode
    // updated (its tokens come when its step ends) counts as it stands now.
    seen_.clear();
    requests_ = 0;
    cost_ = 0;
    output_ = 0;
    for (std::size_t i = first; i < main.size(); ++i) add(main[i]);
}

}  // namespace RozuVadi
