// Loads every agent's sessions the way the application's refresh does, with the
// usual environment (HOME, CLAUDE_CONFIG_DIR, CODEX_HOME, XDG_DATA_HOME):
//   cold   a new store loads everything, then the all-time usage report is built;
//   warm   the same store loads again with nothing changed (median of 5);
//   append one request line is appended to the newest transcript, then a load
//          (median of 5, the line removed again after each).
// The appended line is removed again afterwards (size and time restored), so a
// corpus can be measured many times. Then the engine, as the application drives it:
//   engineCold  a new engine's first refresh (prices, sessions, calibrations, file);
//   engineWarm  a refresh with nothing changed (median of 5);
//   backtest    the backtest over all sessions with the engine's estimator.
// Prints one JSON object. With --cold-only it stops after the cold step, like a
// one-shot report would; --no-engine skips the engine.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "RozuVadi/Backtest.hpp"
#include "RozuVadi/ClaudeCodeReader.hpp"
#include "RozuVadi/CodexReader.hpp"
#include "RozuVadi/Engine.hpp"
#include "RozuVadi/JSONL.hpp"
#include "RozuVadi/Pricing.hpp"
#include "RozuVadi/Store.hpp"
#include "RozuVadi/UsageReport.hpp"

using namespace RozuVadi;
namespace fs = std::filesystem;

namespace {

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string tokensJson(const TokenUsage& t) {
    return fmt::format(R"({{"input":{},"cacheWriteShort":{},"cacheWriteLong":{},"cacheRead":{},"output":{}}})",
                       t.uncachedInput, t.cacheWriteShort, t.cacheWriteLong, t.cacheRead, t.output);
}

std::string jsonQuoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
            continue;
        }
        out += c;
    }
    return out + "\"";
}


std::int64_t requestCount(const SessionStore::Sessions& sessions) {
    std::int64_t n = 0;
    for (const auto& s : sessions) n += static_cast<std::int64_t>(s->main.size() + s->side.size());
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    bool append = true, coldOnly = false, engine = true;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--no-append") append = false;
        else if (a == "--cold-only") coldOnly = true;
        else if (a == "--no-engine") engine = false;
        else {
            std::fprintf(stderr, "usage: tollbeam-bench [--no-append] [--cold-only] [--no-engine]\n");
            return 2;
        }
    }
    const std::set<Agent> all = {Agent::claudeCode, Agent::codex, Agent::opencode};

    auto t0 = std::chrono::steady_clock::now();
    auto pricing = PricingTable::load();
    SessionStore store{ClaudeCodeReader(), CodexReader()};
    auto sessions = store.load(all);
    auto tReport = std::chrono::steady_clock::now();
    auto report = UsageReport::build(sessions, *pricing, Dates::distantPast(), Time::max());
    double reportSeconds = since(tReport);
    double cold = since(t0);
    if (coldOnly) {
        // The same work as a one-shot report: load, report, print the totals.
        fmt::print(R"({{"sessions":{},"requests":{},"tokens":{},"cost":{},"coldSeconds":{:.4f}}})"
                   "\n",
                   sessions.size(), report.total.requests, tokensJson(report.total.tokens), report.total.cost.total(),
                   cold);
        // A one-shot report leaves freeing its memory to the system.
        std::fflush(stdout);
        std::_Exit(0);
    }

    // Single reloads take milliseconds on a busy machine: report medians.
    constexpr int kRepeats = 5;
    std::vector<double> warmTimes;
    bool warmShared = true;
    for (int r = 0; r < kRepeats; ++r) {
        auto t1 = std::chrono::steady_clock::now();
        auto again = store.load(all);
        warmTimes.push_back(since(t1));
        warmShared = warmShared && again.size() == sessions.size();
        for (std::size_t i = 0; warmShared && i < sessions.size(); ++i)
            warmShared = again[i].get() == sessions[i].get();
    }
    double warm = median(warmTimes);

    double appendSeconds = -1;
    bool appendSeen = false;
    auto files = append ? ClaudeCodeReader().sessionFiles() : std::vector<fs::path>{};
    if (!files.empty()) {
        const fs::path newest = files.front();
        struct stat st {};
        ::stat(newest.c_str(), &st);
        // A transcript that does not end in a newline gets one first, as the agent would.
        bool needsNewline = false;
        if (st.st_size > 0) {
            int fd = ::open(newest.c_str(), O_RDONLY);
            char last = '\n';
            if (fd >= 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') needsNewline = true;
            if (fd >= 0) ::close(fd);
        }
        std::vector<double> appendTimes;
        appendSeen = true;
        const std::int64_t before = requestCount(sessions);
        for (int r = 0; r < kRepeats; ++r) {
            std::string line = fmt::format(
                R"({{"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/bench","sessionId":"bench","version":"2.0.14","message":{{"id":"msg_bench_{0}_{2}","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929","content":[{{"type":"text","text":"ok"}}],"usage":{{"input_tokens":3,"cache_creation_input_tokens":0,"cache_read_input_tokens":100,"output_tokens":7}}}},"requestId":"req_bench_{0}_{2}","type":"assistant","uuid":"bench-{0}-{2}","timestamp":"{1}"}})"
                "\n",
                static_cast<long>(::getpid()),
                Dates::iso(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now())),
                r);
            std::FILE* f = std::fopen(newest.c_str(), "ab");
            if (!f) {
                appendSeen = false;
                break;
            }
            if (needsNewline) std::fputc('\n', f);
            std::fputs(line.c_str(), f);
            std::fclose(f);
            auto t2 = std::chrono::steady_clock::now();
            auto after = store.load(all);
            appendTimes.push_back(since(t2));
            appendSeen = appendSeen && requestCount(after) == before + 1;
            // Put the transcript back as it was, and let the store see it so.
            if (::truncate(newest.c_str(), st.st_size) == 0) {
                struct timespec times[2] = {st.st_atim, st.st_mtim};
                ::utimensat(AT_FDCWD, newest.c_str(), times, 0);
            }
            appendSeen = appendSeen && requestCount(store.load(all)) == before;
        }
        if (!appendTimes.empty()) appendSeconds = median(appendTimes);
    }

    // The store's peak, before the engine builds a second store of its own.
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);

    std::string engineJson;
    if (engine) {
        auto e0 = std::chrono::steady_clock::now();
        Engine eng;
        eng.refresh();
        double engineCold = since(e0);
        std::vector<double> refreshTimes;
        for (int r = 0; r < kRepeats; ++r) {
            auto e1 = std::chrono::steady_clock::now();
            eng.refresh();
            refreshTimes.push_back(since(e1));
        }
        double engineWarm = median(refreshTimes);
        auto e2 = std::chrono::steady_clock::now();
        auto samples = Backtest::run(eng.estimator(), eng.sessions());
        double backtest = since(e2);
        engineJson = fmt::format(
            R"(,"engineColdSeconds":{:.4f},"engineWarmSeconds":{:.5f},"backtestSeconds":{:.5f},"backtestSamples":{},"engineWarmRatio":{:.4f},"backtestRatio":{:.4f})",
            engineCold, engineWarm, backtest, samples.size(), engineWarm / engineCold, backtest / engineCold);
    }

    std::string byModel;
    for (const auto& row : report.byModel) {
        if (!byModel.empty()) byModel += ",";
        byModel += fmt::format(R"({{"key":{},"tokens":{},"cost":{},"requests":{},"unpriced":{}}})", jsonQuoted(row.key),
                               tokensJson(row.tokens), row.cost.total(), row.requests, row.unpricedRequests);
    }
    fmt::print(
        R"({{"sessions":{},"requests":{},"tokens":{},"cost":{},"byModel":[{}],"coldSeconds":{:.4f},"reportSeconds":{:.4f},"warmSeconds":{:.5f},"warmShared":{},"appendSeconds":{:.5f},"appendSeen":{},"peakRssKiB":{}{}}})"
        "\n",
        sessions.size(), report.total.requests, tokensJson(report.total.tokens), report.total.cost.total(), byModel,
        cold, reportSeconds, warm, warmShared, appendSeconds, appendSeen, ru.ru_maxrss, engineJson);
    return 0;
}
