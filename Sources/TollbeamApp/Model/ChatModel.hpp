#pragma once
// The in-app chats: the store of every chat of the process, one chat thread with
// its messages, and what a message can be. Each message the user sends runs the
// agent's command-line program once (ChatRunner.cpp) and turns its streamed JSON
// into messages (ChatStream.cpp); later messages resume the agent's own session.
// Chats live in memory only. Everything here runs on the main thread.
#include <array>
#include <chrono>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QStringDecoder>
#include <QUuid>

#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>
#include <ostream>

#include "RozuVadi/Models.hpp"

class QProcess;

namespace Tollbeam {

// The permission mode of a chat's next run, in menu order.
enum class PermissionMode { ask, acceptEdits, plan };
inline constexpr std::array<PermissionMode, 3> allPermissionModes{PermissionMode::ask, PermissionMode::acceptEdits,
                                                                   PermissionMode::plan};
// "Ask first", "Accept edits", "Plan only".
std::string toString(PermissionMode m);
// Exactly one of the three texts, else none.
std::optional<PermissionMode> permissionModeFromString(std::string_view text);

// A reply's text, shared by the chat and the rows that show it: copying it costs
// a count, not the text (a reply can be many megabytes, and a row copies the
// message it shows). Changing one copy leaves the others as they were.
class SharedText {
public:
    SharedText() = default;
    SharedText(std::string text) : text_(std::make_shared<std::string>(std::move(text))) {}
    SharedText(const char* text) : SharedText(std::string(text)) {}

    const std::string& str() const { return text_ ? *text_ : none(); }
    operator const std::string&() const { return str(); }
    std::size_t size() const { return str().size(); }
    bool empty() const { return str().empty(); }
    // Appends in place while no other copy shares the text, else to a copy of its own.
    SharedText& append(std::string_view more) {
        if (!text_) text_ = std::make_shared<std::string>();
        else if (text_.use_count() > 1) text_ = std::make_shared<std::string>(*text_);
        text_->append(more);
        return *this;
    }

    friend bool operator==(const SharedText& a, const SharedText& b) { return a.text_ == b.text_ || a.str() == b.str(); }
    friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
    friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << t.str(); }

private:
    static const std::string& none() {
        static const std::string empty;
        return empty;
    }
    std::shared_ptr<std::string> text_;
};

struct ChatMessage {
    struct User {
        std::string text;
        bool operator==(const User&) const = default;
    };
    // Reply text, shown as Markdown.
    struct Assistant {
        SharedText text;
        bool operator==(const Assistant&) const = default;
    };
    struct Tool {
        std::string name;
        std::string detail;
        bool operator==(const Tool&) const = default;
    };
    struct Notice {
        std::string text;
        bool operator==(const Notice&) const = default;
    };
    struct Error {
        std::string text;
        bool operator==(const Error&) const = default;
    };
    struct Result {
        std::optional<double> cost;
        std::optional<std::int64_t> turns;
        std::optional<double> seconds;
        bool operator==(const Result&) const = default;
    };
    using Kind = std::variant<User, Assistant, Tool, Notice, Error, Result>;

    QUuid id = QUuid::createUuid();
    Kind kind;

    ChatMessage() = default;
    explicit ChatMessage(Kind k) : kind(std::move(k)) {}
    bool operator==(const ChatMessage&) const = default;

    template <typename T>
    const T* as() const { return std::get_if<T>(&kind); }
};

// A session id that may be passed back to an agent on its command line.
bool isUsableSessionId(std::string_view id);

// One chat: one agent in one folder, a chain of one-shot runs that share one
// conversation on the agent's side.
class ChatThread final : public QObject {
    Q_OBJECT
public:
    using Time = RozuVadi::Time;
    using Agent = RozuVadi::Agent;

    // A session id that is not usable is not taken (see isUsableSessionId).
    ChatThread(Agent agent, std::filesystem::path folder, std::string title, std::optional<std::string> sessionId,
               PermissionMode permission);
    // A run still going is ended with its whole process group.
    ~ChatThread() override;

    const QUuid& id() const { return id_; }
    Agent agent() const { return agent_; }
    const std::filesystem::path& folder() const { return folder_; }
    Time createdAt() const { return createdAt_; }

    // Published values; each change emits its own signal and then changed().
    const std::string& title() const { return title_; }
    const std::optional<std::string>& sessionId() const { return sessionId_; }
    const std::vector<ChatMessage>& messages() const { return messages_; }
    bool running() const { return running_; }
    double cost() const { return cost_; }
    PermissionMode permission() const { return permission_; }

    void setTitle(std::string v);
    // Ignored unless usable (isUsableSessionId) or none.
    void setSessionId(std::optional<std::string> v);
    void setMessages(std::vector<ChatMessage> v);
    void setRunning(bool v);
    void setCost(double v);
    void setPermission(PermissionMode v);

    // Runs the agent with the prompt (trimmed); nothing for a blank prompt or while running.
    void send(const std::string& prompt);
    // Interrupts the run's process group; 2 s later what is left of that group is
    // terminated, whether the agent itself is still there or not.
    void stop();
    // For quitting: interrupts the run's group, gives it up to `grace` to end, then
    // terminates what is left of it (an agent that holds out is then killed).
    // Returns at once when nothing runs.
    void stopNow(std::chrono::milliseconds grace);
    // The same for several runs at once, within one grace.
    static void stopTogether(const std::vector<ChatThread*>& threads, std::chrono::milliseconds grace);

    // One line of the agent's standard output, without its newline.
    void handle(std::string_view line);
    // A line read from a run at least this long is parsed off the main thread; the
    // lines are still handled in the order they came, and the run ends after them.
    static constexpr std::size_t parseAsideBytes = 256u << 10;
    // A one-line summary of a tool's input: at most 140 characters, empty when no key qualifies.
    static std::string toolSummary(const nlohmann::json& input);

    // Longest standard-output line that is read; a longer one is skipped with one message per run.
    static constexpr std::size_t maxLineBytes = 32u << 20;
    // Deepest nesting of arrays and objects in a line that is read; a deeper line is
    // skipped the same way (its tree would cost far more than its bytes).
    static constexpr int maxLineNesting = 512;

    // Opening the run's folder, done off the main thread: an open descriptor, or the
    // error number.
    struct FolderAnswer {
        int fd = -1;
        int error = 0;
    };
    using FolderCheck = std::function<FolderAnswer(const std::filesystem::path& folder)>;
    // How long a run waits for its folder and its start before it gives up.
    static constexpr std::chrono::milliseconds folderBound{10000};
    // Tests answer for the folder, and shorten the limit; an empty check is the real one.
    static void setFolderCheckForTesting(FolderCheck check, std::chrono::milliseconds bound = folderBound);

    // How stop()'s follow-up is scheduled: after `delay`, call `fn` (tests run it by hand).
    using Scheduler = std::function<void(std::chrono::milliseconds delay, QObject* context, std::function<void()> fn)>;
    static void setSchedulerForTesting(Scheduler s);

Q_SIGNALS:
    void titleChanged();
    void sessionIdChanged();
    void messagesChanged();
    // The whole list was put in (not appended to).
    void messagesReplaced();
    void messageAppended(int index);
    void messageChanged(int index);  // the text of the last assistant message grew
    void runningChanged();
    void costChanged();
    void permissionChanged();
    // Any published value changed.
    void changed();

private:
    friend class ChatStore;
    // A line of output as read: too deep to read, or its record when it is a JSON object.
    struct ParsedLine {
        bool tooDeep = false;
        std::shared_ptr<nlohmann::json> record;
    };
    // Output read but not yet ending in a newline, kept in the pieces it came in:
    // a line of many megabytes is joined where it is parsed, off the main thread,
    // rather than copied again each time it doubles.
    struct LinePieces {
        static constexpr std::size_t pieceBytes = 64u << 10;  // small reads are gathered up to this
        std::vector<std::string> parts;
        std::size_t size = 0;
        void add(std::string_view bytes);
        std::string join() &&;
    };
    struct PendingLine {
        std::string line;   // parsed when its turn comes, unless parsed aside
        bool aside = false;
        bool done = false;  // parsed aside, and back
        ParsedLine parsed;
    };
    static ParsedLine parseLine(std::string line);
    // Takes the record's texts out of it rather than copying them.
    void handleParsed(ParsedLine parsed);
    // Hands a whole line on: at once, or after the lines still being parsed.
    void takeLine(LinePieces line);
    void drainLines();
    void append(ChatMessage::Kind kind);
    void appendAssistant(std::string text);
    void handleClaude(const std::string& type, nlohmann::json& record);
    void handleCodex(const std::string& type, nlohmann::json& record);

    std::vector<std::string> arguments(const std::string& prompt) const;
    void lookupDone(std::uint64_t run, std::optional<std::filesystem::path> program);
    void checkFolder(const std::filesystem::path& program);
    void folderChecked(std::uint64_t run, const std::filesystem::path& program, FolderAnswer answer);
    void launch(const std::filesystem::path& program, const std::string& prompt, int folderFd);
    void abandonProcess();
    void endWithoutRun(ChatMessage::Kind message);
    void takeOutput(const char* data, std::size_t size);
    void takeError(const QByteArray& bytes);
    void flushLine(bool force);
    void processEnded(int status, bool killed);
    void finished(int status, bool killed);
    void signalRun(int sig);
    // The process group of the current run (its agent's id), or 0.
    pid_t runGroup() const;
    // SIGTERM for what is left of run `run`'s group `group` (see stop()).
    void terminateGroup(std::uint64_t run, pid_t group);

    const QUuid id_ = QUuid::createUuid();
    const Agent agent_;
    const std::filesystem::path folder_;
    std::string title_;
    std::optional<std::string> sessionId_;
    std::vector<ChatMessage> messages_;
    bool running_ = false;
    double cost_ = 0;
    PermissionMode permission_;
    const Time createdAt_;

    // The current run.
    QProcess* process_ = nullptr;
    pid_t agentPid_ = 0;             // the running agent, which leads its process group
    bool agentStarted_ = false;      // the agent of this run has started
    std::uint64_t run_ = 0;          // counts runs, so late events of an old one are ignored
    std::string pendingPrompt_;      // between send and launch, while the program is looked up
    bool stopRequested_ = false;     // the user stopped this run
    LinePieces buffer_;              // standard output not yet ending in a newline
    std::deque<std::shared_ptr<PendingLine>> pendingLines_;  // read, not yet handled
    std::optional<std::pair<int, bool>> pendingFinish_;      // the run's end, waiting for its lines
    bool skipping_ = false;          // inside a line longer than maxLineBytes
    bool reportedLongLine_ = false;
    bool reportedDeepLine_ = false;
    std::string stderrTail_;         // the last 2000 characters of standard error
    QStringDecoder stderrDecoder_;
    bool sawResult_ = false;
};

// Every chat of the process, newest first, with the selected one.
class ChatStore final : public QObject {
    Q_OBJECT
public:
    using ThreadList = std::vector<std::shared_ptr<ChatThread>>;

    static ChatStore& shared();
    ChatStore();

    const ThreadList& threads() const { return threads_; }
    const std::optional<QUuid>& selectedId() const { return selectedId_; }
    // Demo data: threads put in from outside are not followed for changes.
    void setThreads(ThreadList v);
    void setSelectedId(std::optional<QUuid> v);
    // The thread named by selectedId, if it is in the list.
    std::shared_ptr<ChatThread> selected() const;

    // Creates, lists, selects and runs a new chat, resuming `resume` when given.
    std::shared_ptr<ChatThread> start(RozuVadi::Agent agent, const std::filesystem::path& folder,
                                      const std::string& prompt, PermissionMode permission,
                                      const std::shared_ptr<const RozuVadi::SessionData>& resume = nullptr);
    // Selects the chat bound to the session, making an idle one when there is none.
    void continueSession(const RozuVadi::SessionData& session);

    // When the application quits: every running agent is interrupted and, after a
    // short grace, killed with its process group; pending program look-ups end.
    void stopAll(std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

Q_SIGNALS:
    void threadsChanged();
    void selectedIdChanged();
    // The store or any of its threads changed (a thread's change arrives one main-queue turn later).
    void changed();

private:
    std::shared_ptr<ChatThread> makeThread(RozuVadi::Agent agent, const std::filesystem::path& folder,
                                           std::string title, const RozuVadi::SessionData* session,
                                           PermissionMode permission);

    ThreadList threads_;
    std::optional<QUuid> selectedId_;
};

}  // namespace Tollbeam
