#include "RozuVadi/StatusLine.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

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

// The session as the Sessions list counts it: without the requests that
// another transcript of its folder holds first (a resumed transcript repeats
// those of the one it went on from).
SessionData countedOnce(SessionData session) {
    std::optional<Time> first;
    for (const auto* list : {&session.main, &session.side})
        for (const APIRequest& r : *list)
            if (!first || r.timestamp < *first) first = r.timestamp;
    if (!first) return session;
    std::vector<std::filesystem::path> files = neighbours(session.file, *first);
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
