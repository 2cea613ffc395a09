#pragma once
// What Claude Code gets back when the user allows a tool call from a card: the
// tool input it sent, byte for byte, whatever the card showed of it.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace AgentInputTest {

// `output` is the hook's decision for an "allow" of `tool` with `input` (compact
// JSON, as Claude Code sends it); a question was answered with the first option
// of each question.
inline void expectInputSentBackUnchanged(const std::string& output, const std::string& tool, const std::string& input) {
    using OJson = nlohmann::ordered_json;
    const OJson decision = OJson::parse(output)["hookSpecificOutput"]["decision"];
    EXPECT_EQ(decision["behavior"], "allow");
    if (tool == "AskUserQuestion") {
        OJson updated = decision["updatedInput"];
        const OJson asked = OJson::parse(input);
        OJson answers = OJson::object();
        for (const auto& q : asked["questions"])
            answers[q["question"].get<std::string>()] = q["options"][0]["label"];
        EXPECT_EQ(updated["answers"].dump(), answers.dump()) << "keyed and valued by the agent's own texts";
        updated.erase("answers");
        EXPECT_EQ(updated.dump(), input);
    } else if (tool == "ExitPlanMode") {
        EXPECT_EQ(decision["updatedInput"].dump(), input);
    } else {
        // The tool runs with the input Claude Code holds: nothing replaces it.
        EXPECT_FALSE(decision.contains("updatedInput"));
    }
}

}  // namespace AgentInputTest
