#pragma once
// Helpers on which every reader of foreign JSON stands: JSON-lines files,
// log times and typed accessors on parsed objects.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "RozuVadi/Models.hpp"

namespace RozuVadi {

namespace JSONL {

// Head of a line (at most 64 bytes, valid UTF-8) -> skip without parsing?
using SkipTest = std::function<bool(std::string_view head)>;
using ObjectBody = std::function<void(simdjson::dom::object obj)>;

// How a read went; lets a caller tell "could not read" from "nothing there".
enum class ReadResult { ok, missing, failed };

// How far a read of a log that only ever grows got, so that a later read can
// go on from there instead of starting over.
struct Extent {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t complete = 0;  // just past the last newline read
    std::uint64_t end = 0;       // where reading stopped
    std::string before;          // the last bytes before `complete` (at most kExtentCheckBytes)
    bool tailObject = false;     // bytes after `complete` were handed to the body as an object
};
inline constexpr std::size_t kExtentCheckBytes = 256;

// Longest line that is parsed. A longer one (a log gone wrong, or hostile) is
// passed over without being held whole: reading stays linear in the file's
// size and memory stays near this cap.
inline constexpr std::size_t kMaxLineBytes = std::size_t{256} << 20;
std::size_t maxLineBytes();
// Changes the cap for the whole process (tests use a small one); 0 restores
// the default. Returns the earlier cap.
std::size_t setMaxLineBytes(std::size_t bytes);

// Calls `body` with each JSON object line of the file, in file order. The object
// (and every view into it) is valid only during the call. With `extent`, also
// tells how far the read got.
ReadResult forEachObject(const std::filesystem::path& in, const SkipTest& skip, const ObjectBody& body,
                         Extent* extent = nullptr);
ReadResult forEachObject(const std::filesystem::path& in, const ObjectBody& body);

// Goes on after an earlier read: calls `body` with each JSON object line from
// `extent.complete` on and moves `extent` to the new end. Only when the file is
// the same one (device and inode), has grown beyond `extent.end` and still
// holds `extent.before` just before `extent.complete`; returns false otherwise
// and on any read error, in which case `body` may have been called already and
// `extent` is of no further use.
bool forEachObjectAfter(const std::filesystem::path& in, const SkipTest& skip, const ObjectBody& body,
                        Extent& extent);

// The same over bytes already in memory.
void forEachObjectIn(std::string_view bytes, const SkipTest& skip, const ObjectBody& body);

struct ReadOptions {
    std::uint64_t maxBytes = UINT64_MAX;  // a larger file fails
    bool followLinks = true;              // false: a link at the name fails
    bool ownOnly = false;                 // true: a file of another user fails
    std::optional<Time>* modified = nullptr;  // receives the file's modification time
};

// Reads a whole regular file (never a FIFO or a device, never blocking) into
// `out`. Returns missing when nothing is there, failed on any other error.
ReadResult readFile(const std::filesystem::path& in, std::string& out, const ReadOptions& options);
ReadResult readFile(const std::filesystem::path& in, std::string& out, std::uint64_t maxBytes = UINT64_MAX);

// Reads the file open at `fd`, `size` bytes long when it was judged, from its
// start into `out`; a file cut short meanwhile gives what is there. The error
// number of a read that failed (`out` then empty), else 0.
int readOpened(int fd, std::size_t size, std::string& out);

// Claude Code log lines of four bookkeeping types, recognised by their first bytes.
bool isClaudeNoise(std::string_view head);

// JSON text in which every escaped surrogate that is not half of a pair is
// replaced by the escape of U+FFFD; all else is left as it is. Writers that cut
// a string inside an emoji leave such halves ("\ud83d"), and a strict parser
// would otherwise reject the whole text for it.
std::string replaceLoneSurrogates(std::string_view json);

// Parses one line as strict JSON with the calling thread's parser; the object is
// valid until this thread's next call.
std::optional<simdjson::dom::object> parseObject(std::string_view line);

// The numbers that parseObject reads clamped to what 64 bits or a double hold,
// each by its place among all of the text's numbers (0 for the first) with its
// text as written, so a caller that hands the JSON on can give them back whole.
std::vector<std::pair<std::size_t, std::string>> clampedNumbers(std::string_view json);

}  // namespace JSONL

namespace Dates {
// RFC 3339 with or without a fraction of a second; a zone is required.
std::optional<Time> parse(std::string_view text);
std::optional<Time> parse(const std::optional<std::string_view>& text);
// A JSON value: only strings are read; numbers are never epoch times.
std::optional<Time> parse(simdjson::dom::element value);
std::optional<Time> parse(const nlohmann::ordered_json& value);
std::optional<Time> parse(const nlohmann::json& value);
// A file time as the system gives it (saturating, microsecond precision).
Time fromTimespec(const struct timespec& ts);

// ISO-8601 text in UTC: "2026-11-15T08:30:00Z", with the fraction of a
// second (microseconds, trailing zeros dropped) only when asked and non-zero.
std::string iso(Time t, bool fraction = false);
// Earliest representable time, 0001-01-01T00:00:00Z.
Time distantPast();
Time fromUnixSeconds(double seconds);
double toUnixSeconds(Time t);
// Seconds from a to b.
double seconds(Time a, Time b);
}  // namespace Dates

// Typed reads of one member of a parsed JSON object.
std::optional<std::string_view> jsonStr(simdjson::dom::object obj, std::string_view key);
bool jsonBool(simdjson::dom::object obj, std::string_view key);
std::optional<simdjson::dom::object> jsonDict(simdjson::dom::object obj, std::string_view key);
std::int64_t jsonInt(simdjson::dom::object obj, std::string_view key);
// A token count from a log: jsonInt, with a count below 0 read as 0, so that
// no line can take spend or tokens below zero.
inline std::int64_t jsonCount(simdjson::dom::object obj, std::string_view key) {
    const std::int64_t n = jsonInt(obj, key);
    return n < 0 ? 0 : n;
}
// The same for a loose value (absent element -> empty answers).
std::optional<std::string_view> jsonStr(simdjson::dom::element v);
bool jsonBool(simdjson::dom::element v);
std::int64_t jsonInt(simdjson::dom::element v);
// Member lookup; absent when missing or when `obj` is not an object.
std::optional<simdjson::dom::element> jsonMember(simdjson::dom::object obj, std::string_view key);

// The same over nlohmann documents (hook input, settings files): member `key`
// when `obj` is an object that has it.
const nlohmann::ordered_json* jsonMember(const nlohmann::ordered_json& obj, std::string_view key);
std::optional<std::string> jsonStr(const nlohmann::ordered_json& obj, std::string_view key);
bool jsonBool(const nlohmann::ordered_json& obj, std::string_view key);
const nlohmann::ordered_json* jsonDict(const nlohmann::ordered_json& obj, std::string_view key);
std::int64_t jsonInt(const nlohmann::ordered_json& obj, std::string_view key);

}  // namespace RozuVadi
