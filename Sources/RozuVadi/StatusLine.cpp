#include "RozuVadi/StatusLine.hpp"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/AtomicFile.hpp"
#include "RozuVadi/ClaudeCodeReader.hpp"
#include "RozuVadi/Estimator.hpp"
#include "RozuVadi/Format.hpp"
#include "RozuVadi/JSONL.hpp"
#include "RozuVadi/Models.hpp"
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

// A file as stat saw it.
struct Stamp {
    bool ok = false;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modifiedNs = 0;
};

Stamp stampOf(const struct stat& st) {
    Stamp s;
    s.ok = true;
    s.device = static_cast<std::uint64_t>(st.st_dev);
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.modifiedNs = satAdd(satMul(st.st_mtim.tv_sec, 1'000'000'000), st.st_mtim.tv_nsec);
    return s;
}

// A request id as the cache keeps it. Two ids that share a hash only make the
// session be counted the exact way, so the hash need not be strong.
std::uint64_t idHash(std::string_view id) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : id) h = (h ^ c) * 1099511628211ull;
    return h;
}

std::uint64_t checksum(std::string_view bytes) { return idHash(bytes); }

// What one transcript file (a session's or a sub-agent's) names as request ids,
// and how far it was read: its complete lines up to `offset`, of the file
// stamped `device`, `inode`, `size` and `modifiedNs`. `tail` holds the bytes
// just before `offset`, to tell an appended file from one written anew.
struct Entry {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modifiedNs = 0;
    std::uint64_t offset = 0;
    std::string tail;
    std::vector<std::uint64_t> ids;  // sorted, each once
    bool used = false;               // looked at in this run
};

constexpr std::string_view kCacheMagic = "Tollbeam request ids 1\n";
constexpr std::size_t kTailBytes = 64;
// A cache larger than this is not read (and is then written anew).
constexpr std::uint64_t kCacheLimit = std::uint64_t{256} << 20;

// Reads fixed-size fields from the cache's bytes; any read past the end fails
// the whole cache.
struct Cursor {
    std::string_view bytes;
    std::size_t at = 0;
    bool ok = true;
    template <class T>
    T take() {
        T v{};
        if (!ok || bytes.size() - at < sizeof v) {
            ok = false;
            return v;
        }
        std::memcpy(&v, bytes.data() + at, sizeof v);
        at += sizeof v;
        return v;
    }
    std::string_view text(std::uint64_t n) {
        if (!ok || bytes.size() - at < n) {
            ok = false;
            return {};
        }
        std::string_view t = bytes.substr(at, static_cast<std::size_t>(n));
        at += static_cast<std::size_t>(n);
        return t;
    }
};

template <class T>
void put(std::string& out, T v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// The request ids of the transcripts beside a session, kept between calls in
// the caches folder so that a call reads only what was appended since.
class IdCache {
public:
    explicit IdCache(std::optional<std::filesystem::path> file) : file_(std::move(file)) {
        if (file_) load();
    }

    // The ids `path` names, read again only from what was appended since it
    // was last read; nothing when it cannot be read.
    const std::vector<std::uint64_t>* idsOf(const std::filesystem::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return nullptr;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return nullptr;
        }
        const Stamp now = stampOf(st);
        auto [it, fresh] = entries_.try_emplace(path.native());
        Entry& e = it->second;
        e.used = true;
        const bool same = !fresh && e.device == now.device && e.inode == now.inode;
        bool ok = true;
        if (same && e.size == now.size && e.modifiedNs == now.modifiedNs) {
            // Unchanged since it was read.
        } else if (same && now.size > e.size && tailStillThere(fd, e)) {
            ok = readFrom(fd, e, now.size);
        } else {
            // New, replaced, truncated or written over: read whole.
            e.offset = 0;
            e.tail.clear();
            e.ids.clear();
            ok = readFrom(fd, e, now.size);
        }
        ::close(fd);
        if (!ok) {
            entries_.erase(it);
            dirty_ = true;
            return nullptr;
        }
        if (e.device != now.device || e.inode != now.inode || e.size != now.size || e.modifiedNs != now.modifiedNs) {
            e.device = now.device;
            e.inode = now.inode;
            e.size = now.size;
            e.modifiedNs = now.modifiedNs;
            dirty_ = true;
        }
        return &e.ids;
    }

    // Keeps the entries of this run and of the files in `listed` (and their
    // sub-agent transcripts), then writes the cache when it changed.
    void save(const std::unordered_set<std::string>& listed) {
        if (!file_) return;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.used || listed.count(it->first) || listed.count(ownerOf(it->first))) {
                ++it;
            } else {
                it = entries_.erase(it);
                dirty_ = true;
            }
        }
        if (!dirty_) return;
        std::string out(kCacheMagic);
        put<std::uint64_t>(out, entries_.size());
        for (const auto& [path, e] : entries_) {
            put<std::uint64_t>(out, path.size());
            out += path;
            put(out, e.device);
            put(out, e.inode);
            put(out, e.size);
            put(out, e.modifiedNs);
            put(out, e.offset);
            put<std::uint64_t>(out, e.tail.size());
            out += e.tail;
            put<std::uint64_t>(out, e.ids.size());
            for (std::uint64_t id : e.ids) put(out, id);
        }
        put(out, checksum(out));
        // A cache that cannot be written is only a slower next call.
        const AppPaths::Folder folder = AppPaths::ownFolder(file_->parent_path(), true);
        if (!folder.usable()) return;
        AtomicFile::write(folder.path / file_->filename(), out, AtomicFile::Options{.mode = 0600, .durable = false});
    }

private:
    // The main transcript a sub-agent transcript belongs to
    // (<session>/subagents/<agent>.jsonl beside <session>.jsonl).
    static std::string ownerOf(const std::string& path) {
        const std::filesystem::path p(path);
        if (p.parent_path().filename() != "subagents") return {};
        return p.parent_path().parent_path().native() + ".jsonl";
    }

    // Whether the bytes before the offset read earlier are still the same.
    static bool tailStillThere(int fd, const Entry& e) {
        if (e.tail.size() > e.offset) return false;
        std::string now(e.tail.size(), '\0');
        std::size_t got = 0;
        const std::uint64_t from = e.offset - e.tail.size();
        while (got < now.size()) {
            const ssize_t n = ::pread(fd, now.data() + got, now.size() - got, static_cast<off_t>(from + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return now == e.tail;
    }

    // Reads [e.offset, size): the ids of every line in it (a last line still
    // being written too: an id too many only makes the count the exact one);
    // the offset moves to the end of its complete lines.
    static bool readFrom(int fd, Entry& e, std::uint64_t size) {
        std::string bytes(static_cast<std::size_t>(size - e.offset), '\0');
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(e.offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
        // Only a line with a "usage" key can be a priced request; the others
        // (prompts, tool output) hold most of a transcript's bytes and are
        // not parsed, so a first read costs little more than a byte search.
        std::string priced;
        for (std::size_t at = 0; at < bytes.size();) {
            std::size_t end = bytes.find('\n', at);
            if (end == std::string::npos) end = bytes.size();
            const std::string_view line(bytes.data() + at, end - at);
            if (line.find(R"("usage")") != std::string_view::npos) {
                priced.append(line);
                priced.push_back('\n');
            }
            at = end + 1;
        }
        std::vector<std::uint64_t> found;
        JSONL::forEachObjectIn(priced, JSONL::isClaudeNoise, [&](simdjson::dom::object line) {
            if (auto a = ClaudeCodeReader::assistantLine(line); a && a->id) found.push_back(idHash(*a->id));
        });
        if (!found.empty()) {
            found.insert(found.end(), e.ids.begin(), e.ids.end());
            std::sort(found.begin(), found.end());
            found.erase(std::unique(found.begin(), found.end()), found.end());
            e.ids = std::move(found);
        }
        const std::size_t complete = bytes.rfind('\n') == std::string::npos ? 0 : bytes.rfind('\n') + 1;
        std::string tail = e.tail + bytes.substr(0, complete);
        if (tail.size() > kTailBytes) tail.erase(0, tail.size() - kTailBytes);
        e.tail = std::move(tail);
        e.offset += complete;
        return true;
    }

    // Any fault in the file (its mark, a length, the sum) and none of it is
    // used: every transcript is then read anew. Any local program could write
    // it, so it counts only as the user's own file in the user's own folder;
    // in a folder that is not, nothing is kept at all.
    void load() {
        const AppPaths::Folder folder = AppPaths::ownFolder(file_->parent_path(), false);
        if (folder.state == AppPaths::Folder::State::refused) {
            file_.reset();
            return;
        }
        if (!folder.usable()) return;
        std::string bytes;
        const AtomicFile::OwnRead read = AtomicFile::readOwnFile(folder.path / file_->filename(), bytes, kCacheLimit);
        if (read.result == AtomicFile::OwnRead::Result::missing) return;
        dirty_ = true;  // written anew unless all of it holds
        if (!read.ok()) {
            AppPaths::sayOnce(AppPaths::shownPath(*file_) + " " + read.why + ", so it is not used.");
            return;
        }
        if (bytes.size() < kCacheMagic.size() + 2 * sizeof(std::uint64_t) || !bytes.starts_with(kCacheMagic)) return;
        const std::string_view body(bytes.data(), bytes.size() - sizeof(std::uint64_t));
        std::uint64_t sum = 0;
        std::memcpy(&sum, bytes.data() + body.size(), sizeof sum);
        if (sum != checksum(body)) return;
        Cursor c{body, kCacheMagic.size()};
        const auto count = c.take<std::uint64_t>();
        std::unordered_map<std::string, Entry> entries;
        for (std::uint64_t i = 0; c.ok && i < count; ++i) {
            const std::string path(c.text(c.take<std::uint64_t>()));
            Entry e;
            e.device = c.take<std::uint64_t>();
            e.inode = c.take<std::uint64_t>();
            e.size = c.take<std::uint64_t>();
            e.modifiedNs = c.take<std::int64_t>();
            e.offset = c.take<std::uint64_t>();
            e.tail = std::string(c.text(c.take<std::uint64_t>()));
            const auto ids = c.take<std::uint64_t>();
            if (!c.ok || ids > (body.size() - c.at) / sizeof(std::uint64_t)) return;
            e.ids.resize(static_cast<std::size_t>(ids));
            for (auto& id : e.ids) id = c.take<std::uint64_t>();
            const bool sane = c.ok && !path.empty() && e.offset <= e.size && e.tail.size() <= kTailBytes &&
                              e.tail.size() <= e.offset && std::is_sorted(e.ids.begin(), e.ids.end()) &&
                              std::adjacent_find(e.ids.begin(), e.ids.end()) == e.ids.end();
            if (!sane || !entries.emplace(path, std::move(e)).second) return;
        }
        if (!c.ok || c.at != body.size()) return;
        entries_ = std::move(entries);
        dirty_ = false;
    }

    std::optional<std::filesystem::path> file_;
    std::unordered_map<std::string, Entry> entries_;
    bool dirty_ = false;
};

// The other transcripts of the agent (the session's folder's and those of every
// project folder under Claude Code's roots) written to since the session's
// first request: a request it shares with another transcript was made before
// either file held it, so a transcript last written before that request holds
// none. `listed` receives every transcript found, written since or not.
std::vector<std::filesystem::path> neighbours(const std::filesystem::path& transcript,
                                              const std::vector<std::filesystem::path>& roots, Time since,
                                              std::unordered_set<std::string>& listed) {
    std::vector<std::filesystem::path> folders{transcript.parent_path()};
    for (auto& f : ClaudeCodeReader(roots).sessionFiles()) {
        listed.insert(f.native());
        folders.push_back(f.parent_path());
    }
    std::sort(folders.begin() + 1, folders.end());
    folders.erase(std::unique(folders.begin() + 1, folders.end()), folders.end());

    std::vector<std::filesystem::path> out;
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;  // each file once, under whatever name
    struct stat own {};
    if (::stat(transcript.c_str(), &own) == 0) seen.emplace(own.st_dev, own.st_ino);
    std::set<std::pair<std::uint64_t, std::uint64_t>> seenFolders;
    for (const auto& folder : folders) {
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) continue;
        struct stat fst {};
        if (::fstat(::dirfd(dir), &fst) != 0 || !seenFolders.emplace(fst.st_dev, fst.st_ino).second) {
            ::closedir(dir);
            continue;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name.size() <= 6 || name.substr(name.size() - 6) != ".jsonl") continue;
            struct stat st {};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
            listed.insert((folder / name).native());
            if (!seen.emplace(st.st_dev, st.st_ino).second) continue;
            if (Dates::fromTimespec(st.st_mtim) < since) continue;
            out.push_back(folder / name);
        }
        ::closedir(dir);
    }
    return out;
}

// Whether a transcript (or one of its sub-agent transcripts) names one of
// `ids`. One that cannot be read is left to the exact count.
bool namesAny(IdCache& cache, const std::filesystem::path& transcript, const std::unordered_set<std::uint64_t>& ids) {
    std::vector<std::filesystem::path> files = ClaudeCodeReader::subagentFiles(transcript);
    files.insert(files.begin(), transcript);
    bool any = false;
    for (const auto& file : files) {
        // Every file is looked at, so the cache keeps up with all of them.
        const std::vector<std::uint64_t>* named = cache.idsOf(file);
        if (!named) {
            any = true;
            continue;
        }
        for (std::uint64_t id : *named)
            if (ids.count(id)) {
                any = true;
                break;
            }
    }
    return any;
}

// The session as the Sessions list counts it: without the requests that
// another transcript of its folder holds first (a resumed transcript repeats
// those of the one it went on from).
SessionData countedOnce(SessionData session, const Context& context) {
    std::optional<Time> first;
    std::unordered_set<std::uint64_t> ids;
    for (const auto* list : {&session.main, &session.side})
        for (const APIRequest& r : *list) {
            if (!first || r.timestamp < *first) first = r.timestamp;
            ids.insert(idHash(r.id));
        }
    if (!first) return session;
    std::unordered_set<std::string> listed;
    std::vector<std::filesystem::path> files = neighbours(session.file, context.roots, *first, listed);
    IdCache cache(context.cacheFile);
    std::erase_if(files, [&](const std::filesystem::path& f) { return !namesAny(cache, f, ids); });
    cache.save(listed);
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

Context Context::standard() {
    return Context{ClaudeCodeReader::defaultRoots(), AppPaths::caches() / "statusline-request-ids"};
}

std::string render(std::string_view input, const PricingTable& pricing) {
    return render(input, pricing, Context::standard());
}

std::string render(std::string_view input, const PricingTable& pricing, const Context& context) {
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
    one.push_back(countedOnce(std::move(session), context));
    UsageReport report = UsageReport::build(std::span<const SessionData>(one), pricing, Dates::distantPast(),
                                            Time::max());
    std::string line = Format::usd(report.total.cost.total()) + " this session";
    if (report.total.unpricedRequests > 0) line += " (some requests unpriced)";
    if (!modelName.empty()) line = modelName + " \u00b7 " + line;
    return oneLine(line);
}

}  // namespace RozuVadi::StatusLine
