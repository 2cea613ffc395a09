#include "RozuVadi/StatusLine.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RozuVadi/ClaudeCodeReader.hpp"
#include "RozuVadi/Estimator.hpp"
#include "RozuVadi/Format.hpp"
#include "RozuVadi/JSONL.hpp"
#include "RozuVadi/Store.hpp"
#include "RozuVadi/UsageReport.hpp"

namespace RozuVadi::StatusLine {

namespace {

// One line, whatever the text holds.
std::string oneLine(std::string_view s) {
    std::string out;
    for (char c : s) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    return out;
}

// The other transcripts of the session's folder written to since its first
// request. A request it shares with another transcript was made before either
// file held it, so a transcript last written before that request holds none.
std::vector<std::filesystem::path> neighbours(const std::filesystem::path& transcript, Time since) {
    std::vector<std::filesystem::path> out;
    const std::filesystem::path folder = transcript.parent_path();
    const std::string own = transcript.filename().string();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return out;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.size() <= 6 || name.substr(name.size() - 6) != ".jsonl" || name == own) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
        if (Dates::fromTimespec(st.st_mtim) < since) continue;
        out.push_back(folder / name);
    }
    ::closedir(dir);
    return out;
}

// A regular file's bytes; false when it cannot be read.
bool readBytes(const std::filesystem::path& file, std::string& out) {
    out.clear();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < out.size()) {
            const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);
    }
    ::close(fd);
    return ok;
}

using IdSet = std::unordered_set<std::string_view>;

// Whether a transcript (or one of its sub-agent transcripts) names one of
// `ids` the way Claude Code writes a request's id ("requestId":"…", or the
// message's "id":"…"). A plain byte search: most transcripts of a folder share
// nothing with the session and need not be parsed. One that cannot be read
// is left to the full read.
bool namesAny(const std::filesystem::path& transcript, const IdSet& ids) {
    std::vector<std::filesystem::path> files = ClaudeCodeReader::subagentFiles(transcript);
    files.insert(files.begin(), transcript);
    std::string bytes;
    for (const auto& file : files) {
        if (!readBytes(file, bytes)) return true;
        for (const std::string_view key : {std::string_view("\"requestId\":\""), std::string_view("\"id\":\"")}) {
            const char* at = bytes.data();
            const char* const end = bytes.data() + bytes.size();
            while (const void* hit = ::memmem(at, static_cast<std::size_t>(end - at), key.data(), key.size())) {
                const char* const start = static_cast<const char*>(hit) + key.size();
                const void* quote = std::memchr(start, '"', static_cast<std::size_t>(end - start));
                if (!quote) break;
                at = static_cast<const char*>(quote);
                if (ids.count(std::string_view(start, static_cast<std::size_t>(at - start)))) return true;
            }
        }
    }
    return false;
}

// The session as the Sessions list counts it: without the requests that
// another transcript of its folder holds first (a resumed transcript repeats
// those of the one it went on from).
SessionData countedOnce(SessionData session) {
    std::optional<Time> first;
    IdSet ids;
    for (const auto* list : {&session.main, &session.side})
        for (const APIRequest& r : *list) {
            if (!first || r.timestamp < *first) first = r.timestamp;
            ids.insert(r.id);
        }
    if (!first) return session;
    std::vector<std::filesystem::path> files = neighbours(session.file, *first);
    std::erase_if(files, [&](const std::filesystem::path& f) { return !namesAny(f, ids); });
    if (files.empty()) return session;

    const std::filesystem::path own = session.file;
    files.push_back(own);
    SessionStore::Sources sources;
    sources.claudeFiles = [files] { return files; };
    sources.claudeSubagents = [](const std::filesystem::path& f) { return ClaudeCodeReader::subagentFiles(f); };
    sources.claudeRead = [&session, own](const std::filesystem::path& f, JSONL::ReadResult* status,
                                         std::optional<ClaudeCodeReader::Checkpoint>*) {
        // The session itself is read already.
        if (f == own) return session;
        return ClaudeCodeReader(std::vector<std::filesystem::path>{}).readSession(f, true, status);
    };
    SessionStore store(std::move(sources));
    for (const auto& s : store.load({Agent::claudeCode}))
        if (s->file == own) return *s;
    // Every request it holds is another transcript's.
    session.main.clear();
    session.side.clear();
    return session;
}

}  // namespace

std::string render(std::string_view input, const PricingTable& pricing) {
    if (input.size() > maxInputBytes) return {};
    auto obj = JSONL::parseObject(input);
    if (!obj) return {};
    auto transcript = jsonStr(*obj, "transcript_path");
    if (!transcript || transcript->empty()) return {};
    std::filesystem::path file(*transcript);
    // Only a transcript is ever read: a JSON-lines file given by absolute path.
    if (!file.is_absolute() || file.extension() != ".jsonl") return {};
    std::string modelName;
    if (auto model = jsonDict(*obj, "model")) {
        if (auto name = jsonStr(*model, "display_name")) modelName = std::string(*name);
        else if (auto id = jsonStr(*model, "id")) modelName = Estimator::displayName(*id);
    }

    JSONL::ReadResult status = JSONL::ReadResult::ok;
    SessionData session = ClaudeCodeReader(std::vector<std::filesystem::path>{}).readSession(file, true, &status);
    if (status == JSONL::ReadResult::missing) return {};
    std::vector<SessionData> one;
    one.push_back(countedOnce(std::move(session)));
    UsageReport report = UsageReport::build(std::span<const SessionData>(one), pricing, Dates::distantPast(),
                                            Time::max());
    std::string line = Format::usd(report.total.cost.total()) + " this session";
    if (report.total.unpricedRequests > 0) line += " (some requests unpriced)";
    if (!modelName.empty()) line = modelName + " \u00b7 " + line;
    return oneLine(line);
}

}  // namespace RozuVadi::StatusLine
