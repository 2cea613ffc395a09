// Writes a synthetic but realistic corpus of agent logs under <out>/home:
//   .claude/projects/<project>/<session>.jsonl (+ <session>/subagents/agent-*.jsonl)
//   .codex/sessions/YYYY/MM/DD/rollout-*.jsonl
//   .local/share/opencode/opencode.db
// The same seed and sizes always give the same bytes. On standard output it
// prints the true token totals per model, each request counted once.
//
//   gen_corpus --out DIR [--claude-mb N] [--codex-mb N] [--opencode-sessions N] [--seed S]
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>

namespace fs = std::filesystem;

namespace {

// xoshiro256** seeded through splitmix64: portable and fast.
struct Rng {
    // An all-zero state would make next() return zero for good. The seeding rules it out: its
    // mixing maps distinct inputs to distinct outputs, and the four inputs differ, so at most one
    // word can be zero.
    std::uint64_t s[4];
    explicit Rng(std::uint64_t seed) {
        for (auto& x : s) {
            seed += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            x = z ^ (z >> 31);
        }
    }
    // k must stay within 1 to 63, because a shift by 64 is undefined; next() uses 7 and 45.
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t next() {
        // Both the result and t are taken from s[1] before the lines below change it. The order of
        // the exclusive-ors matters too, since each one reads words updated by those above it;
        // reordering them gives another sequence and so another corpus.
        std::uint64_t r = rotl(s[1] * 5, 7) * 9, t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return r;
    }
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53, so the
    // result can be 0 but stays below 1.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    std::int64_t range(std::int64_t lo, std::int64_t hi) {  // inclusive
        // Needs hi >= lo. With lo 200 and hi 4000 the draw is taken modulo 3801 and shifted up by
        // 200, so both ends can occur. It costs one draw whatever the bounds are.
        return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
    }
    // Takes one draw for any p, so changing a probability doesn't by itself shift the random
    // stream; only what the chosen branch draws does.
    bool chance(double p) { return uniform() < p; }
    // Log-normal around `median`, clamped.
    double lognormal(double median, double sigma, double lo, double hi) {
        // The floor on u1 keeps the logarithm in the next line finite when uniform() returns 0.
        // The two draws are made in the order written.
        double u1 = std::max(uniform(), 1e-12), u2 = uniform();
        // Box-Muller transform: two uniform numbers become one standard normal number.
        double z = std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
        // z = 0 gives the median itself, and sigma counts in powers of e: with median 250 and
        // sigma 1, z = 1 gives about 680 and z = -1 about 92. The clamp cuts the long upper tail.
        return std::clamp(median * std::exp(sigma * z), lo, hi);
    }
};

// The characters stand in ascending ASCII order, so the fixed-width counters made by uniqueId()
// sort as text in the order of their numbers.
const char kB62[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// size must not exceed the number of characters in alphabet, as it is the only bound on the index.
// Each character costs one draw.
std::string randomChars(Rng& r, int n, const char* alphabet = kB62, int size = 62) {
    std::string s(static_cast<std::size_t>(n), ' ');
    for (auto& c : s) c = alphabet[r.next() % static_cast<std::uint64_t>(size)];
    return s;
}

// Draws 32 hex digits but leaves out those at positions 12 and 16, where the fixed 4 (version) and
// a (variant) go. That gives the 8-4-4-4-12 form of a random UUID.
std::string uuid(Rng& r) {
    std::string h = randomChars(r, 32, "0123456789abcdef", 16);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-a" + h.substr(17, 3) + "-" +
           h.substr(20, 12);
}

// Unique ids: a counter in base 62 followed by random characters.
std::string uniqueId(Rng& r, std::uint64_t counter, int randomTail) {
    // The digits come out lowest first and go in at the front, so the result is padded to eight
    // places: counter 62 gives 00000010. The ids stay distinct through this part alone, as long as
    // the counter is below 62^8.
    std::string c;
    for (int i = 0; i < 8; ++i) {
        c.insert(c.begin(), kB62[counter % 62]);
        counter /= 62;
    }
    return c + randomChars(r, randomTail);
}

// Formats milliseconds since the epoch as UTC, so the text doesn't depend on the machine's time
// zone: 1764547200000 becomes 2025-12-01T00:00:00.000Z. Expects a non-negative time, or the
// millisecond part would come out negative.
std::string iso(std::int64_t ms) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

// A pool of JSON-safe prose with escapes and multi-byte characters; slices
// always start and end at a space, so they never cut an escape or a character.
struct TextPool {
    std::string text;
    // Offset in text of each space, in ascending order, which the binary search in slice() relies
    // on.
    std::vector<std::uint32_t> spaces;
    explicit TextPool(Rng& r) {
        const char* words[] = {"the", "function", "returns", "value", "const", "auto", "if", "for", "while",
                               "error", "test", "build", "src/main.cpp", "std::vector<int>", "include", "=>",
                               "café", "naïve", "日本語", "emoji🙂", "\\n", "\\t", "\\\"quoted\\\"", "{", "}",
                               "path/to/file.ts", "npm", "return", "0x1F", "42", "true", "null", "lambda",
                               "self.assertEqual(a,", "b)", "SELECT", "*", "FROM", "users;", "<div>", "</div>"};
        constexpr int n = sizeof(words) / sizeof(words[0]);
        // Builds at least 4 MiB. The words are already escaped for JSON, which is why the writers
        // paste slices between quotes as they are; a new word with a bare quote or backslash would
        // break the log lines.
        while (text.size() < (4u << 20)) {
            text += words[r.next() % n];
            // Recorded before the space is appended, so the offset is that of the space itself and
            // not of the character after it.
            spaces.push_back(static_cast<std::uint32_t>(text.size()));
            text += ' ';
        }
    }
    // About `bytes` bytes of text.
    std::string_view slice(Rng& r, std::size_t bytes) {
        // The length is held to half the text and the start is picked from the first half of the
        // spaces, which leaves room for the slice before the end of the pool.
        bytes = std::min<std::size_t>(bytes, text.size() / 2);
        std::size_t i = static_cast<std::size_t>(r.next() % (spaces.size() / 2));
        std::size_t start = spaces[i] + 1;
        std::size_t end = start + bytes;
        // Rounds the end up to the next space, so a slice is usually a little longer than asked
        // for. Even a request for 0 bytes yields a whole word, because the search starts at the
        // first character after a space.
        auto it = std::lower_bound(spaces.begin(), spaces.end(), static_cast<std::uint32_t>(end));
        end = it == spaces.end() ? spaces.back() : *it;
        // A view into the pool, not a copy: it is valid only while the pool lives and its text
        // stays unchanged.
        return std::string_view(text).substr(start, end - start);
    }
};

struct Totals {
    // The writers bring their agents' differing counts to one form here: input leaves out tokens
    // read from the cache, and output includes the reasoning tokens, which reasoning then repeats
    // as a part of it. Adding output and reasoning would count the latter twice.
    std::int64_t input = 0, cacheWriteShort = 0, cacheWriteLong = 0, cacheRead = 0, output = 0, reasoning = 0,
                 requests = 0;
};
// Keyed by the model name as written in the logs. The map is ordered, so main() prints the models
// in the same order on each run.
std::map<std::string, Totals> gTotals;

// Replaces the file at p and gives it the time of its session instead of the time of this run. A
// file that can't be opened or fully written ends the program with status 1, so no totals are
// printed for it.
void writeWhole(const fs::path& p, const std::string& bytes, std::int64_t mtimeMs) {
    fs::create_directories(p.parent_path());
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        std::perror(p.c_str());
        std::exit(1);
    }
    std::fclose(f);
    // Access and modification time get the same value, split into seconds and nanoseconds:
    // 1764547200123 becomes 1764547200 s and 123000000 ns.
    struct timespec ts[2] = {{mtimeMs / 1000, (mtimeMs % 1000) * 1000000}, {mtimeMs / 1000, (mtimeMs % 1000) * 1000000}};
    // Has to come after fclose(), which may still write buffered bytes and so set the modification
    // time to the present.
    utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

// Sessions start at a random distance before this fixed moment. Using the clock instead would make
// the bytes differ from run to run.
const std::int64_t kBaseMs = 1764547200000;  // 2025-12-01T00:00:00Z
// The next number for uniqueId(). It is stepped after use and not reset between sessions or
// agents, so ids with the same prefix stay distinct within a run.
std::uint64_t gCounter = 1;

// ---------------------------------------------------------------- Claude Code

struct ClaudeWriter {
    // The generator and the pool are held by reference, so a copy of the writer, as made for a
    // sub-agent, goes on drawing from the same stream.
    Rng& r;
    TextPool& pool;
    std::string sessionId, cwd, version, branch, model;
    // The session's own clock in milliseconds. tail() moves it forward after each line it ends,
    // and its last value becomes the modification time of the file.
    std::int64_t now;
    // Empty at the start of a transcript, which makes the first line's parent null.
    std::string last;  // uuid of the previous line
    // Fixed for the whole session: its cache writes all count as one-hour writes if set, else as
    // five-minute writes.
    bool longCache;

    // Opens a line's object and leaves it open; the caller adds its own keys and tail() closes it.
    // It must run before tail() for the same line, because tail() replaces last, the parent named
    // here. agentId is given only for lines of a sub-agent's own transcript.
    void common(std::string& s, bool sidechain, const char* agentId = nullptr) {
        s += "{\"parentUuid\":";
        s += last.empty() ? "null" : "\"" + last + "\"";
        s += ",\"isSidechain\":";
        s += sidechain ? "true" : "false";
        s += ",\"userType\":\"external\",\"cwd\":\"" + cwd + "\",\"sessionId\":\"" + sessionId +
             "\",\"version\":\"" + version + "\",\"gitBranch\":\"" + branch + "\"";
        if (agentId) s += std::string(",\"agentId\":\"") + agentId + "\"";
    }
    // Ends the line, makes it the parent of the next one and moves the clock on by 0.2 to 30 s.
    // The stamp is taken before the move, so times within a transcript rise strictly.
    void tail(std::string& s) {
        last = uuid(r);
        s += ",\"uuid\":\"" + last + "\",\"timestamp\":\"" + iso(now) + "\"}\n";
        now += r.range(200, 30000);
    }

    void prompt(std::string& out, bool sidechain, const char* agentId) {
        std::string s;
        common(s, sidechain, agentId);
        s += ",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"";
        s += pool.slice(r, static_cast<std::size_t>(r.lognormal(200, 1.2, 5, 8000)));
        s += "\"}";
        tail(s);
        out += s;
    }

    // toolId must be the one request() returned, as it ties this result to its call.
    void toolResult(std::string& out, bool sidechain, const char* agentId, const std::string& toolId) {
        std::string s;
        common(s, sidechain, agentId);
        // Sliced once and written twice below, so the line takes about double the drawn size: the
        // upper limit of 400000 bytes makes a line of some 800 kB.
        std::string_view body = pool.slice(r, static_cast<std::size_t>(r.lognormal(1800, 1.6, 20, 400000)));
        s += ",\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"" + toolId +
             "\",\"type\":\"tool_result\",\"content\":\"";
        s += body;
        s += "\",\"is_error\":false}]}";
        // Claude Code repeats the result in its own record of the tool's output.
        s += ",\"toolUseResult\":{\"stdout\":\"";
        s += body;
        s += "\",\"stderr\":\"\",\"interrupted\":false,\"isImage\":false}";
        tail(s);
        out += s;
    }

    // One request of 1 to 3 lines; returns the tool id when it ended in a tool call.
    std::string request(std::string& out, bool sidechain, const char* agentId, const std::string& reqModel,
                        std::int64_t context) {
        // Both ids are built from the same counter value, which is stepped only after the second;
        // their prefixes and random tails tell them apart.
        std::string reqId = "req_011C" + uniqueId(r, gCounter, 10);
        std::string msgId = "msg_01" + uniqueId(r, gCounter, 12);
        ++gCounter;
        std::int64_t input = r.range(1, 60);
        std::int64_t write = r.chance(0.8) ? r.range(50, 12000) : 0;
        // The whole context so far is read from the cache; only the small input and the optional
        // write come on top of it.
        std::int64_t read = context;
        std::int64_t outTokens = static_cast<std::int64_t>(r.lognormal(250, 1.0, 1, 32000));
        // Puts the entire write into one of the two lifetimes, so w5 + w1 equals the
        // cache_creation_input_tokens written below.
        std::int64_t w5 = longCache ? 0 : write, w1 = longCache ? write : 0;
        // Added here, outside the loop over the lines, although each line repeats the same usage.
        // A request of three lines with 250 output tokens adds 250, while a reader that sums lines
        // would get 750; it has to recognise the repeated message and request ids.
        Totals& t = gTotals[reqModel];
        t.input += input;
        t.cacheWriteShort += w5;
        t.cacheWriteLong += w1;
        t.cacheRead += read;
        t.output += outTokens;
        t.requests += 1;

        char usage[512];
        std::snprintf(usage, sizeof usage,
                      "{\"input_tokens\":%" PRId64 ",\"cache_creation_input_tokens\":%" PRId64
                      ",\"cache_read_input_tokens\":%" PRId64
                      ",\"cache_creation\":{\"ephemeral_5m_input_tokens\":%" PRId64
                      ",\"ephemeral_1h_input_tokens\":%" PRId64 "},\"output_tokens\":%" PRId64
                      ",\"service_tier\":\"standard\"}",
                      input, write, read, w5, w1, outTokens);
        int lines = static_cast<int>(r.range(1, 3));
        std::string toolId;
        // Drawn before the loop but acted on only in the last line, so a tool call is the end of
        // its request.
        bool endsInTool = r.chance(0.7);
        for (int i = 0; i < lines; ++i) {
            std::string s;
            common(s, sidechain, agentId);
            s += ",\"message\":{\"id\":\"" + msgId + "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"" +
                 reqModel + "\",\"content\":[";
            bool lastLine = i == lines - 1;
            // Thinking needs at least one more line after it, so this branch can't take the place
            // of the closing tool call or text. For a request of one line the chance isn't drawn
            // at all.
            if (i == 0 && lines > 1 && r.chance(0.6)) {
                s += "{\"type\":\"thinking\",\"thinking\":\"";
                s += pool.slice(r, static_cast<std::size_t>(r.lognormal(600, 1.0, 20, 20000)));
                s += "\",\"signature\":\"" + randomChars(r, static_cast<int>(r.range(300, 1200))) + "\"}";
            } else if (lastLine && endsInTool) {
                toolId = "toolu_01" + uniqueId(r, gCounter++, 14);
                s += "{\"type\":\"tool_use\",\"id\":\"" + toolId +
                     "\",\"name\":\"Bash\",\"input\":{\"command\":\"";
                s += pool.slice(r, static_cast<std::size_t>(r.lognormal(120, 1.0, 5, 6000)));
                s += "\",\"description\":\"Run the step\"}}";
            } else {
                s += "{\"type\":\"text\",\"text\":\"";
                s += pool.slice(r, static_cast<std::size_t>(r.lognormal(300, 1.2, 2, 20000)));
                s += "\"}";
            }
            // From here each line gets the identical usage text and the shared request id. The
            // type key follows the message here, while prompt() and toolResult() put it before, so
            // a reader can't count on one order of keys.
            s += "],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":";
            s += usage;
            s += "},\"requestId\":\"" + reqId + "\",\"type\":\"assistant\"";
            tail(s);
            out += s;
        }
        // Empty when the request ended in text; the callers then write no tool result.
        return toolId;
    }

    // Adds bulk that carries no tokens: up to 12 files of up to about 60 kB each. It bypasses
    // common() and tail(), so neither the chain of parents nor the clock moves.
    void snapshot(std::string& out) {
        std::string id = uuid(r);
        std::string s = "{\"type\":\"file-history-snapshot\",\"messageId\":\"" + id +
                        "\",\"snapshot\":{\"messageId\":\"" + id + "\",\"trackedFileBackups\":{";
        int files = static_cast<int>(r.range(0, 12));
        for (int i = 0; i < files; ++i) {
            if (i) s += ',';
            s += "\"src/file" + std::to_string(i) + ".ts\":{\"backupFileName\":\"" + randomChars(r, 16) +
                 "@v2\",\"version\":2,\"backupTime\":\"" + iso(now) + "\",\"content\":\"";
            s += pool.slice(r, static_cast<std::size_t>(r.lognormal(600, 1.5, 10, 60000)));
            s += "\"}";
        }
        s += "},\"timestamp\":\"" + iso(now) + "\"},\"isSnapshotUpdate\":false}\n";
        out += s;
    }

    // Half of these lines have no uuid or parent and leave the chain and the clock alone; the
    // other half are system lines that go through common() and tail() and become the parent of the
    // next line.
    void noise(std::string& out) {
        if (r.chance(0.5)) {
            out += "{\"type\":\"queue-operation\",\"operation\":\"enqueue\",\"timestamp\":\"" + iso(now) +
                   "\",\"sessionId\":\"" + sessionId + "\",\"content\":\"";
            out += pool.slice(r, 200);
            out += "\"}\n";
        } else {
            std::string s;
            common(s, false);
            s += ",\"type\":\"system\",\"subtype\":\"informational\",\"content\":\"";
            s += pool.slice(r, 150);
            s += "\",\"isMeta\":false,\"level\":\"info\"";
            tail(s);
            out += s;
        }
    }
};

const char* kClaudeModels[] = {"claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805", "claude-haiku-4-5-20251001",
                               "claude-opus-4-5-20251101", "claude-sonnet-4-20250514"};
// Matched to kClaudeModels by position. The weights add up to 1, so a new model needs an entry in
// both arrays, a new division of the shares and a larger bound in pickModel().
const double kClaudeWeights[] = {0.55, 0.12, 0.18, 0.10, 0.05};

const char* pickModel(Rng& r) {
    // Walks the running sum until it passes u: for u = 0.70 the sums are 0.55, 0.67 and 0.85, so
    // the third model is chosen.
    double u = r.uniform(), acc = 0;
    for (int i = 0; i < 5; ++i) {
        acc += kClaudeWeights[i];
        if (u < acc) return kClaudeModels[i];
    }
    // Reached only if rounding leaves the sum just under 1 and u falls in the gap.
    return kClaudeModels[0];
}

std::uint64_t writeClaude(const fs::path& home, Rng& r, TextPool& pool, std::uint64_t targetBytes) {
    std::uint64_t written = 0;
    // One project for each 40 MiB and at least three: a target of 200 MB gives 200000000 /
    // 41943040, cut to 4.
    int projects = std::max(3, static_cast<int>(targetBytes / (40u << 20)));
    std::vector<std::string> projectPaths;
    for (int i = 0; i < projects; ++i)
        projectPaths.push_back("/home/dev/work/" + std::string(i % 3 ? "app-" : "lib-") + std::to_string(i));
    const fs::path root = home / ".claude" / "projects";
    int sessionNo = 0;
    while (written < targetBytes) {
        const std::string& cwd = projectPaths[r.next() % projectPaths.size()];
        // The folder is the working directory with its slashes turned into dashes:
        // /home/dev/work/lib-0 becomes -home-dev-work-lib-0.
        std::string folder = cwd;
        for (auto& c : folder)
            if (c == '/') c = '-';
        // The values are drawn in the order of the fields, which a braced list guarantees and a
        // call with parentheses would not. The LL matters as well: 120 days in milliseconds don't
        // fit in 32 bits.
        ClaudeWriter w{r, pool, uuid(r), cwd, r.chance(0.5) ? "2.0.14" : "2.1.3", "main", pickModel(r),
                       kBaseMs - r.range(0, 120LL * 86400 * 1000), "", r.chance(0.3)};
        // Sessions from a few kilobytes to tens of megabytes.
        std::uint64_t sessionTarget = static_cast<std::uint64_t>(r.lognormal(350e3, 1.4, 3e3, 80e6));
        // Keeps the last session near what is left: with 10000 bytes to go it aims for at most
        // 12000. The subtraction can't wrap, because the loop runs only while written is below the
        // target.
        sessionTarget = std::min<std::uint64_t>(sessionTarget, targetBytes - written + 2000);
        std::string out;
        // The size is checked only between turns, so the text runs past its target; the extra 1
        // MiB saves most sessions a reallocation.
        out.reserve(sessionTarget + (1u << 20));
        std::vector<std::string> subagents;
        std::uint64_t subBytes = 0;
        if (r.chance(0.3)) {
            out += "{\"type\":\"summary\",\"summary\":\"";
            out += pool.slice(r, 40);
            out += "\",\"leafUuid\":\"" + uuid(r) + "\"}\n";
        }
        // Tokens of conversation so far, which request() reports as read from the cache. It grows
        // with each step and drops back once above 180000.
        std::int64_t context = r.range(8000, 20000);
        // Each round is one turn: a snapshot, a prompt and 1 to 10 requests, with a result after
        // each that ended in a tool call. Sub-agent text counts towards the session's size too.
        while (out.size() + subBytes < sessionTarget) {
            w.snapshot(out);
            w.prompt(out, false, nullptr);
            int steps = static_cast<int>(r.range(1, 10));
            for (int k = 0; k < steps; ++k) {
                std::string tool = w.request(out, false, nullptr, w.model, context);
                context += r.range(200, 4000);
                if (context > 180000) context = r.range(8000, 20000);  // compacted
                if (!tool.empty()) w.toolResult(out, false, nullptr, tool);
                if (r.chance(0.05)) w.noise(out);
            }
            if (r.chance(0.08)) {
                // A sub-agent in its own transcript.
                std::string agentId = randomChars(r, 8, "0123456789abcdef", 16);
                std::string sub;
                // The copy takes over the session id, directory, clock and cache lifetime, so the
                // sub-agent belongs to the same session and starts at the current time.
                ClaudeWriter sw = w;
                // Without this the sub-agent's first line would name a parent that is in another
                // file.
                sw.last.clear();
                std::string subModel = r.chance(0.6) ? "claude-haiku-4-5-20251001" : w.model;
                sw.prompt(sub, true, agentId.c_str());
                int n = static_cast<int>(r.range(2, 25));
                std::int64_t subContext = r.range(5000, 15000);
                for (int k = 0; k < n; ++k) {
                    std::string tool = sw.request(sub, true, agentId.c_str(), subModel, subContext);
                    subContext += r.range(200, 3000);
                    if (!tool.empty()) sw.toolResult(sub, true, agentId.c_str(), tool);
                }
                // The main transcript resumes after the sub-agent has finished. Its own last is
                // untouched, so its chain continues from the line before the sub-agent.
                w.now = sw.now;
                // Must come before the move below, which leaves sub with unspecified contents.
                subBytes += sub.size();
                subagents.push_back(std::move(sub));
            }
            if (r.chance(0.03)) {
                // An older-style side chain inside the main transcript.
                std::string tool = w.request(out, true, nullptr, w.model, context);
                (void)tool;
            }
        }
        fs::path file = root / folder / (w.sessionId + ".jsonl");
        writeWhole(file, out, w.now);
        written += out.size();
        // Written after the session with the same modification time. The files are numbered from 0
        // within the session; the agent id inside the lines is a separate random value.
        for (std::size_t i = 0; i < subagents.size(); ++i) {
            fs::path sf = root / folder / w.sessionId / "subagents" / ("agent-" + std::to_string(i) + ".jsonl");
            writeWhole(sf, subagents[i], w.now);
            written += subagents[i].size();
        }
        ++sessionNo;
    }
    // Progress goes to standard error, so that standard output holds nothing but the JSON object.
    std::fprintf(stderr, "claude: %d sessions, %.1f MB\n", sessionNo, static_cast<double>(written) / 1e6);
    return written;
}

// ---------------------------------------------------------------------- Codex

const char* kCodexModels[] = {"gpt-5-codex", "gpt-5.1-codex", "gpt-5"};

std::uint64_t writeCodex(const fs::path& home, Rng& r, TextPool& pool, std::uint64_t targetBytes) {
    std::uint64_t written = 0;
    int sessions = 0;
    while (written < targetBytes) {
        std::int64_t now = kBaseMs - r.range(0, 60LL * 86400 * 1000);
        std::string id = uuid(r);
        std::time_t t = static_cast<std::time_t>(now / 1000);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char dir[32], name[96];
        // The folder and the file name both come from the UTC start time, so they agree with the
        // stamp of the first line.
        std::snprintf(dir, sizeof dir, "%04d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        std::snprintf(name, sizeof name, "rollout-%04d-%02d-%02dT%02d-%02d-%02d-%s.jsonl", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, id.c_str());
        std::string cwd = "/home/dev/work/svc-" + std::to_string(r.range(0, 5));
        std::string model = kCodexModels[r.next() % 3];
        std::string out;
        // Captures out and now by reference: each call appends one line and then moves the clock
        // on by 0.1 to 20 s. Payload must be complete JSON, as it is pasted in unquoted.
        auto line = [&](const std::string& type, const std::string& payload) {
            out += "{\"timestamp\":\"" + iso(now) + "\",\"type\":\"" + type + "\",\"payload\":" + payload + "}\n";
            now += r.range(100, 20000);
        };
        // Uses the clock before line() moves it, so the inner and outer timestamps of the first
        // line are equal.
        std::string meta = "{\"id\":\"" + id + "\",\"timestamp\":\"" + iso(now) + "\",\"cwd\":\"" + cwd +
                           "\",\"originator\":\"codex_cli_rs\",\"cli_version\":\"0.46.0\",\"instructions\":\"";
        meta += pool.slice(r, 6000);
        meta += "\",\"git\":{\"commit_hash\":\"" + randomChars(r, 40, "0123456789abcdef", 16) +
                "\",\"branch\":\"main\"}}";
        line("session_meta", meta);
        // Not held to the remaining bytes as in writeClaude(), so the last session can pass the
        // target by megabytes.
        std::uint64_t sessionTarget = static_cast<std::uint64_t>(r.lognormal(400e3, 1.2, 5e3, 30e6));
        // Running sums for this file, starting from zero in each session; they go into
        // total_token_usage.
        std::int64_t totIn = 0, totCached = 0, totOut = 0, totReason = 0;
        std::int64_t context = r.range(5000, 15000);
        while (out.size() < sessionTarget) {
            // The only line that names the model. The token counts below don't, so a reader has to
            // carry the model over from the latest turn_context.
            line("turn_context", "{\"cwd\":\"" + cwd +
                                     "\",\"approval_policy\":\"on-request\",\"sandbox_policy\":{\"mode\":\"workspace-"
                                     "write\"},\"model\":\"" +
                                     model + "\",\"effort\":\"medium\",\"summary\":\"auto\"}");
            std::string prompt = "{\"type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":\"";
            prompt += pool.slice(r, static_cast<std::size_t>(r.lognormal(200, 1.0, 5, 4000)));
            prompt += "\"}]}";
            line("response_item", prompt);
            int steps = static_cast<int>(r.range(1, 8));
            for (int k = 0; k < steps; ++k) {
                std::string reasoning = "{\"type\":\"reasoning\",\"summary\":[],\"encrypted_content\":\"" +
                                        randomChars(r, static_cast<int>(r.range(500, 4000))) + "\"}";
                line("response_item", reasoning);
                std::string call = "{\"type\":\"function_call\",\"name\":\"shell\",\"arguments\":\"{\\\"command\\\":[\\\"bash\\\",\\\"-lc\\\",\\\"";
                call += pool.slice(r, 80);
                call += "\\\"]}\",\"call_id\":\"call_" + randomChars(r, 24) + "\"}";
                line("response_item", call);
                // Here the input includes its cached part. With a context of 9000 and a draw of
                // 1200, in is 9000 and cached is 7800.
                std::int64_t in = context, cached = std::max<std::int64_t>(0, context - r.range(100, 3000));
                std::int64_t o = static_cast<std::int64_t>(r.lognormal(300, 1.0, 1, 20000));
                // A part of o and not an addition to it, which is why total_tokens below is in +
                // o.
                std::int64_t reason = o / 3;
                totIn += in;
                totCached += cached;
                totOut += o;
                totReason += reason;
                Totals& tt = gTotals[model];
                // Takes the cached part out again: in the example above, 1200 go to input and 7800
                // to cacheRead.
                tt.input += in - cached;
                tt.cacheRead += cached;
                tt.output += o;
                tt.reasoning += reason;
                tt.requests += 1;
                char info[700];
                std::snprintf(info, sizeof info,
                              "{\"type\":\"token_count\",\"info\":{\"total_token_usage\":{\"input_tokens\":%" PRId64
                              ",\"cached_input_tokens\":%" PRId64 ",\"output_tokens\":%" PRId64
                              ",\"reasoning_output_tokens\":%" PRId64 ",\"total_tokens\":%" PRId64
                              "},\"last_token_usage\":{\"input_tokens\":%" PRId64 ",\"cached_input_tokens\":%" PRId64
                              ",\"output_tokens\":%" PRId64 ",\"reasoning_output_tokens\":%" PRId64
                              ",\"total_tokens\":%" PRId64
                              "},\"model_context_window\":272000},\"rate_limits\":{\"primary\":{\"used_percent\":"
                              "12.0,\"window_minutes\":300}}}",
                              totIn, totCached, totOut, totReason, totIn + totOut, in, cached, o, reason, in + o);
                // The line holds both the running sums and the last request's counts. When it is
                // repeated below, the sums stand still, so their difference is zero, whereas
                // adding up last_token_usage would count the request twice. The totals above were
                // added once.
                line("event_msg", info);
                // Codex repeats the last count when nothing new was used.
                if (r.chance(0.2)) line("event_msg", info);
                std::string output = "{\"type\":\"function_call_output\",\"call_id\":\"call_x\",\"output\":\"";
                output += pool.slice(r, static_cast<std::size_t>(r.lognormal(1500, 1.5, 10, 300000)));
                output += "\"}";
                line("response_item", output);
                context += r.range(300, 5000);
            }
        }
        writeWhole(home / ".codex" / "sessions" / dir / name, out, now);
        written += out.size();
        ++sessions;
    }
    std::fprintf(stderr, "codex: %d sessions, %.1f MB\n", sessions, static_cast<double>(written) / 1e6);
    return written;
}

// ------------------------------------------------------------------- OpenCode

void writeOpenCode(const fs::path& home, Rng& r, TextPool& pool, int sessions) {
    fs::path db = home / ".local" / "share" / "opencode" / "opencode.db";
    fs::create_directories(db.parent_path());
    fs::remove(db);
    sqlite3* h = nullptr;
    if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) {
        std::fprintf(stderr, "cannot create %s\n", db.c_str());
        std::exit(1);
    }
    // The journal mode is set before BEGIN because SQLite can't switch to WAL inside a
    // transaction. One transaction around all inserts avoids a commit for each row.
    sqlite3_exec(h,
                 "PRAGMA journal_mode=WAL;"
                 "CREATE TABLE session(id TEXT PRIMARY KEY, project_id TEXT, directory TEXT, title TEXT, "
                 "version TEXT, time_created INTEGER, time_updated INTEGER);"
                 "CREATE TABLE message(id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, "
                 "time_updated INTEGER, data TEXT);"
                 "CREATE INDEX message_session ON message(session_id, time_created);"
                 "BEGIN;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *ss = nullptr, *ms = nullptr;
    // Prepared after the tables exist, since SQLite resolves table names when it compiles a
    // statement. Both statements are reused for all rows.
    sqlite3_prepare_v2(h, "INSERT INTO session VALUES(?,?,?,?,?,?,?)", -1, &ss, nullptr);
    sqlite3_prepare_v2(h, "INSERT INTO message VALUES(?,?,?,?,?)", -1, &ms, nullptr);
    const char* models[] = {"claude-sonnet-4-5", "gpt-5.1", "glm-4.6"};
    int messages = 0;
    for (int i = 0; i < sessions; ++i) {
        std::string id = "ses_" + uniqueId(r, gCounter++, 18);
        std::int64_t now = kBaseMs - r.range(0, 30LL * 86400 * 1000);
        std::string dir = "/home/dev/work/oc-" + std::to_string(r.range(0, 3));
        std::string title{pool.slice(r, 30)};
        // SQLITE_TRANSIENT makes SQLite copy the text, so the local strings may go away; the
        // literals bound as SQLITE_STATIC live as long as the program.
        sqlite3_bind_text(ss, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ss, 2, "proj", -1, SQLITE_STATIC);
        sqlite3_bind_text(ss, 3, dir.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ss, 4, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ss, 5, "1.0.0", -1, SQLITE_STATIC);
        sqlite3_bind_int64(ss, 6, now);
        sqlite3_bind_int64(ss, 7, now);
        sqlite3_step(ss);
        // A statement must be reset before it can be bound and run again. Old bindings survive the
        // reset, but each round sets all seven anew.
        sqlite3_reset(ss);
        std::string model = models[r.next() % 3];
        int turns = static_cast<int>(r.range(1, 30));
        for (int t = 0; t < turns; ++t) {
            // The bound is drawn again at each check. The first message always passes; going on to
            // a second, third, fourth and fifth has chances of 4/5, 3/5, 2/5 and 1/5, and a sixth
            // is impossible. Storing the bound in a variable would change both this spread and the
            // random stream.
            for (int k = 0; k < 1 + static_cast<int>(r.range(0, 4)); ++k) {
                // Each turn opens with one user message, which carries no tokens; the others are
                // assistant messages and each counts as a request.
                bool user = k == 0;
                std::string mid = "msg_" + uniqueId(r, gCounter++, 16);
                char buf[600];
                if (user) {
                    std::snprintf(buf, sizeof buf,
                                  "{\"id\":\"%s\",\"sessionID\":\"%s\",\"role\":\"user\",\"time\":{\"created\":%" PRId64 "}}",
                                  mid.c_str(), id.c_str(), now);
                } else {
                    std::int64_t in = r.range(0, 3000), out = r.range(1, 3000), reason = r.range(0, 500),
                                 read = r.range(0, 50000), write = r.range(0, 4000);
                    Totals& tt = gTotals[model];
                    tt.input += in;
                    tt.cacheWriteShort += write;
                    tt.cacheRead += read;
                    // The message lists output and reasoning separately, so they are joined here:
                    // 900 and 100 add 1000 to output and 100 to reasoning.
                    tt.output += out + reason;
                    tt.reasoning += reason;
                    tt.requests += 1;
                    // The cost is a random number with no relation to the tokens or the model, so
                    // it can't serve to check a computed price.
                    std::snprintf(buf, sizeof buf,
                                  "{\"id\":\"%s\",\"sessionID\":\"%s\",\"role\":\"assistant\",\"time\":{\"created\":%" PRId64
                                  ",\"completed\":%" PRId64 "},\"modelID\":\"%s\",\"providerID\":\"x\",\"cost\":%.6f,"
                                  "\"tokens\":{\"input\":%" PRId64 ",\"output\":%" PRId64 ",\"reasoning\":%" PRId64
                                  ",\"cache\":{\"read\":%" PRId64 ",\"write\":%" PRId64 "}},\"path\":{\"cwd\":\"%s\",\"root\":\"%s\"}}",
                                  mid.c_str(), id.c_str(), now, now + 1000, model.c_str(), r.uniform() * 0.05, in, out,
                                  reason, read, write, dir.c_str(), dir.c_str());
                }
                sqlite3_bind_text(ms, 1, mid.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(ms, 2, id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(ms, 3, now);
                sqlite3_bind_int64(ms, 4, now);
                sqlite3_bind_text(ms, 5, buf, -1, SQLITE_TRANSIENT);
                sqlite3_step(ms);
                sqlite3_reset(ms);
                now += r.range(500, 60000);
                ++messages;
            }
        }
    }
    // Both statements have to be finalized before sqlite3_close(), which refuses to close a
    // connection that still has open ones.
    sqlite3_finalize(ss);
    sqlite3_finalize(ms);
    sqlite3_exec(h, "COMMIT;", nullptr, nullptr, nullptr);
    // Keep the write-ahead log file, as a running OpenCode does.
    int persist = 1;
    // Must be set while the connection is open: closing the last connection would otherwise delete
    // the log after copying it into the database.
    sqlite3_file_control(h, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    sqlite3_close(h);
    std::fprintf(stderr, "opencode: %d sessions, %d messages\n", sessions, messages);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path out;
    double claudeMB = 200, codexMB = 0;
    int opencodeSessions = 0;
    std::uint64_t seed = 1;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Returns the argument after the current option and moves i onto it, so the loop doesn't
        // take the value for an option. If the option is the last argument, the program ends with
        // status 2.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", argv[i]);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--out") out = value();
        else if (a == "--claude-mb") claudeMB = std::atof(value());
        else if (a == "--codex-mb") codexMB = std::atof(value());
        else if (a == "--opencode-sessions") opencodeSessions = std::atoi(value());
        else if (a == "--seed") seed = std::strtoull(value(), nullptr, 10);
        else {
            std::fprintf(stderr,
                         "usage: gen_corpus --out DIR [--claude-mb N] [--codex-mb N] [--opencode-sessions N] "
                         "[--seed S]\n");
            return 2;
        }
    }
    if (out.empty()) {
        std::fprintf(stderr, "--out is required\n");
        return 2;
    }
    fs::path home = out / "home";
    // Files left from an earlier run would mix with the new ones, and the totals printed below
    // would no longer describe the folder.
    if (fs::exists(home)) {
        std::fprintf(stderr, "%s exists; remove it first\n", home.c_str());
        return 2;
    }
    Rng r(seed);
    // The pool is filled completely from r before any writer runs; after that the writers only
    // read from it, each choosing slices with its own generator.
    TextPool pool(r);
    // Each agent draws from its own stream, so changing one size leaves the others' bytes alone.
    Rng rc(seed * 3 + 1), rx(seed * 3 + 2), ro(seed * 3 + 3);
    // Counts the Claude Code and Codex logs only; the OpenCode database isn't part of logBytes.
    std::uint64_t bytes = 0;
    // Sizes are in millions of bytes, not MiB. Zero or less skips the agent, and so does a value
    // that isn't a number, which atof() reads as 0.
    if (claudeMB > 0) bytes += writeClaude(home, rc, pool, static_cast<std::uint64_t>(claudeMB * 1e6));
    if (codexMB > 0) bytes += writeCodex(home, rx, pool, static_cast<std::uint64_t>(codexMB * 1e6));
    if (opencodeSessions > 0) writeOpenCode(home, ro, pool, opencodeSessions);

    Totals all;
    std::printf("{\"home\":\"%s\",\"logBytes\":%" PRIu64 ",\"byModel\":{", home.c_str(), bytes);
    bool first = true;
    // Prints each model and adds it to all in the same pass, so the total below is the sum of the
    // lines shown. A run that wrote nothing gives an empty byModel and zeros.
    for (const auto& [model, t] : gTotals) {
        std::printf("%s\"%s\":{\"input\":%" PRId64 ",\"cacheWriteShort\":%" PRId64 ",\"cacheWriteLong\":%" PRId64
                    ",\"cacheRead\":%" PRId64 ",\"output\":%" PRId64 ",\"reasoning\":%" PRId64 ",\"requests\":%" PRId64 "}",
                    first ? "" : ",", model.c_str(), t.input, t.cacheWriteShort, t.cacheWriteLong, t.cacheRead,
                    t.output, t.reasoning, t.requests);
        first = false;
        all.input += t.input;
        all.cacheWriteShort += t.cacheWriteShort;
        all.cacheWriteLong += t.cacheWriteLong;
        all.cacheRead += t.cacheRead;
        all.output += t.output;
        all.reasoning += t.reasoning;
        all.requests += t.requests;
    }
    std::printf("},\"total\":{\"input\":%" PRId64 ",\"cacheWriteShort\":%" PRId64 ",\"cacheWriteLong\":%" PRId64
                ",\"cacheRead\":%" PRId64 ",\"output\":%" PRId64 ",\"reasoning\":%" PRId64 ",\"requests\":%" PRId64 "}}\n",
                all.input, all.cacheWriteShort, all.cacheWriteLong, all.cacheRead, all.output, all.reasoning,
                all.requests);
    return 0;
}
