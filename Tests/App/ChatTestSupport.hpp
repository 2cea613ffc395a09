#pragma once
// Shared pieces of the chat tests: a scratch home with the fake agent installed as
// `claude` and `codex`, scenario files for it, what it recorded, and a readable
// form of messages.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

#include "Model/AgentCLI.hpp"
#include "Model/ChatModel.hpp"

namespace ChatTest {

namespace fs = std::filesystem;
using Tollbeam::ChatMessage;

// "user: hi", "assistant: text", "tool: Read | Main.cpp", "notice: ...", "error: ...",
// "result: cost=0.04 turns=3 seconds=4.5" (absent values as "-").
inline std::string describe(const ChatMessage& m) {
    std::ostringstream s;
    auto opt = [&](const auto& v) {
        if (v) s << *v;
        else s << "-";
    };
    if (auto* u = m.as<ChatMessage::User>()) s << "user: " << u->text;
    else if (auto* a = m.as<ChatMessage::Assistant>()) s << "assistant: " << a->text;
    else if (auto* t = m.as<ChatMessage::Tool>()) s << "tool: " << t->name << " | " << t->detail;
    else if (auto* n = m.as<ChatMessage::Notice>()) s << "notice: " << n->text;
    else if (auto* e = m.as<ChatMessage::Error>()) s << "error: " << e->text;
    else if (auto* r = m.as<ChatMessage::Result>()) {
        s << "result: cost=";
        opt(r->cost);
        s << " turns=";
        opt(r->turns);
        s << " seconds=";
        opt(r->seconds);
    }
    return s.str();
}

inline std::vector<std::string> describe(const std::vector<ChatMessage>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(describe(m));
    return out;
}

inline std::vector<std::string> fixtureLines(const std::string& name) {
    std::ifstream in(std::string(TOLLBEAM_FIXTURES) + "/chat/" + name);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

inline void writeFile(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                       fs::perms::owner_write) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
    fs::permissions(p, perms);
}

inline const fs::perms executable = fs::perms::owner_all;

// True once the process is gone (or only a zombie nobody has reaped yet).
inline bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

// A scratch home whose ~/.local/bin holds the fake agent as `claude` and `codex`,
// a work folder, and the fake's scenario and record files. The login shell is one
// that finds nothing, so a missing program never reaches the real user's shell.
class ChatFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        root = fs::path(dir_.path().toStdString());
        home = root / "home";
        work = root / "work";
        scenario = root / "scenario.txt";
        recordFile = root / "record.jsonl";
        fs::create_directories(home / ".local/bin");
        fs::create_directories(work);
        installFake("claude");
        installFake("codex");
        noShell = root / "no-shell";
        writeFile(noShell, "#!/bin/sh\nexit 1\n", executable);
        Tollbeam::AgentCLI::setOptionsForTesting({home, noShell.string(), std::chrono::milliseconds(3000)});
        Tollbeam::AgentCLI::resetForTesting();
        ::setenv("FAKE_AGENT_SCENARIO", scenario.c_str(), 1);
        ::setenv("FAKE_AGENT_RECORD", recordFile.c_str(), 1);
        writeFile(scenario, "");
        Tollbeam::ChatThread::setSchedulerForTesting(
            [this](std::chrono::milliseconds delay, QObject* context, std::function<void()> fn) {
                QPointer<QObject> alive(context);
                scheduled.push_back({delay, [alive, fn = std::move(fn)] {
                                         if (alive) fn();
                                     }});
            });
    }

    void TearDown() override {
        Tollbeam::ChatThread::setSchedulerForTesting({});
        Tollbeam::ChatThread::setFolderCheckForTesting({});
        Tollbeam::AgentCLI::setOptionsForTesting({});
        Tollbeam::AgentCLI::resetForTesting();
        ::unsetenv("FAKE_AGENT_SCENARIO");
        ::unsetenv("FAKE_AGENT_RECORD");
        for (pid_t pid : leftovers) ::kill(pid, SIGKILL);
    }

    void installFake(const std::string& name) {
        fs::create_directories(home / ".local/bin");
        fs::create_symlink(TOLLBEAM_FAKE_AGENT, home / ".local/bin" / name);
    }

    // Scenario commands, one per line (see the fake agent). `out` lines are taken
    // as they are: backslashes are escaped for the fake.
    void play(const std::vector<std::string>& commands) {
        std::string text;
        for (const auto& c : commands) text += c + "\n";
        writeFile(scenario, text);
    }
    static std::string out(const std::string& line) {
        std::string escaped;
        for (char c : line) {
            if (c == '\\') escaped += '\\';
            escaped += c;
        }
        return "out " + escaped;
    }

    // Every start the fake recorded, in order, and the grandchildren it made.
    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> starts;
        std::ifstream in(recordFile);
        for (std::string l; std::getline(in, l);) {
            auto j = nlohmann::json::parse(l);
            if (j.contains("argv")) starts.push_back(j);
        }
        return starts;
    }
    std::vector<pid_t> grandchildren() const {
        std::vector<pid_t> pids;
        std::ifstream in(recordFile);
        for (std::string l; std::getline(in, l);) {
            auto j = nlohmann::json::parse(l);
            if (j.contains("grandchild")) pids.push_back(j["grandchild"].get<pid_t>());
        }
        return pids;
    }
    std::vector<std::string> marks() const {
        std::vector<std::string> names;
        std::ifstream in(recordFile);
        for (std::string l; std::getline(in, l);) {
            auto j = nlohmann::json::parse(l);
            if (j.contains("mark")) names.push_back(j["mark"].get<std::string>());
        }
        return names;
    }
    // Waits until the fake has played its scenario up to `mark NAME`.
    bool waitForMark(const std::string& name, std::size_t count = 1) const {
        return QTest::qWaitFor(
            [&] {
                auto m = marks();
                return static_cast<std::size_t>(std::count(m.begin(), m.end(), name)) >= count;
            },
            5000);
    }
    // The arguments of the last start, without the program itself.
    std::vector<std::string> lastArguments() const {
        auto r = records();
        if (r.empty()) return {};
        auto argv = r.back()["argv"].get<std::vector<std::string>>();
        return {argv.begin() + 1, argv.end()};
    }

    std::shared_ptr<Tollbeam::ChatThread> thread(RozuVadi::Agent agent = RozuVadi::Agent::claudeCode,
                                                 Tollbeam::PermissionMode mode = Tollbeam::PermissionMode::ask,
                                                 std::optional<std::string> sessionId = std::nullopt) {
        return std::make_shared<Tollbeam::ChatThread>(agent, work, "Chat", std::move(sessionId), mode);
    }

    // Sends and waits until the run has ended.
    static bool runToEnd(Tollbeam::ChatThread& t, const std::string& prompt) {
        t.send(prompt);
        return waitIdle(t);
    }
    // Runs the event loop until the run has ended (a polling wait would read a
    // big output one pipe-full per poll).
    static bool waitIdle(Tollbeam::ChatThread& t) {
        if (!t.running()) return true;
        QEventLoop loop;
        QObject::connect(&t, &Tollbeam::ChatThread::runningChanged, &loop, &QEventLoop::quit);
        // Generous: a run that pipes 100 MB under the sanitizers is slow on a busy machine.
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
        return !t.running();
    }
    static std::vector<std::string> messages(const Tollbeam::ChatThread& t) { return describe(t.messages()); }

    QTemporaryDir dir_;
    fs::path root, home, work, scenario, recordFile, noShell;
    struct Scheduled {
        std::chrono::milliseconds delay;
        std::function<void()> fn;
    };
    std::vector<Scheduled> scheduled;
    std::vector<pid_t> leftovers;
};

}  // namespace ChatTest
