// One run of a chat: find the agent's program, start it in the chat's folder in a
// process group of its own, collect its output into lines and report how it ended.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFuture>
#include <QFutureWatcher>
#include <QProcess>
#include <QPromise>
#include <QThreadPool>
#include <QTimer>

#include "Model/AgentCLI.hpp"
#include "Model/ChatModel.hpp"
#include "Platform/SessionCommand.hpp"

namespace Tollbeam {

namespace fs = std::filesystem;
using RozuVadi::Agent;

namespace {

ChatThread::Scheduler defaultScheduler() {
    return [](std::chrono::milliseconds delay, QObject* context, std::function<void()> fn) {
        QTimer::singleShot(delay, context, std::move(fn));
    };
}

ChatThread::Scheduler& scheduler() {
    static ChatThread::Scheduler s = defaultScheduler();
    return s;
}

std::string trimmed(const std::string& s) { return QString::fromStdString(s).trimmed().toStdString(); }

// The last `n` user-perceived characters.
std::string lastCharacters(const std::string& s, std::int64_t n) {
    auto count = RozuVadi::Text::characterCount(s);
    if (count <= n) return s;
    return s.substr(RozuVadi::Text::prefix(s, count - n).size());
}

std::string displayName(Agent a) { return std::string(RozuVadi::toString(a)); }

std::string cantStart(Agent a) { return "Couldn’t start " + displayName(a) + ": "; }

// Opens the folder for the agent's fchdir, on a worker: a folder on a hung mount
// keeps that worker, never the window.
ChatThread::FolderAnswer openFolder(const fs::path& folder) {
    ChatThread::FolderAnswer a;
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        a.error = errno;
        return a;
    }
    if (::access(folder.c_str(), X_OK) != 0) {
        a.error = errno;
        ::close(fd);
        return a;
    }
    a.fd = fd;
    return a;
}

struct FolderCheckOptions {
    ChatThread::FolderCheck check;
    std::chrono::milliseconds bound = ChatThread::folderBound;
};

FolderCheckOptions& folderCheckOptions() {
    static FolderCheckOptions o;
    return o;
}

}  // namespace

void ChatThread::setSchedulerForTesting(Scheduler s) { scheduler() = s ? std::move(s) : defaultScheduler(); }

void ChatThread::setFolderCheckForTesting(FolderCheck check, std::chrono::milliseconds bound) {
    folderCheckOptions() = {std::move(check), bound};
}

void ChatThread::send(const std::string& prompt) {
    const std::string text = trimmed(prompt);
    if (text.empty() || running_) return;
    bool hasUser = false;
    for (const auto& m : messages_)
        if (m.as<ChatMessage::User>()) hasUser = true;
    if (!hasUser && !sessionId_) setTitle(RozuVadi::Text::prefix(text, 60));
    append(ChatMessage::User{text});
    if (agent_ == Agent::opencode) {
        append(ChatMessage::Error{"Chats can run only Claude Code and Codex, so this OpenCode session can’t be "
                                  "continued here."});
        return;
    }

    // The run counts as going from here: a look-up through the login shell can take
    // seconds, and a second message must not start another run meanwhile.
    ++run_;
    stopRequested_ = false;
    pendingPrompt_ = text;
    setRunning(true);
    if (auto program = AgentCLI::cached(agent_)) {
        checkFolder(*program);
        return;
    }
    // The login shell may take seconds: look up off the main thread.
    using Found = std::optional<fs::path>;
    auto promise = std::make_shared<QPromise<Found>>();
    auto* watcher = new QFutureWatcher<Found>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, run = run_] {
        watcher->deleteLater();
        if (watcher->future().resultCount() > 0) lookupDone(run, watcher->future().result());
        else lookupDone(run, std::nullopt);
    });
    watcher->setFuture(promise->future());
    QThreadPool::globalInstance()->start([promise, agent = agent_] {
        promise->start();
        promise->addResult(AgentCLI::path(agent));
        promise->finish();
    });
}

void ChatThread::lookupDone(std::uint64_t run, std::optional<fs::path> program) {
    if (run != run_ || process_ || !running_) return;  // stopped meanwhile
    if (!program) {
        endWithoutRun(ChatMessage::Error{"Couldn’t find the " + AgentCLI::programName(agent_) +
                                         " command on this computer. Install it, or make sure it runs in Terminal."});
        return;
    }
    checkFolder(*program);
}

void ChatThread::checkFolder(const fs::path& program) {
    if (!folder_.is_absolute()) {
        endWithoutRun(ChatMessage::Error{cantStart(agent_) + "the folder “" + folder_.string() + "” isn’t a full path."});
        return;
    }
    // The worker and the time limit race: whichever comes second finds the other's
    // mark and does nothing (a late descriptor is closed).
    struct Race {
        std::mutex lock;
        bool answered = false;
        bool givenUp = false;
    };
    auto race = std::make_shared<Race>();
    const FolderCheckOptions options = folderCheckOptions();
    FolderCheck check = options.check ? options.check : openFolder;
    QPointer<ChatThread> self(this);
    std::thread([race, self, run = run_, program, folder = folder_, check = std::move(check)] {
        const FolderAnswer answer = check(folder);
        {
            std::lock_guard g(race->lock);
            if (race->givenUp) {
                if (answer.fd >= 0) ::close(answer.fd);
                return;
            }
            race->answered = true;
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, run, program, answer] {
                if (self) self->folderChecked(run, program, answer);
                else if (answer.fd >= 0) ::close(answer.fd);
            },
            Qt::QueuedConnection);
    }).detach();
    // One limit for the folder and the start: a folder on a hung mount must not
    // keep the chat waiting for good.
    agentStarted_ = false;
    QTimer::singleShot(options.bound, this, [this, race, run = run_] {
        {
            std::lock_guard g(race->lock);
            if (!race->answered) race->givenUp = true;
        }
        if (run != run_ || !running_ || agentStarted_) return;
        if (process_) abandonProcess();
        endWithoutRun(ChatMessage::Error{cantStart(agent_) + "the folder didn’t answer within 10 seconds."});
    });
}

void ChatThread::folderChecked(std::uint64_t run, const fs::path& program, FolderAnswer answer) {
    if (run != run_ || process_ || !running_) {  // stopped or given up meanwhile
        if (answer.fd >= 0) ::close(answer.fd);
        return;
    }
    if (answer.fd < 0) {
        if (answer.error == ENOENT || answer.error == ENOTDIR)
            endWithoutRun(ChatMessage::Error{cantStart(agent_) + "the folder “" + folder_.string() + "” doesn’t exist."});
        else
            endWithoutRun(ChatMessage::Error{cantStart(agent_) + std::generic_category().message(answer.error) + "."});
        return;
    }
    launch(program, pendingPrompt_, answer.fd);
    ::close(answer.fd);
}

void ChatThread::endWithoutRun(ChatMessage::Kind message) {
    pendingPrompt_.clear();
    setRunning(false);
    append(std::move(message));
}

std::vector<std::string> ChatThread::arguments(const std::string& prompt) const {
    // A prompt that starts with "-" would be read as an option: it goes after "--".
    const bool dash = !prompt.empty() && prompt[0] == '-';
    std::vector<std::string> a;
    if (agent_ == Agent::codex) {
        a = {"exec", "--json", "--skip-git-repo-check", "-C", folder_.string()};
        if (permission_ == PermissionMode::acceptEdits) a.push_back("--full-auto");
        if (sessionId_) {
            a.push_back("resume");
            a.push_back(*sessionId_);
        }
        if (dash) a.push_back("--");
        a.push_back(prompt);
        return a;
    }
    a.push_back("-p");
    if (!dash) a.push_back(prompt);
    a.insert(a.end(), {"--output-format", "stream-json", "--verbose"});
    if (sessionId_) {
        a.push_back("--resume");
        a.push_back(*sessionId_);
    }
    if (permission_ == PermissionMode::acceptEdits) a.insert(a.end(), {"--permission-mode", "acceptEdits"});
    else if (permission_ == PermissionMode::plan) a.insert(a.end(), {"--permission-mode", "plan"});
    if (dash) a.insert(a.end(), {"--", prompt});
    return a;
}

void ChatThread::launch(const fs::path& program, const std::string& prompt, int folderFd) {
    auto* proc = new QProcess(this);
    proc->setProgram(QString::fromStdString(program.string()));
    QStringList args;
    for (const auto& a : arguments(prompt)) args << QString::fromStdString(a);
    proc->setArguments(args);
    QProcessEnvironment env;
    for (const auto& [k, v] : AgentCLI::environment(program)) env.insert(QString::fromStdString(k), QString::fromStdString(v));
    proc->setProcessEnvironment(env);
    proc->setStandardInputFile(QProcess::nullDevice());
    // Its own process group, so stopping reaches whatever it started too; it ends
    // with the app; and it works in the folder opened for it, so starting it never
    // waits on that folder's file system. This runs on the main thread, whose end
    // is the app's.
    const pid_t parent = ::getpid();
    proc->setChildProcessModifier([parent, folderFd] { prepareAgentChild(parent, folderFd); });

    buffer_ = {};
    skipping_ = false;
    reportedLongLine_ = false;
    reportedDeepLine_ = false;
    stderrTail_.clear();
    stderrDecoder_.resetState();
    sawResult_ = false;
    agentPid_ = 0;

    connect(proc, &QProcess::started, this, [this, proc] {
        if (proc != process_) return;
        agentStarted_ = true;
        agentPid_ = static_cast<pid_t>(proc->processId());
        ProcessGroups::shared().started(agentPid_);
        pendingPrompt_.clear();
    });
    connect(proc, &QProcess::errorOccurred, this, [this, proc](QProcess::ProcessError error) {
        if (proc != process_ || error != QProcess::FailedToStart) return;
        const QString why = proc->errorString();
        process_ = nullptr;
        proc->disconnect(this);
        proc->deleteLater();
        endWithoutRun(ChatMessage::Error{cantStart(agent_) + why.toStdString()});
    });
    connect(proc, &QProcess::readyReadStandardOutput, this, [this, proc] {
        if (proc != process_) return;
        QByteArray bytes = proc->readAllStandardOutput();
        takeOutput(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    });
    connect(proc, &QProcess::readyReadStandardError, this, [this, proc] {
        if (proc != process_) return;
        takeError(proc->readAllStandardError());
    });
    // Qt reports the exit as soon as the program itself has ended, even while a
    // process it left behind still holds the output open.
    connect(proc, &QProcess::finished, this, [this, proc](int code, QProcess::ExitStatus status) {
        if (proc != process_) return;
        QByteArray rest = proc->readAllStandardOutput();
        if (!rest.isEmpty()) takeOutput(rest.constData(), static_cast<std::size_t>(rest.size()));
        takeError(proc->readAllStandardError());
        flushLine(true);
        process_ = nullptr;
        proc->deleteLater();
        // What it left running in its group is ended when the app quits.
        if (agentPid_ > 0) ProcessGroups::shared().leaderEnded(agentPid_);
        // The run ends once the lines it printed are handled.
        if (pendingLines_.empty()) finished(code, status == QProcess::CrashExit);
        else pendingFinish_ = std::make_pair(code, status == QProcess::CrashExit);
    });

    process_ = proc;
    // Returns once the child is on its way; started or errorOccurred tells the rest.
    proc->start(QIODevice::ReadOnly);
}

void ChatThread::abandonProcess() {
    // A start that never came: the child is killed and left to end on its own time;
    // destroying it now would wait for it on the main thread.
    QProcess* proc = process_;
    process_ = nullptr;
    proc->disconnect(this);
    const qint64 pid = proc->processId();
    if (pid > 0) ::kill(-static_cast<pid_t>(pid), SIGKILL);
    connect(proc, &QProcess::finished, proc, &QObject::deleteLater);
}

void ChatThread::takeOutput(const char* data, std::size_t size) {
    std::string_view chunk(data, size);
    const std::uint64_t run = run_;
    while (!chunk.empty() && run == run_) {
        auto nl = chunk.find('\n');
        if (skipping_) {
            if (nl == std::string_view::npos) return;
            chunk.remove_prefix(nl + 1);
            skipping_ = false;
            continue;
        }
        const std::size_t lineSize = buffer_.size + (nl == std::string_view::npos ? chunk.size() : nl);
        if (lineSize > maxLineBytes) {
            // Too long to be a record worth reading: skip it to its end, keeping memory bounded.
            buffer_ = {};
            if (!reportedLongLine_) {
                reportedLongLine_ = true;
                append(ChatMessage::Error{"Skipped a line of " + displayName(agent_) +
                                          "’s output that was longer than 32 MB."});
            }
            if (nl == std::string_view::npos) {
                skipping_ = true;
                return;
            }
            chunk.remove_prefix(nl + 1);
            continue;
        }
        if (nl == std::string_view::npos) {
            buffer_.add(chunk);
            return;
        }
        buffer_.add(chunk.substr(0, nl));
        chunk.remove_prefix(nl + 1);
        takeLine(std::exchange(buffer_, {}));
    }
}

void ChatThread::LinePieces::add(std::string_view bytes) {
    if (bytes.empty()) return;
    size += bytes.size();
    if (!parts.empty() && parts.back().size() + bytes.size() <= pieceBytes) parts.back().append(bytes);
    else parts.emplace_back(bytes);
}

std::string ChatThread::LinePieces::join() && {
    if (parts.size() == 1) return std::move(parts.front());
    std::string out;
    out.reserve(size);
    for (const std::string& p : parts) out.append(p);
    return out;
}

void ChatThread::takeLine(LinePieces line) {
    if (pendingLines_.empty() && line.size < parseAsideBytes) {
        handleParsed(parseLine(std::move(line).join()));
        return;
    }
    auto pending = std::make_shared<PendingLine>();
    pendingLines_.push_back(pending);
    if (line.size < parseAsideBytes) {
        pending->line = std::move(line).join();
        return;
    }
    // A long line (a minified file, a base64 blob) takes the parser a while: it is
    // parsed aside, so the window keeps answering, and comes back in its turn.
    pending->aside = true;
    QPointer<ChatThread> self(this);
    QThreadPool::globalInstance()->start([self, pending, line = std::move(line)]() mutable {
        ParsedLine parsed = parseLine(std::move(line).join());
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, pending, parsed = std::move(parsed)]() mutable {
                pending->parsed = std::move(parsed);
                pending->done = true;
                if (self) self->drainLines();
            },
            Qt::QueuedConnection);
    });
}

void ChatThread::drainLines() {
    while (!pendingLines_.empty()) {
        const std::shared_ptr<PendingLine> next = pendingLines_.front();
        if (next->aside && !next->done) return;
        pendingLines_.pop_front();
        if (next->aside) handleParsed(std::move(next->parsed));
        else handleParsed(parseLine(std::move(next->line)));
    }
    if (pendingFinish_) {
        const auto [status, killed] = *pendingFinish_;
        pendingFinish_.reset();
        finished(status, killed);
    }
}

void ChatThread::flushLine(bool force) {
    if (force && !skipping_ && buffer_.size > 0) takeLine(std::exchange(buffer_, {}));
    if (force) {
        buffer_ = {};
        skipping_ = false;
    }
}

void ChatThread::takeError(const QByteArray& bytes) {
    if (bytes.isEmpty()) return;
    // One decoder for the whole run, so a character cut between two reads survives.
    QString text = stderrDecoder_.decode(bytes);
    if (text.isEmpty()) return;
    stderrTail_ = lastCharacters(stderrTail_ + text.toStdString(), 2000);
}

void ChatThread::finished(int status, bool killed) {
    const bool stopped = stopRequested_;
    stopRequested_ = false;
    setRunning(false);
    // "Stopped." only for a run the user stopped; an agent's own exit status is not a stop.
    if (stopped && (killed || !sawResult_)) {
        append(ChatMessage::Notice{"Stopped."});
        return;
    }
    if (sawResult_) return;
    std::string err = trimmed(stderrTail_);
    if (!err.empty()) {
        append(ChatMessage::Error{lastCharacters(err, 600)});
        return;
    }
    if (killed)
        append(ChatMessage::Error{displayName(agent_) + " ended unexpectedly (signal " + std::to_string(status) +
                                  ") without a reply."});
    else
        append(ChatMessage::Error{displayName(agent_) + " exited (code " + std::to_string(status) +
                                  ") without a reply."});
}

void ChatThread::signalRun(int sig) {
    if (!process_) return;
    qint64 pid = process_->processId();
    if (pid <= 0) return;
    if (::kill(-static_cast<pid_t>(pid), sig) != 0) ::kill(static_cast<pid_t>(pid), sig);
}

pid_t ChatThread::runGroup() const {
    if (!process_) return 0;
    return agentPid_ > 0 ? agentPid_ : static_cast<pid_t>(process_->processId());
}

void ChatThread::terminateGroup(std::uint64_t run, pid_t group) {
    if (group <= 0) return;
    // The agent is there, not yet reaped: its id can be no one else's, nor can its group's.
    if (process_ && run == run_) {
        signalRun(SIGTERM);
        signalRun(SIGCONT);  // a stopped member acts on it
        return;
    }
    // A later run leads a group of that id: the stopped one has ended.
    if (process_ && agentPid_ == group) return;
    // The agent has gone and its id may be given out again once its group is empty:
    // the group is signalled only while a process seen in it is still there.
    ProcessGroups::shared().signal(group, SIGTERM);
}

void ChatThread::stop() {
    if (!process_) {
        // Stopped while its program or folder was being looked at: it never starts.
        if (running_) {
            ++run_;
            pendingPrompt_.clear();
            setRunning(false);
            append(ChatMessage::Notice{"Stopped."});
        }
        return;
    }
    stopRequested_ = true;
    signalRun(SIGINT);
    // What is left of the group 2 s later is terminated, whether the agent itself is
    // still there or not (a job it started in the background ignores the interrupt).
    scheduler()(std::chrono::milliseconds(2000), this,
                [this, run = run_, group = runGroup()] { terminateGroup(run, group); });
}

void ChatThread::stopNow(std::chrono::milliseconds grace) { stopTogether({this}, grace); }

void ChatThread::stopTogether(const std::vector<ChatThread*>& threads, std::chrono::milliseconds grace) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + grace;
    auto left = [&] { return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())); };
    struct Stopping {
        QPointer<ChatThread> thread;
        QPointer<QProcess> process;
        std::uint64_t run;
        pid_t group;
    };
    std::vector<Stopping> stopping;
    // Interrupted all at once, so they wind down together.
    for (ChatThread* t : threads) {
        if (!t->process_) {
            t->stop();  // a run still finding its program never starts
            continue;
        }
        stopping.push_back({t, t->process_, t->run_, t->runGroup()});
        t->stopRequested_ = true;
        t->signalRun(SIGINT);
    }
    // The grace is each group's as a whole: the agent's, then what it started.
    for (const Stopping& s : stopping)
        if (s.process) s.process->waitForFinished(static_cast<int>(left().count()));
    auto anyLeft = [&] {
        return std::any_of(stopping.begin(), stopping.end(),
                           [](const Stopping& s) { return s.group > 0 && ::kill(-s.group, 0) == 0; });
    };
    while (left() > 0ms && anyLeft()) std::this_thread::sleep_for(10ms);
    // Then whatever is left is terminated, the agent gone or not; an agent that holds
    // out after that is killed with its group, so none runs on unseen.
    for (const Stopping& s : stopping)
        if (s.thread) s.thread->terminateGroup(s.run, s.group);
    for (const Stopping& s : stopping) {
        if (!s.thread || !s.process || s.thread->process_ != s.process) continue;
        if (s.process->waitForFinished(500)) continue;
        s.thread->signalRun(SIGKILL);
        if (s.process) s.process->waitForFinished(2000);
    }
}

}  // namespace Tollbeam
