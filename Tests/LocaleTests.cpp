// The desktop toolkit sets the C locale from the user's environment at start.
// Under a locale whose decimal mark is a comma, every number the core writes
// or reads must stay exactly what it is under the "C" locale.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "RozuVadi/Bridge.hpp"
#include "RozuVadi/Calibration.hpp"
#include "RozuVadi/Format.hpp"
#include "RozuVadi/JSONL.hpp"
#include "RozuVadi/Models.hpp"
#include "RozuVadi/Pricing.hpp"
#include "RozuVadi/StatusLine.hpp"
#include "RozuVadi/Store.hpp"
#include "TestSupport.hpp"

// Collects the same list of formatted, encoded and re-read numbers twice, first before any locale
// switch and then under a decimal-comma locale, and compares the two item by item. The locale
// belongs to the whole process, so a scoped object sets it and puts "C" back at the end. If no
// suitable locale is installed, that object runs localedef as a child process to build one in a
// temporary folder, and the test is skipped if this fails too.
extern char** environ;

namespace {

using namespace RozuVadi;
namespace fs = std::filesystem;

// A locale with only a comma for the decimal mark, for when no such locale is
// installed; localedef fills the other categories with the POSIX defaults.
constexpr const char* kCommaDefinition =
    "comment_char %\n"
    "escape_char /\n"
    "LC_NUMERIC\n"
    "decimal_point \"<U002C>\"\n"
    "thousands_sep \"<U002E>\"\n"
    "grouping 3;3\n"
    "END LC_NUMERIC\n";

// Runs a program found through PATH and waits for it. True only on a normal exit with status 0;
// death by a signal counts as failure.
bool run(const std::vector<std::string>& args) {
    // The pointers borrow the strings in args, which outlive the child's start, and the list must
    // end in a null pointer.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The actions run in the order added: descriptor 1 is opened on /dev/null first, so that
    // copying it to 2 silences both streams.
    posix_spawn_file_actions_t quiet;
    ::posix_spawn_file_actions_init(&quiet);
    ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&quiet, 1, 2);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&quiet);
    // posix_spawnp returns an error number instead of setting errno, and on failure there is no
    // child to wait for.
    if (spawned != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Switches the whole process to a decimal-comma locale for the scope: an
// installed one, else one built privately into a scratch folder.
class CommaLocale {
public:
    CommaLocale() {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8"})
            if (select(name)) return;
        if (!run({"localedef", "--help"})) {
            why = "localedef is not available";
            return;
        }
        dir_.emplace();
        const fs::path def = *dir_ / "comma.def";
        TestSupport::writeFile(def, kCommaDefinition);
        // -c: the categories left out are not an error.
        run({"localedef", "-c", "-i", def.string(), (*dir_ / "xx_XX").string()});
        // setlocale consults LOCPATH when it looks up a name, so this must be set before select is
        // called; "xx_XX" is the name of the folder localedef wrote.
        locpath_.emplace("LOCPATH", dir_->path().string());
        if (!select("xx_XX")) why = "the private locale could not be built or selected";
    }
    // The body runs before the members are destroyed, so the process leaves the private locale
    // before locpath_ and then dir_ go.
    ~CommaLocale() { std::setlocale(LC_ALL, "C"); }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    bool active = false;
    std::string why;

private:
    std::optional<TestSupport::TempDir> dir_;
    std::optional<TestSupport::ScopedEnv> locpath_;

    // A locale counts only if it really prints a comma: 0.5 must come out as "0,5". One that loads
    // but prints "0.5" is undone, so a failed try leaves "C" in force.
    bool select(const char* name) {
        if (!std::setlocale(LC_ALL, name)) return false;
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", 0.5);
        active = std::string(text) == "0,5";
        if (!active) std::setlocale(LC_ALL, "C");
        return active;
    }
};

// Everything the core writes from numbers, and numbers it reads back.
std::vector<std::string> written(const fs::path& scratch) {
    std::vector<std::string> out;
    for (std::optional<double> v : {std::optional<double>(0.0049), {0.25}, {12.3}, {1500.4}, {-2.5}, {1e7}})
        out.push_back(Format::usd(v));
    for (std::int64_t n : {999LL, 1234LL, 12600LL, 2500000LL, 3100000000LL})
        out.push_back(Format::tokens(n));
    out.push_back(Format::duration(7325.5));

    // The quarter second gives the fractional form of the date a decimal mark to get wrong.
    const Time t = *Dates::parse(std::string_view("2026-03-01T10:00:00.250Z"));
    out.push_back(Dates::iso(t, true));
    out.push_back(Dates::iso(t));

    Bridge::Request r;
    r.id = "R1";
    r.agent = "Claude Code";
    r.title = "Run a command";
    r.createdAt = t;
    r.expiresAt = t + std::chrono::seconds(590);
    r.hookPid = 1234;
    out.push_back(Bridge::encode(r));
    out.push_back(Bridge::encode(Bridge::Response("R1", Bridge::Response::Decision::allow, "ok", {}, true)));

    Calibration c(Agent::claudeCode);
    c.charsPerToken = 3.75;
    c.ttlLong = 2700.5;
    c.hitRates = {0.125, std::nullopt, 0.9};
    // Encoded, decoded and encoded again, so a misread number shows up in the second text. The
    // fallback strings keep the list the same length on failure.
    const auto calibration = Calibration::encodeFile(std::vector<Calibration>{c});
    out.push_back(calibration.value_or("?"));
    const auto back = Calibration::decodeFile(calibration.value_or(""));
    out.push_back(back ? Calibration::encodeFile(*back).value_or("?") : "unreadable");

    APIRequest a;
    a.id = "req_1";
    a.timestamp = t;
    a.model = "claude-sonnet-4-5";
    a.usage.output = 20;
    a.reportedCost = 0.0625;
    const std::string request = toJson(a).dump();
    out.push_back(request);
    const auto readBack = apiRequestFromJson(nlohmann::ordered_json::parse(request));
    out.push_back(readBack && readBack->reportedCost ? Format::usd(readBack->reportedCost) : "unreadable");

    const fs::path log = scratch / "s.jsonl";
    // A fixed file time of 1767225600 s plus 250000000 ns, which is 1767225600.25, keeps the stamp
    // equal between the two calls.
    const timespec times[2] = {{1767225600, 250000000}, {1767225600, 250000000}};
    ::utimensat(AT_FDCWD, log.c_str(), times, 0);
    out.push_back(SessionStore::stamp(log, {}));
    out.push_back(SessionStore::formatSeconds(1767225600.25));

    const std::string statusInput =
        R"({"session_id":"s","transcript_path":")" + log.string() + R"(","model":{"display_name":"Opus"}})";
    // Must stay the last item, since the test checks it through back().
    out.push_back(StatusLine::render(statusInput, *PricingTable::load("/nonexistent")));
    return out;
}

TEST(Locale, NumbersAreTheSameUnderADecimalCommaLocale) {
    TestSupport::TempDir scratch;
    TestSupport::writeFile(
        scratch / "s.jsonl",
        R"({"type":"assistant","timestamp":"2026-11-20T10:00:00.500Z","requestId":"req_1","message":{"model":)"
        R"("claude-opus-4-5","id":"msg_1","usage":{"input_tokens":1000,"cache_creation_input_tokens":0,)"
        R"("cache_read_input_tokens":0,"output_tokens":1000}}})"
        "\n");
    // Has to run before CommaLocale is constructed, or there would be no "C" text to compare with.
    const std::vector<std::string> plain = written(scratch.path());
    ASSERT_EQ(plain[1], "$0.250");
    ASSERT_EQ(plain.back(), "Opus \u00b7 $0.030 this session");

    CommaLocale comma;
    if (!comma.active) GTEST_SKIP() << "no decimal-comma locale: " << comma.why;
    const std::vector<std::string> commaText = written(scratch.path());
    // Equal sizes are asserted first because the loop indexes both lists.
    ASSERT_EQ(commaText.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(commaText[i], plain[i]) << "item " << i;
}

}  // namespace
