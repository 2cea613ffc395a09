#pragma once
// The bridge: a folder of small files through which short-lived hook processes
// and the running application talk. Hooks post requests into "inbox" and wait
// for answers in "outbox"; the application lists the inbox, answers, and keeps
// a heartbeat file fresh. There is no bridge object: every operation is a free
// function working on the folder, and none keeps state between calls.
//
// Every operation takes the bridge folder (and, where time matters, the
// current time) as trailing arguments with defaults, so tests can point it at a
// scratch folder and a fixed clock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "RozuVadi/Models.hpp"

namespace RozuVadi::Bridge {

enum class Kind { permission, question, waiting, finished, budget, notice };
std::string_view toString(Kind k);

struct Question {
    std::string question;
    std::optional<std::string> header;
    std::vector<std::string> options;
    bool multiSelect = false;

    Question() = default;
    Question(std::string question, std::optional<std::string> header, std::vector<std::string> options,
             bool multiSelect);
    bool operator==(const Question&) const = default;
};

// One field of a tool's input besides the one a card heads its detail with,
// as the agent will use it.
struct InputField {
    std::string key;
    // A text value as it is; any other value as compact JSON with its keys sorted.
    std::string text;
    // `text` is JSON (a number, a flag, a list, an object), not a text value.
    bool json = false;
    bool operator==(const InputField&) const = default;
};

struct Request {
    std::string id;
    std::string agent;
    Kind kind = Kind::permission;
    std::optional<std::string> sessionId;
    std::optional<std::string> cwd;
    std::string title;
    std::optional<std::string> detail;
    std::vector<Question> questions;
    Time createdAt{};
    std::optional<Time> expiresAt;
    std::optional<std::int32_t> hookPid;
    std::optional<std::string> toolName;
    bool canAlwaysAllow = false;
    // Characters at the end of the detail and its input fields that the poster
    // could not carry (past `detailBytes`); absent when they are whole.
    std::optional<std::int64_t> detailOmitted;
    // The tool input's other fields, in the order a card shows them below the
    // detail; a record without them reads with none.
    std::vector<InputField> inputFields;
    // The command asks to run outside the sandbox.
    bool outsideSandbox = false;

    Request() = default;
    // A record made now by this process: createdAt is the current time, hookPid
    // this process's id, no tool name, canAlwaysAllow false.
    Request(std::string id, std::string agent, Kind kind, std::optional<std::string> sessionId,
            std::optional<std::string> cwd, std::string title, std::optional<std::string> detail,
            std::vector<Question> questions, std::optional<Time> expiresAt);

    // Permission and question requests have a hook process waiting for an answer.
    bool isBlocking() const;
    // Last folder name of cwd (a trailing slash does not count); empty without cwd.
    std::string projectName() const;
    bool operator==(const Request&) const = default;
};

struct Response {
    enum class Decision { allow, deny, answer, dismiss };

    std::string id;
    Decision decision = Decision::dismiss;
    std::optional<std::string> message;
    std::optional<std::map<std::string, std::string>> answers;
    std::optional<bool> alwaysAllow;

    Response() = default;
    Response(std::string id, Decision decision, std::optional<std::string> message,
             std::optional<std::map<std::string, std::string>> answers, std::optional<bool> alwaysAllow);
};
std::string_view toString(Response::Decision d);

// ---- JSON forms -----------------------------------------------------------
// Compact, absent optionals left out, times in UTC to the whole second ("Z").
// The creation time also goes to the microsecond under "createdAtMicros"
// (microseconds since 1970), so requests made within one second keep their
// order; a reader without it, or one that disagrees with "createdAt", keeps
// the whole second.
std::string encode(const Request& r);
std::string encode(const Response& r);
// Strict: a missing required key, a wrong JSON type, an out-of-range integer,
// an unknown kind or decision, or a time in another form gives nothing. Unknown
// keys are ignored; null counts as absent for optional keys.
std::optional<Request> decodeRequest(std::string_view json);
std::optional<Response> decodeResponse(std::string_view json);

// ---- Folder ---------------------------------------------------------------
// <support folder>/bridge, worked out on every call. Creates nothing.
std::filesystem::path root();
// The current time (the default clock of every operation).
Time currentTime();

// Ids and session ids become file names; only these may: [A-Za-z0-9._-],
// no leading dot, 1 to 128 bytes.
bool isSafeName(std::string_view name);
// Whether a hook process still lives: ids of 0 or less are gone; a process we
// may not signal still exists.
bool processAlive(std::int32_t pid);

// Creates "inbox" and "outbox" (and missing parents) with mode 0700. True when
// the bridge folder and both of these are fit to use: real folders (not links)
// of this user, which no one else may write to (a folder of ours with a wider
// mode is set to 0700). Every operation uses only folders that pass this test;
// answer and heartbeat files count only as regular files of this user.
bool ensureDirs(const std::filesystem::path& bridge = root());
std::filesystem::path inboxURL(const std::filesystem::path& bridge = root());
// Writes bytes through a fresh hidden temporary file in the target's folder
// (mode 0600, created exclusively, links not followed) renamed over the target,
// so a reader sees the old content or the new, never part of it.
bool writeAtomically(const std::filesystem::path& target, std::string_view bytes);
// The atomic record write; false when nothing was put in place.
bool write(const Request& r, const std::filesystem::path& target);
bool write(const Response& r, const std::filesystem::path& target);

// The largest record a reader takes, in bytes; a larger one is not posted.
inline constexpr std::size_t recordBytes = 64u << 20;
// The most of a detail and its input fields together a record carries, in
// bytes. However their characters are escaped, a record this full stays within
// `recordBytes`.
inline constexpr std::size_t detailBytes = 8u << 20;
// What each input field costs of `detailBytes` besides its key and text (its
// share of the record's punctuation), so no number of fields can overfill one.
inline constexpr std::size_t inputFieldBytes = 40;
// Cuts `r.detail` and then `r.inputFields`, in that order, to `detailBytes`
// together (never inside a character; fields past the cut are left out) and
// notes in `r.detailOmitted` how many characters it left out.
void boundDetail(Request& r);

// ---- Application side -----------------------------------------------------
// Lifetime of waiting, finished and budget records, in seconds.
inline constexpr double finishedLifetime = 8;
// Lifetime of notice records, in seconds.
inline constexpr double noticeLifetime = 21600;

// Readable, still valid inbox records, oldest first; removes stale ones.
std::vector<Request> pending(Time now = currentTime(), const std::filesystem::path& bridge = root());
// Whether an answer was put in place, and if not, why, in a few words
// ("…/bridge/outbox is not a folder").
struct Delivery {
    bool written = false;
    std::string why;
    Delivery(bool written_ = false, std::string why_ = {}) : written(written_), why(std::move(why_)) {}
    explicit operator bool() const { return written; }
};
// Writes the answer to outbox/<id>.json. Not written: the caller keeps the
// card so the user can try again, and can say why.
Delivery respond(const Response& response, const std::filesystem::path& bridge = root());
void dismiss(std::string_view id, const std::filesystem::path& bridge = root());
void touchHeartbeat(Time now = currentTime(), const std::filesystem::path& bridge = root());
void stopHeartbeat(const std::filesystem::path& bridge = root());

struct HookEvent {
    std::string event;
    Time at{};
};
std::optional<HookEvent> lastHookEvent(const std::filesystem::path& bridge = root());

struct TurnState {
    bool working = false;
    Time at{};
    bool operator==(const TurnState&) const = default;
};
// Session id -> flag, from "turns"; removes flags older than a day.
std::map<std::string, TurnState> turnStates(Time now = currentTime(),
                                            const std::filesystem::path& bridge = root());
// The flags of the given sessions only, whatever else the folder holds; a flag
// older than a day counts as none (and is left to pruneTurnStates).
std::map<std::string, TurnState> turnStates(const std::vector<std::string>& sessionIds, Time now = currentTime(),
                                            const std::filesystem::path& bridge = root());
// Removes the flags older than a day.
void pruneTurnStates(Time now = currentTime(), const std::filesystem::path& bridge = root());

// ---- Hook side ------------------------------------------------------------
// Time and sleeping for the waiting loop, replaceable in tests.
struct Clock {
    std::function<Time()> now = currentTime;
    std::function<void(std::chrono::microseconds)> sleep;  // empty: really sleep
    // Measures how long a wait has lasted; a change of the system time does
    // not move it. Empty: the system's steady clock.
    std::function<std::chrono::steady_clock::time_point()> monotonic;
};

// Heartbeat seconds after which the application counts as gone; a heartbeat
// dated further than that ahead is one left behind before the clock was set
// back, and counts as gone too.
inline constexpr double heartbeatLimit = 15;
inline constexpr std::chrono::microseconds pollInterval{150'000};
inline constexpr double heartbeatRecheck = 5;
// Lines kept in hook-events.log.
inline constexpr std::size_t hookLogLines = 100;

// Puts the request in the inbox; false when the bridge is not safely ours or
// the record would be larger than a reader takes (`recordBytes`).
bool post(const Request& request, const std::filesystem::path& bridge = root());
// Waits for outbox/<id>.json until the deadline, the request's file leaving the
// inbox, or a stale heartbeat. Removes both files on every way out. The time
// left until the deadline is taken once; the wait itself is measured on the
// monotonic clock, so setting the system time back does not prolong it.
std::optional<Response> waitForResponse(std::string_view id, Time deadline, const Clock& clock = {},
                                        const std::filesystem::path& bridge = root());
bool appIsRunning(Time now = currentTime(), const std::filesystem::path& bridge = root());
void noteHookEvent(std::string_view event, std::string_view detail, Time now = currentTime(),
                   const std::filesystem::path& bridge = root());
void setTurnState(const std::optional<std::string>& sessionId, bool working,
                  const std::filesystem::path& bridge = root());
void clearInformational(const std::optional<std::string>& sessionId, Time now = currentTime(),
                        const std::filesystem::path& bridge = root());
void clearBlocking(const std::optional<std::string>& sessionId, const std::optional<std::string>& toolName,
                   Time now = currentTime(), const std::filesystem::path& bridge = root());

}  // namespace RozuVadi::Bridge

namespace RozuVadi {
template <>
std::optional<Bridge::Kind> fromString<Bridge::Kind>(std::string_view s);
template <>
std::optional<Bridge::Response::Decision> fromString<Bridge::Response::Decision>(std::string_view s);
}  // namespace RozuVadi

template <>
struct std::hash<RozuVadi::Bridge::Question> {
    std::size_t operator()(const RozuVadi::Bridge::Question& q) const noexcept;
};
template <>
struct std::hash<RozuVadi::Bridge::Request> {
    std::size_t operator()(const RozuVadi::Bridge::Request& r) const noexcept;
};
