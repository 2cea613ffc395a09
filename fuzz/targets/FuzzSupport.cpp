/*
 * Gives the fuzz entries a lookup by name, a failure path that can be swapped, file helpers and a
 * shared downstream run over parsed sessions. A broken property goes through check, which hands
 * the message to the installed handler, or prints it and aborts when there is none. The handler,
 * the scratch folder and the pricing table are function-local statics, built on first use and kept
 * until the process exits. Loading the pricing table asks for the scratch folder, so that folder
 * is made first.
 */
#include "FuzzSupport.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

#include "RozuVadi/Backtest.hpp"
#include "RozuVadi/Calibration.hpp"
#include "RozuVadi/Estimator.hpp"
#include "RozuVadi/Format.hpp"
#include "RozuVadi/JSONL.hpp"
#include "RozuVadi/Pricing.hpp"
#include "RozuVadi/UsageReport.hpp"

namespace RozuVadiFuzz {

namespace fs = std::filesystem;
using namespace RozuVadi;

std::span<const Target> targets() {
    // The size is written out: a sixteenth row would not compile, while dropping a row without
    // lowering 15 leaves a last Target with an empty name and a null entry.
    static const std::array<Target, 15> all = {{
        {"claude_lines", claudeLines},
        {"codex_lines", codexLines},
        {"opencode_messages", openCodeMessages},
        {"jsonl", jsonLines},
        {"dates", dates},
        {"formats", formats},
        {"pricing_file", pricingFile},
        {"calibration_file", calibrationFile},
        {"bridge_records", bridgeRecords},
        {"hook_installer", hookInstaller},
        {"hook_handler", hookHandler},
        {"live_turn", liveTurn},
        {"extensions", extensions},
        {"status_line", statusLine},
        {"kept_ids", keptIds},
    }};
    return all;
}

const Target* findTarget(std::string_view name) {
    // The result points into the static array, so it stays valid for the whole run; an unknown
    // name gives null.
    for (const Target& t : targets())
        if (t.name == name) return &t;
    return nullptr;
}

namespace {

FailureHandler& handler() {
    // Starts as an empty std::function, which check reads as "no handler set".
    static FailureHandler h;
    return h;
}

class Scratch {
public:
    Scratch() {
        fs::path base;
        // An unset or empty variable falls through to /dev/shm, and an unwritable /dev/shm to the
        // system's temporary folder.
        if (const char* env = std::getenv("TOLLBEAM_FUZZ_TMP"); env && *env) base = env;
        else if (::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
        else base = fs::temp_directory_path();
        std::string tmpl = (base / "tollbeam-fuzz-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and path_
        // can be taken only afterwards.
        if (!::mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = tmpl;
        owner_ = ::getpid();
    }
    ~Scratch() {
        // Forked children (none today) must not remove their parent's folder.
        if (::getpid() != owner_) return;
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    pid_t owner_ = 0;
};

}  // namespace

void setFailureHandler(FailureHandler h) { handler() = std::move(h); }

void check(bool condition, std::string_view what) {
    if (condition) return;
    std::string message = "fuzz property broken: " + std::string(what);
    // A handler that returns instead of throwing lets the caller run on past the broken property,
    // so callers still test a value before they use it.
    if (handler()) {
        handler()(message);
        return;
    }
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

const fs::path& scratch() {
    static Scratch s;
    return s.path();
}

void writeFile(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    // The error is not looked at here: without the folder the stream fails to open, and the test
    // after close catches that.
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a write that fails only at that point is still seen by the
    // test below.
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::abort();
    }
}

std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Nothing means the file could not be opened; an empty file gives an empty string.
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. The
    // name is kept as a bare pointer and must outlive this object, as a string literal does.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
}

void exerciseSessions(const std::vector<SessionData>& sessions) {
    // The built-in table alone: the override file has a target of its own.
    static const std::shared_ptr<const PricingTable> pricing = PricingTable::load(scratch() / "no-pricing.json");
    SessionList list;
    for (const SessionData& s : sessions) {
        list.push_back(std::make_shared<const SessionData>(s));
        (void)s.displayTitle();
        (void)s.projectName();
        (void)s.currentModel();
        (void)s.startedAt();
        auto last = s.lastActivity();
        for (const APIRequest& r : s.allRequests()) {
            auto cost = pricing->cost(r.usage, r.model, r.fast, r.usResidency);
            if (cost) (void)Format::usd(cost->total());
            (void)Format::tokens(r.usage.promptTokens());
            if (last) (void)Format::duration(Dates::seconds(r.timestamp, *last));
        }
    }
    // The code below calls sessions.front(), which needs at least one session.
    if (list.empty()) return;

    const Time from = Time::min();
    const Time to = Time::max();
    UsageReport report = UsageReport::build(std::span<const std::shared_ptr<const SessionData>>(list), *pricing, from, to);
    (void)Format::usd(report.total.cost.total());

    const Agent agent = sessions.front().agent;
    Calibration calibration = Calibration::learn(agent, list);
    (void)calibration.encode();

    Estimator estimator{pricing, {{agent, calibration}}};
    // Taken from the input rather than the clock, so a saved input replays with the same time; a
    // first session without activity gives the epoch.
    const Time now = sessions.front().lastActivity().value_or(Time{});
    for (const auto& s : list) {
        for (std::optional<std::int64_t> chars : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{300}}) {
            auto estimate = estimator.estimate(*s, list, chars, now);
            if (!estimate) continue;
            (void)estimator.alternatives(*estimate);
            (void)estimator.freshChatAdvice(*estimate);
        }
    }
    auto samples = Backtest::run(estimator, list);
    (void)Backtest::summarize("fuzz", samples);
}

}  // namespace RozuVadiFuzz
