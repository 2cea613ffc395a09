// A launcher's activation token: which one a start takes, what of it is used,
// and the message that ends the launch feedback. The token's way to the running
// copy's window is tested with a second start (RunningCopyTests).
#include <gtest/gtest.h>

#include "Platform/Activation.hpp"

using namespace Tollbeam;

TEST(Activation, TheStartTakesTheActivationTokenElseTheStartupId) {
    struct Case {
        const char* activation;
        const char* startup;
        std::optional<std::string> token;
    };
    const std::string longest(Activation::maxTokenBytes, 'a');
    const std::string tooLong(Activation::maxTokenBytes + 1, 'a');
    const Case cases[] = {
        {"8f1c2a3b-4d5e", "host;123;456;789_TIME1234", "8f1c2a3b-4d5e"},
        {nullptr, "host;123;456;789_TIME1234", "host;123;456;789_TIME1234"},
        {"", "launcher-2_TIME99", "launcher-2_TIME99"},
        {nullptr, nullptr, std::nullopt},
        {"", "", std::nullopt},
        // What is not a token is not passed on: spaces, controls, other scripts, no end.
        {"two words", "id-1", "id-1"},
        {"line\nbreak", nullptr, std::nullopt},
        {"caf\xC3\xA9", nullptr, std::nullopt},
        {longest.c_str(), nullptr, longest},
        {tooLong.c_str(), "id-2", "id-2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Activation::tokenFrom(c.activation, c.startup), c.token)
            << (c.activation ? c.activation : "(unset)") << " / " << (c.startup ? c.startup : "(unset)");
}

TEST(Activation, TheStartupIdsTimeAndTheRemoveMessage) {
    struct Case {
        const char* id;
        std::optional<std::uint32_t> time;
    };
    const Case cases[] = {
        {"gnome-shell-2887-host-app-1_TIME1234567", 1234567u},
        {"host;1700000000;123456;4242_TIME4294967295", 4294967295u},
        {"a_TIME1_TIME22", 22u},  // the last one
        {"no-time-here", std::nullopt},
        {"x_TIME", std::nullopt},
        {"x_TIME12ab", std::nullopt},
        {"x_TIME4294967296", std::nullopt},  // beyond an X server time
        {"x_TIME0", std::nullopt},           // would read as "now"
        {"x_TIME-5", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Activation::startupTime(c.id), c.time) << c.id;

    EXPECT_EQ(Activation::removeMessage("launcher-2_TIME99"), R"(remove: ID="launcher-2_TIME99")");
    EXPECT_EQ(Activation::removeMessage(R"(a"b\c)"), R"(remove: ID="a\"b\\c")");
}
