// The live-turn tracker fed arbitrary bytes: a log it starts on, then chunks
// appended to it (or to a sub-agent log), or the log replaced, with a poll
// after each.
//
// Input: one flag byte (bit 0: Codex rather than Claude Code; bit 1: a small
// line cap), then chunks separated by 0xFF bytes. The first chunk is the log
// the tracker is created on; a later chunk starting with 0xFE replaces the log
// with the rest, one starting with 0xFD is appended to a sub-agent log, any
// other is appended to the log.
#include <fstream>
#include <memory>
#include <string>

#include "FuzzSupport.hpp"
#include "RozuVadi/LiveTurn.hpp"
#include "RozuVadi/Pricing.hpp"

namespace RozuVadiFuzz {

namespace fs = std::filesystem;
using namespace RozuVadi;

namespace {

void append(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int liveTurn(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::shared_ptr<const PricingTable> pricing = PricingTable::load(scratch() / "no-pricing.json");
    static const fs::path folder = scratch() / "live";
    std::error_code ec;
    fs::remove_all(folder, ec);

    const bool codex = data[0] & 1;
    const std::size_t maxLine = (data[0] & 2) ? 64 : LiveTurnTracker::defaultMaxLineBytes;
    std::string_view rest = bytesOf(data + 1, size - 1);
    auto nextChunk = [&rest]() {
        const std::size_t cut = rest.find('\xFF');
        std::string_view chunk = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        return chunk;
    };

    SessionData session;
    session.agent = codex ? Agent::codex : Agent::claudeCode;
    session.id = codex ? "0199e7f0-fuzz" : "7c2e9a41-fuzz";
    session.file = codex ? folder / "sessions" / "rollout-2025-09-01T10-00-00-0199e7f0-fuzz.jsonl"
                         : folder / "projects" / "-home-dev-fuzz" / "7c2e9a41-fuzz.jsonl";
    const fs::path subagent = folder / "projects" / "-home-dev-fuzz" / "7c2e9a41-fuzz" / "subagents" / "agent-1.jsonl";
    writeFile(session.file, nextChunk());

    Time now = Time(std::chrono::seconds(1757000000));
    LiveTurnTracker tracker(session, pricing, now, maxLine);
    TurnSnapshot last = tracker.poll(now);
    for (int polls = 0; polls < 64 && !rest.empty(); ++polls) {
        std::string_view chunk = nextChunk();
        if (chunk.starts_with('\xFE')) writeFile(session.file, chunk.substr(1));
        else if (chunk.starts_with('\xFD') && !codex) append(subagent, chunk.substr(1));
        else append(session.file, chunk);
        now += std::chrono::seconds(1);
        last = tracker.poll(now);
        check(last.sessionId == session.id && last.agent == session.agent, "the snapshot names the session");
        check(last.requests >= 0, "the request count is never negative");
    }
    // A poll that finds nothing new changes nothing.
    check(tracker.poll(now) == last, "polling unchanged logs gives the same turn");
    return 0;
}

}  // namespace RozuVadiFuzz
