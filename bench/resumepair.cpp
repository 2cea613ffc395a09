// What a resumed Claude Code transcript does to the figures the user sees:
// the learned cold prefix, the "New chat" price offered beside it, and the
// status line against the session's Sessions row. Reads the Claude Code
// transcripts under $HOME (see bench/resumepair.sh).
//
//   tollbeam-resumepair <transcript.jsonl> <now, ISO 8601>
#include <cstdio>
#include <string>

#include "RozuVadi/Engine.hpp"
#include "RozuVadi/Format.hpp"
#include "RozuVadi/JSONL.hpp"
#include "RozuVadi/StatusLine.hpp"

using namespace RozuVadi;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <transcript.jsonl> <now, ISO 8601>\n", argv[0]);
        return 2;
    }
    const std::string transcript = argv[1];
    const auto nowJson = JSONL::parseObject("{\"t\":\"" + std::string(argv[2]) + "\"}");
    const std::optional<Time> now = nowJson ? Dates::parse(*jsonMember(*nowJson, "t")) : std::nullopt;
    if (!now) {
        std::fprintf(stderr, "not a time: %s\n", argv[2]);
        return 2;
    }

    Engine engine;
    const SessionList& sessions = engine.refresh();
    const Calibration& calib = engine.calibration().at(Agent::claudeCode);
    std::printf("coldPrefixDefault: %lld\n", static_cast<long long>(calib.coldPrefixDefault));
    for (const auto& [version, prefix] : calib.coldPrefixByVersion)
        std::printf("coldPrefixByVersion[%s]: %lld\n", version.c_str(), static_cast<long long>(prefix));

    const SessionData* session = nullptr;
    for (const auto& s : sessions)
        if (s->file == transcript) session = s.get();
    if (!session) {
        std::printf("no session for %s\n", transcript.c_str());
        return 1;
    }

    // The Sessions row: every request the session holds, priced (else its reported cost).
    double row = 0;
    for (const auto* list : {&session->main, &session->side})
        for (const APIRequest& r : *list) {
            if (auto c = engine.pricing()->cost(r.usage, r.model, r.fast, r.usResidency)) row += c->total();
            else if (r.reportedCost) row += *r.reportedCost;
        }

    if (auto e = engine.estimator().estimate(*session, sessions, std::nullopt, *now)) {
        std::printf("continue here: %s\n", Format::usd(e->continueHere.cost ? e->continueHere.cost->inputSide() : 0).c_str());
        if (e->newSession && e->newSession->cost)
            std::printf("new chat: %s (cache read %lld of %lld prompt tokens)\n",
                        Format::usd(e->newSession->cost->inputSide()).c_str(),
                        static_cast<long long>(e->newSession->usage.cacheRead),
                        static_cast<long long>(e->newSession->usage.promptTokens()));
        else
            std::printf("new chat: none\n");
    }

    const std::string input = "{\"transcript_path\":\"" + transcript + "\"}";
    std::printf("status line: %s\n", StatusLine::render(input, *engine.pricing()).c_str());
    std::printf("sessions row: %s\n", Format::usd(row).c_str());
    return 0;
}
