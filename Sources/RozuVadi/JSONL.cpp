#include "RozuVadi/JSONL.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RozuVadi {

namespace {

// One padded buffer and one parser per thread, reused across files and lines,
// so reading a log allocates nothing per line.
struct ThreadState {
    std::unique_ptr<char[]> buffer;
    std::size_t capacity = 0;
    simdjson::dom::parser parser;
    simdjson::dom::parser looseParser;  // parseObject's, so it never clobbers a file walk
    std::string head;  // the skip test's head when it needed repairing
    std::string clamped;  // a line whose numbers had to be brought into range

    // Room for `size` bytes and the parser's padding; the first `keep` bytes
    // survive a move to a larger buffer.
    // Growth past `limit` goes only as far as needed.
    char* reserve(std::size_t size, std::size_t keep = 0, std::size_t limit = SIZE_MAX) {
        std::size_t needed = size + simdjson::SIMDJSON_PADDING;
        if (needed > capacity) {
            std::size_t cap = std::max<std::size_t>(needed, std::min(capacity + capacity / 2, limit));
            std::unique_ptr<char[]> bigger(new char[cap]);
            if (keep > 0) std::memcpy(bigger.get(), buffer.get(), keep);
            buffer = std::move(bigger);
            capacity = cap;
        }
        return buffer.get();
    }
    // Large one-off files and lines should not pin memory in every worker for good.
    void trim() {
        if (capacity > (64u << 20)) {
            buffer.reset();
            capacity = 0;
        }
        if (parser.capacity() > (64u << 20)) parser = simdjson::dom::parser{};
    }
};

ThreadState& state() {
    thread_local ThreadState s;
    return s;
}

// Replaces each invalid UTF-8 sequence with U+FFFD; the result lives in `out`.
std::string_view repairedHead(std::string_view head, std::string& out) {
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(head.data());
    std::size_t n = head.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
        if (ok && len > 1) {
            // Reject overlong forms, surrogates and values beyond U+10FFFF.
            std::uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
            ok = (len == 2 && cp >= 0x80) || (len == 3 && cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ||
                 (len == 4 && cp >= 0x10000 && cp <= 0x10FFFF);
        }
        if (ok) {
            out.append(head.data() + i, len);
            i += len;
        } else {
            // One replacement for the longest broken start of a sequence (a
            // character cut at the end of the head is one replacement).
            out.append("\xEF\xBF\xBD");
            std::size_t skip = 1;
            if (len > 1)
                while (skip < len && i + skip < n && (p[i + skip] & 0xC0) == 0x80) ++skip;
            i += skip;
        }
    }
    return out;
}

bool isAsciiOrValid(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return simdjson::validate_utf8(s.data(), s.size());
    return true;
}

// Logs are written by other programs, and a count written beyond what 64 bits
// hold (or a number beyond a double's range) makes the strict parser refuse the
// whole line. Such a number is rewritten to the nearest one it can read (an
// integer to the 64-bit bound on its side, a real number to the largest double),
// so the line still counts and the number reads as clamped. False when the text
// holds no such number; strings are left alone.
// `clamped`, when given, hears of each number rewritten: its place among all
// the text's numbers (0 for the first) and its text as written.
bool clampOutOfRangeNumbers(std::string_view json, std::string& out,
                            const std::function<void(std::size_t, std::string_view)>& clamped = {}) {
    out.clear();
    std::size_t numbers = 0;
    std::size_t copied = 0;
    bool changed = false;
    const std::size_t n = json.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = json[i];
        if (c == '"') {
            // Skip the string, escapes included.
            for (++i; i < n && json[i] != '"'; ++i)
                if (json[i] == '\\') ++i;
            ++i;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        const bool negative = c == '-';
        if (negative) ++i;
        const std::size_t digitsFrom = i;
        while (i < n && json[i] >= '0' && json[i] <= '9') ++i;
        const std::size_t digitsTo = i;
        bool real = false;
        while (i < n && (json[i] == '.' || json[i] == 'e' || json[i] == 'E' || json[i] == '+' || json[i] == '-' ||
                         (json[i] >= '0' && json[i] <= '9'))) {
            real = true;
            ++i;
        }
        const std::string_view digits = json.substr(digitsFrom, digitsTo - digitsFrom);
        std::string_view replacement;
        if (digits.empty()) continue;
        const std::size_t place = numbers++;
        if (!real) {
            // Beyond what the parser reads: above 2^64 - 1, or below -2^63.
            const std::string_view bound = negative ? "9223372036854775808" : "18446744073709551615";
            if (digits.size() > bound.size() || (digits.size() == bound.size() && digits > bound))
                replacement = negative ? "-9223372036854775808" : "9223372036854775807";
        } else {
            const std::string text(json.substr(start, i - start));
            errno = 0;
            const double v = std::strtod(text.c_str(), nullptr);
            if (errno == ERANGE && std::isinf(v))
                replacement = negative ? "-1.7976931348623157e308" : "1.7976931348623157e308";
        }
        if (replacement.empty()) continue;
        if (clamped) clamped(place, json.substr(start, i - start));
        out.append(json.substr(copied, start - copied));
        out.append(replacement);
        copied = i;
        changed = true;
    }
    if (changed) out.append(json.substr(copied));
    return changed;
}

// Lines longer than `maxLine` are passed over unparsed.
void forEachLine(std::string_view bytes, ThreadState& st, std::size_t maxLine, const JSONL::SkipTest* skip,
                 const JSONL::ObjectBody& body) {
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* lineEnd = nl ? nl : end;
        std::size_t len = static_cast<std::size_t>(lineEnd - p);
        if (len > 0 && len <= maxLine) {
            bool skipped = false;
            if (skip && *skip) {
                std::string_view head(p, std::min<std::size_t>(len, 64));
                if (!isAsciiOrValid(head)) {
                    // A cut inside a character leaves an invalid tail; the test sees text.
                    head = repairedHead(head, st.head);
                }
                skipped = (*skip)(head);
            }
            if (!skipped) {
                auto doc = st.parser.parse(reinterpret_cast<const std::uint8_t*>(p), len, false);
                simdjson::dom::object obj;
                if (!doc.error()) {
                    if (!doc.get_object().get(obj)) body(obj);
                } else if (doc.error() == simdjson::NUMBER_ERROR &&
                           clampOutOfRangeNumbers(std::string_view(p, len), st.clamped)) {
                    if (!st.parser.parse(st.clamped.data(), st.clamped.size(), true).get_object().get(obj))
                        body(obj);
                }
            }
        }
        p = lineEnd + 1;
    }
}

}  // namespace

JSONL::ReadResult JSONL::readFile(const std::filesystem::path& in, std::string& out, std::uint64_t maxBytes) {
    return readFile(in, out, ReadOptions{.maxBytes = maxBytes});
}

JSONL::ReadResult JSONL::readFile(const std::filesystem::path& in, std::string& out, const ReadOptions& options) {
    out.clear();
    int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (options.followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? ReadResult::missing : ReadResult::failed;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > options.maxBytes ||
        (options.ownOnly && st.st_uid != ::geteuid())) {
        ::close(fd);
        return ReadResult::failed;
    }
    if (options.modified) *options.modified = Dates::fromTimespec(st.st_mtim);
    const int err = readOpened(fd, static_cast<std::size_t>(st.st_size), out);
    ::close(fd);
    return err == 0 ? ReadResult::ok : ReadResult::failed;
}

int JSONL::readOpened(int fd, std::size_t size, std::string& out) {
    out.resize(size);
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            out.clear();
            return err;
        }
        if (n == 0) break;  // truncated while we read: keep what is there
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return 0;
}

namespace {
std::atomic<std::size_t> lineCap{JSONL::kMaxLineBytes};
}  // namespace

std::size_t JSONL::maxLineBytes() { return lineCap.load(std::memory_order_relaxed); }

std::size_t JSONL::setMaxLineBytes(std::size_t bytes) {
    return lineCap.exchange(bytes == 0 ? kMaxLineBytes : bytes, std::memory_order_relaxed);
}

namespace {
// Bytes read per step. Reading a log in steps keeps a worker's buffer near this
// size (or the longest line) instead of the size of the largest log it met.
constexpr std::size_t kReadStep = 1u << 20;
}  // namespace

namespace {

// Keeps the last kExtentCheckBytes of what was read up to a line's end.
void keepLast(std::string& before, const char* bytes, std::size_t n) {
    const std::size_t keep = JSONL::kExtentCheckBytes;
    if (n >= keep) {
        before.assign(bytes + n - keep, keep);
        return;
    }
    before.append(bytes, n);
    if (before.size() > keep) before.erase(0, before.size() - keep);
}

// The lines of an open file from byte `from` up to `size` (its size when
// opened: bytes appended meanwhile wait for the next read). Each step's new
// bytes are searched once, so the work is linear in the file's size; a line
// that grows past the cap is dropped as it is read, up to its newline, so the
// buffer never holds more than the cap and one step.
JSONL::ReadResult readLines(int fd, std::uint64_t from, std::uint64_t size, const JSONL::SkipTest& skip,
                            const JSONL::ObjectBody& body, JSONL::Extent* extent) {
    ThreadState& ts = state();
    const std::size_t maxLine = JSONL::maxLineBytes();
    const std::size_t growthLimit = maxLine + kReadStep + simdjson::SIMDJSON_PADDING;
    if (from > 0 && ::lseek(fd, static_cast<off_t>(from), SEEK_SET) != static_cast<off_t>(from))
        return JSONL::ReadResult::failed;
    std::uint64_t left = size > from ? size - from : 0;
    std::uint64_t lineStart = from;  // file offset of the unfinished line's first byte
    std::size_t have = 0;            // bytes of the unfinished line at the buffer's start
    bool dropping = false;           // the unfinished line passed the cap; its bytes are not kept
    std::uint64_t dropped = 0;       // bytes of it dropped so far
    std::string droppedTail;         // the last bytes before and of it, for the extent's check
    // Leaves the unfinished line at the buffer's start for good once it is too long.
    const auto dropIfTooLong = [&](const char* buf) {
        if (have <= maxLine) return;
        if (extent) {
            droppedTail = extent->before;
            keepLast(droppedTail, buf, have);
        }
        dropping = true;
        dropped = have;
        have = 0;
    };
    JSONL::ReadResult result = JSONL::ReadResult::ok;
    while (left > 0) {
        std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadStep));
        char* buf = ts.reserve(have + step, have, growthLimit);
        ssize_t n = ::read(fd, buf + have, step);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = JSONL::ReadResult::failed;
            break;
        }
        if (n == 0) break;  // the file shrank while we read
        left -= static_cast<std::uint64_t>(n);
        std::size_t fresh = have;  // where the bytes not yet searched begin
        std::size_t total = have + static_cast<std::size_t>(n);
        if (dropping) {
            const char* nl = static_cast<const char*>(std::memchr(buf, '\n', total));
            if (!nl) {
                dropped += total;
                if (extent) keepLast(droppedTail, buf, total);
                continue;
            }
            const std::size_t upto = static_cast<std::size_t>(nl - buf) + 1;
            if (extent) {
                keepLast(droppedTail, buf, upto);
                extent->before = std::move(droppedTail);
                droppedTail.clear();
            }
            lineStart += dropped + upto;
            dropping = false;
            dropped = 0;
            total -= upto;
            std::memmove(buf, buf + upto, total);
            fresh = 0;
        }
        std::memset(buf + total, 0, simdjson::SIMDJSON_PADDING);
        const char* lastNewline = static_cast<const char*>(::memrchr(buf + fresh, '\n', total - fresh));
        if (!lastNewline) {
            have = total;  // one line longer than the buffer so far
            dropIfTooLong(buf);
            continue;
        }
        std::size_t done = static_cast<std::size_t>(lastNewline - buf) + 1;
        forEachLine(std::string_view(buf, done), ts, maxLine, &skip, body);
        if (extent) keepLast(extent->before, buf, done);
        lineStart += done;
        have = total - done;
        std::memmove(buf, buf + done, have);
        dropIfTooLong(buf);
    }
    if (extent) {
        extent->complete = lineStart;
        extent->end = lineStart + (dropping ? dropped : have);
        extent->tailObject = false;
    }
    if (have > 0 && !dropping && result == JSONL::ReadResult::ok) {
        // The last line needs no newline.
        char* buf = ts.buffer.get();
        std::memset(buf + have, 0, simdjson::SIMDJSON_PADDING);
        if (extent) {
            const JSONL::ObjectBody tail = [&](simdjson::dom::object obj) {
                extent->tailObject = true;
                body(obj);
            };
            forEachLine(std::string_view(buf, have), ts, maxLine, &skip, tail);
        } else {
            forEachLine(std::string_view(buf, have), ts, maxLine, &skip, body);
        }
    }
    ts.trim();
    return result;
}

// Opens a regular file for reading; nothing but a regular file is read, and
// opening never blocks (a FIFO put in a log's place).
int openRegular(const std::filesystem::path& in, struct stat& st, JSONL::ReadResult& error) {
    int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = (errno == ENOENT || errno == ENOTDIR) ? JSONL::ReadResult::missing : JSONL::ReadResult::failed;
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = JSONL::ReadResult::failed;
        return -1;
    }
    return fd;
}

}  // namespace

JSONL::ReadResult JSONL::forEachObject(const std::filesystem::path& in, const SkipTest& skip, const ObjectBody& body,
                                       Extent* extent) {
    struct stat st {};
    ReadResult error = ReadResult::ok;
    int fd = openRegular(in, st, error);
    if (fd < 0) return error;
    if (extent) {
        *extent = Extent{};
        extent->device = static_cast<std::uint64_t>(st.st_dev);
        extent->inode = static_cast<std::uint64_t>(st.st_ino);
    }
    ReadResult result = readLines(fd, 0, static_cast<std::uint64_t>(st.st_size), skip, body, extent);
    ::close(fd);
    return result;
}

bool JSONL::forEachObjectAfter(const std::filesystem::path& in, const SkipTest& skip, const ObjectBody& body,
                               Extent& extent) {
    struct stat st {};
    ReadResult error = ReadResult::ok;
    int fd = openRegular(in, st, error);
    if (fd < 0) return false;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    bool same = static_cast<std::uint64_t>(st.st_dev) == extent.device &&
                static_cast<std::uint64_t>(st.st_ino) == extent.inode && size > extent.end &&
                extent.end >= extent.complete && extent.complete >= extent.before.size();
    if (same && !extent.before.empty()) {
        // The bytes that ended the earlier read must still be there: a log
        // rewritten in place is read again from its start by the caller.
        std::string now(extent.before.size(), '\0');
        std::size_t got = 0;
        const std::uint64_t at = extent.complete - extent.before.size();
        while (got < now.size()) {
            ssize_t n = ::pread(fd, now.data() + got, now.size() - got, static_cast<off_t>(at + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        same = got == now.size() && now == extent.before;
    }
    const bool ok = same && readLines(fd, extent.complete, size, skip, body, &extent) == ReadResult::ok;
    ::close(fd);
    return ok;
}

JSONL::ReadResult JSONL::forEachObject(const std::filesystem::path& in, const ObjectBody& body) {
    return forEachObject(in, SkipTest{}, body);
}

void JSONL::forEachObjectIn(std::string_view bytes, const SkipTest& skip, const ObjectBody& body) {
    ThreadState& ts = state();
    // The parser may read past a line's end; copy into the padded buffer first.
    char* buf = ts.reserve(bytes.size());
    if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
    std::memset(buf + bytes.size(), 0, simdjson::SIMDJSON_PADDING);
    forEachLine(std::string_view(buf, bytes.size()), ts, JSONL::maxLineBytes(), &skip, body);
    ts.trim();
}

bool JSONL::isClaudeNoise(std::string_view head) {
    static constexpr std::string_view prefixes[] = {
        R"({"type":"api-request)",
        R"({"type":"file-history-snapshot)",
        R"({"type":"queue-operation)",
        R"({"type":"attachment)",
    };
    if (head.size() < 9 || head.compare(0, 9, R"({"type":")") != 0) return false;
    for (std::string_view p : prefixes)
        if (head.starts_with(p)) return true;
    return false;
}

std::string JSONL::replaceLoneSurrogates(std::string_view json) {
    // The value of a "\uXXXX" escape at `at`, if one is there.
    const auto escape = [json](std::size_t at) -> std::optional<std::uint32_t> {
        if (at + 6 > json.size() || json[at] != '\\' || json[at + 1] != 'u') return std::nullopt;
        std::uint32_t v = 0;
        for (std::size_t k = at + 2; k < at + 6; ++k) {
            const char c = json[k];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return std::nullopt;
            v = v * 16 + static_cast<std::uint32_t>(digit);
        }
        return v;
    };
    const auto isHigh = [](std::uint32_t v) { return v >= 0xD800 && v <= 0xDBFF; };
    const auto isLow = [](std::uint32_t v) { return v >= 0xDC00 && v <= 0xDFFF; };
    std::string out;
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < json.size()) {
        // A backslash only ever starts an escape (outside strings JSON has none),
        // and escapes follow each other, so "\\ud83d" is no escape of a surrogate.
        const char* slash = static_cast<const char*>(std::memchr(json.data() + i, '\\', json.size() - i));
        if (!slash) break;
        i = static_cast<std::size_t>(slash - json.data());
        const auto v = escape(i);
        if (!v) {
            i += 2;
            continue;
        }
        if (isHigh(*v)) {
            const auto next = escape(i + 6);
            if (next && isLow(*next)) {
                i += 12;
                continue;
            }
        } else if (!isLow(*v)) {
            i += 6;
            continue;
        }
        out.append(json.substr(copied, i - copied));
        out += "\\ufffd";
        i += 6;
        copied = i;
    }
    if (copied == 0) return std::string(json);
    out.append(json.substr(copied));
    return out;
}

std::vector<std::pair<std::size_t, std::string>> JSONL::clampedNumbers(std::string_view json) {
    std::vector<std::pair<std::size_t, std::string>> found;
    std::string scratch;
    clampOutOfRangeNumbers(json, scratch,
                           [&](std::size_t place, std::string_view text) { found.emplace_back(place, text); });
    return found;
}

std::optional<simdjson::dom::object> JSONL::parseObject(std::string_view line) {
    ThreadState& ts = state();
    simdjson::dom::object obj;
    auto doc = ts.looseParser.parse(line.data(), line.size(), true);
    if (doc.error() == simdjson::NUMBER_ERROR && clampOutOfRangeNumbers(line, ts.clamped))
        doc = ts.looseParser.parse(ts.clamped.data(), ts.clamped.size(), true);
    if (doc.get_object().get(obj)) return std::nullopt;
    return obj;
}

// MARK: Dates

namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
    if (pos + count > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// "YYYY-MM-DDTHH:MM:SS[.f+](Z|±HH:MM)"; `wantFraction` picks the profile.
std::optional<Time> parseRFC3339(std::string_view s, bool wantFraction) {
    int y, mo, d, h, mi, sec;
    if (s.size() < 20) return std::nullopt;
    if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d) ||
        (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
        s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    std::size_t pos = 19;
    std::int64_t micros = 0;
    if (pos < s.size() && s[pos] == '.') {
        if (!wantFraction) return std::nullopt;
        ++pos;
        std::size_t start = pos;
        int scale = 100000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (scale > 0) {
                micros += (s[pos] - '0') * scale;
                scale /= 10;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
    } else if (wantFraction) {
        return std::nullopt;
    }
    if (pos >= s.size()) return std::nullopt;  // zone required
    int offsetMinutes = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        offsetMinutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    using namespace std::chrono;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (y < 1 || !ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
    auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + microseconds(micros) - minutes(offsetMinutes);
    return time_point_cast<microseconds>(t);
}

}  // namespace

std::optional<Time> Dates::parse(std::string_view text) {
    if (auto t = parseRFC3339(text, true)) return t;
    return parseRFC3339(text, false);
}

std::optional<Time> Dates::parse(const std::optional<std::string_view>& text) {
    if (!text) return std::nullopt;
    return parse(*text);
}

std::optional<Time> Dates::parse(simdjson::dom::element value) {
    std::string_view s;
    if (value.get_string().get(s)) return std::nullopt;
    return parse(s);
}

std::optional<Time> Dates::parse(const nlohmann::ordered_json& value) {
    if (!value.is_string()) return std::nullopt;
    return parse(std::string_view(value.get_ref<const std::string&>()));
}

std::optional<Time> Dates::parse(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    return parse(std::string_view(value.get_ref<const std::string&>()));
}

std::string Dates::iso(Time t, bool fraction) {
    using namespace std::chrono;
    auto day = floor<days>(t);
    year_month_day ymd{day};
    auto rest = t - day;
    auto h = duration_cast<hours>(rest);
    rest -= h;
    auto m = duration_cast<minutes>(rest);
    rest -= m;
    auto s = duration_cast<std::chrono::seconds>(rest);
    rest -= s;
    long long us = rest.count();
    // fmt formats integers without the C locale, which the desktop toolkit sets.
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  static_cast<long long>(h.count()), static_cast<long long>(m.count()),
                                  static_cast<long long>(s.count()));
    if (fraction && us > 0) {
        std::string frac = fmt::format("{:06}", us);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    out += "Z";
    return out;
}

Time Dates::fromTimespec(const struct timespec& ts) {
    return Time(std::chrono::microseconds(satAdd(satMul(static_cast<std::int64_t>(ts.tv_sec), 1'000'000),
                                                 static_cast<std::int64_t>(ts.tv_nsec) / 1000)));
}

Time Dates::distantPast() {
    using namespace std::chrono;
    return time_point_cast<microseconds>(sys_days(year_month_day{year{1}, January, day{1}}));
}

Time Dates::fromUnixSeconds(double secs) {
    double us = secs * 1e6;
    return Time(std::chrono::microseconds(clampToInt64(us)));
}

double Dates::toUnixSeconds(Time t) { return static_cast<double>(t.time_since_epoch().count()) / 1e6; }

double Dates::seconds(Time a, Time b) {
    return (static_cast<double>(b.time_since_epoch().count()) - static_cast<double>(a.time_since_epoch().count())) /
           1e6;
}

// MARK: Accessors

std::optional<simdjson::dom::element> jsonMember(simdjson::dom::object obj, std::string_view key) {
    simdjson::dom::element e;
    if (obj.at_key(key).get(e)) return std::nullopt;
    return e;
}

std::optional<std::string_view> jsonStr(simdjson::dom::element v) {
    std::string_view s;
    if (v.get_string().get(s)) return std::nullopt;
    return s;
}

bool jsonBool(simdjson::dom::element v) {
    switch (v.type()) {
        case simdjson::dom::element_type::BOOL: return v.get_bool().value_unsafe();
        case simdjson::dom::element_type::INT64: return v.get_int64().value_unsafe() == 1;
        case simdjson::dom::element_type::UINT64: return v.get_uint64().value_unsafe() == 1;
        case simdjson::dom::element_type::DOUBLE: return v.get_double().value_unsafe() == 1.0;
        default: return false;
    }
}

std::int64_t jsonInt(simdjson::dom::element v) {
    switch (v.type()) {
        case simdjson::dom::element_type::BOOL: return v.get_bool().value_unsafe() ? 1 : 0;
        case simdjson::dom::element_type::INT64: return v.get_int64().value_unsafe();
        case simdjson::dom::element_type::UINT64: {
            std::uint64_t u = v.get_uint64().value_unsafe();
            return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(u);
        }
        case simdjson::dom::element_type::DOUBLE: return clampToInt64(v.get_double().value_unsafe());
        default: return 0;
    }
}

std::optional<std::string_view> jsonStr(simdjson::dom::object obj, std::string_view key) {
    simdjson::dom::element e;
    if (obj.at_key(key).get(e)) return std::nullopt;
    return jsonStr(e);
}

bool jsonBool(simdjson::dom::object obj, std::string_view key) {
    simdjson::dom::element e;
    if (obj.at_key(key).get(e)) return false;
    return jsonBool(e);
}

std::optional<simdjson::dom::object> jsonDict(simdjson::dom::object obj, std::string_view key) {
    simdjson::dom::object o;
    if (obj.at_key(key).get_object().get(o)) return std::nullopt;
    return o;
}

std::int64_t jsonInt(simdjson::dom::object obj, std::string_view key) {
    simdjson::dom::element e;
    if (obj.at_key(key).get(e)) return 0;
    return jsonInt(e);
}

const nlohmann::ordered_json* jsonMember(const nlohmann::ordered_json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> jsonStr(const nlohmann::ordered_json& obj, std::string_view key) {
    const auto* m = jsonMember(obj, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

bool jsonBool(const nlohmann::ordered_json& obj, std::string_view key) {
    const auto* m = jsonMember(obj, key);
    if (!m) return false;
    if (m->is_boolean()) return m->get<bool>();
    if (m->is_number_unsigned()) return m->get<std::uint64_t>() == 1;
    if (m->is_number_integer()) return m->get<std::int64_t>() == 1;
    if (m->is_number_float()) return m->get<double>() == 1.0;
    return false;
}

const nlohmann::ordered_json* jsonDict(const nlohmann::ordered_json& obj, std::string_view key) {
    const auto* m = jsonMember(obj, key);
    return (m && m->is_object()) ? m : nullptr;
}

std::int64_t jsonInt(const nlohmann::ordered_json& obj, std::string_view key) {
    const auto* m = jsonMember(obj, key);
    if (!m) return 0;
    if (m->is_boolean()) return m->get<bool>() ? 1 : 0;
    if (m->is_number_unsigned()) {
        auto u = m->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (m->is_number_integer()) return m->get<std::int64_t>();
    if (m->is_number_float()) return clampToInt64(m->get<double>());
    return 0;
}

}  // namespace RozuVadi
