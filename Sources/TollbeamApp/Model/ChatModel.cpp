/*
 * Holds the published state of each chat and the list that owns the chats. Setters store the value
 * first, then emit their own signal and the general one, so a slot reads the new state. The store
 * relays a chat's general signal through a queued connection, made only for chats it creates
 * itself. Starting a chat lists it, selects it and then sends the prompt; continuing a session
 * only lists and selects.
 */
#include "Model/ChatModel.hpp"

#include <csignal>

#include <QProcess>

#include "Model/AgentCLI.hpp"
#include "Platform/SessionCommand.hpp"
#include "RozuVadi/Models.hpp"

namespace Tollbeam {

namespace fs = std::filesystem;
using RozuVadi::Agent;

std::string toString(PermissionMode m) {
    switch (m) {
        case PermissionMode::ask: return "Ask first";
        case PermissionMode::acceptEdits: return "Accept edits";
        case PermissionMode::plan: return "Plan only";
    }
    return "Ask first";
}

// Compares with toString(), so rewording a mode there also changes what is accepted here: "Plan
// only" gives plan, "plan" gives none.
std::optional<PermissionMode> permissionModeFromString(std::string_view text) {
    for (auto m : allPermissionModes)
        if (toString(m) == text) return m;
    return std::nullopt;
}

// The first character must be an ASCII letter or digit so that the id cannot be read as an option:
// "a1:b-2" passes, "-a1" does not. The longest id taken is 128 bytes.
bool isUsableSessionId(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(id[0])) return false;
    for (char c : id.substr(1))
        if (!alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
    return true;
}

// MARK: ChatThread

ChatThread::ChatThread(Agent agent, fs::path folder, std::string title, std::optional<std::string> sessionId,
                       PermissionMode permission)
    : agent_(agent),
      folder_(std::move(folder)),
      title_(std::move(title)),
      sessionId_(sessionId && isUsableSessionId(*sessionId) ? std::move(sessionId) : std::nullopt),
      permission_(permission),
      createdAt_(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now())),
      stderrDecoder_(QStringDecoder::Utf8) {}

// Disconnected first, so the waiting below cannot run the process handlers on an object being
// destroyed. Even without a grace this can block: an agent that ignores the signals is given 500
// ms before SIGKILL and up to 2 s after it.
ChatThread::~ChatThread() {
    if (process_) {
        process_->disconnect(this);
        stopNow(std::chrono::milliseconds(0));
    }
}

void ChatThread::setTitle(std::string v) {
    if (v == title_) return;
    title_ = std::move(v);
    Q_EMIT titleChanged();
    Q_EMIT changed();
}

void ChatThread::setSessionId(std::optional<std::string> v) {
    // An unusable id leaves the current one in place; only an explicit none clears it.
    if (v && !isUsableSessionId(*v)) return;
    if (v == sessionId_) return;
    sessionId_ = std::move(v);
    Q_EMIT sessionIdChanged();
    Q_EMIT changed();
}

void ChatThread::setMessages(std::vector<ChatMessage> v) {
    messages_ = std::move(v);
    Q_EMIT messagesReplaced();
    Q_EMIT messagesChanged();
    Q_EMIT changed();
}

void ChatThread::setRunning(bool v) {
    if (v == running_) return;
    running_ = v;
    Q_EMIT runningChanged();
    Q_EMIT changed();
}

void ChatThread::setCost(double v) {
    if (v == cost_) return;
    cost_ = v;
    Q_EMIT costChanged();
    Q_EMIT changed();
}

void ChatThread::setPermission(PermissionMode v) {
    if (v == permission_) return;
    permission_ = v;
    Q_EMIT permissionChanged();
    Q_EMIT changed();
}

void ChatThread::append(ChatMessage::Kind kind) {
    messages_.emplace_back(std::move(kind));
    // The index is that of the message just stored, 0 for the first one, so a slot can read it
    // from messages() at once.
    Q_EMIT messageAppended(static_cast<int>(messages_.size()) - 1);
    Q_EMIT messagesChanged();
    Q_EMIT changed();
}

// MARK: ChatStore

namespace {

std::string continuingNotice(Agent agent) {
    return "Continuing an existing " + std::string(RozuVadi::toString(agent)) +
           " session. Your next message picks up where it left off.";
}

// A session whose id can't go on a command line is not resumed; say so rather than
// pretend it is.
constexpr const char* unusableSessionNotice =
    "This session can’t be resumed here, so your next message starts a new session.";

}  // namespace

ChatStore& ChatStore::shared() {
    // Never destroyed: quitting stops the chats through stopAll() while the event
    // loop still runs, and nothing may be torn down after the application object.
    static ChatStore* store = new ChatStore;
    return *store;
}

ChatStore::ChatStore() = default;

void ChatStore::setThreads(ThreadList v) {
    // The selection is left alone: if its chat is not in the new list, selected() returns null
    // until another is chosen.
    threads_ = std::move(v);
    Q_EMIT threadsChanged();
    Q_EMIT changed();
}

void ChatStore::setSelectedId(std::optional<QUuid> v) {
    if (v == selectedId_) return;
    selectedId_ = v;
    Q_EMIT selectedIdChanged();
    Q_EMIT changed();
}

std::shared_ptr<ChatThread> ChatStore::selected() const {
    if (!selectedId_) return nullptr;
    for (const auto& t : threads_)
        if (t->id() == *selectedId_) return t;
    return nullptr;
}

std::shared_ptr<ChatThread> ChatStore::makeThread(Agent agent, const fs::path& folder, std::string title,
                                                  const RozuVadi::SessionData* session, PermissionMode permission) {
    std::optional<std::string> sessionId;
    if (session) sessionId = session->id;
    auto thread = std::make_shared<ChatThread>(agent, folder, std::move(title), sessionId, permission);
    // The notice is added before the store connects to the thread, so it causes no queued signal;
    // the emits below announce the chat together with its notice.
    if (session) {
        if (thread->sessionId()) thread->append(ChatMessage::Notice{continuingNotice(agent)});
        else thread->append(ChatMessage::Notice{unusableSessionNotice});
    }
    // A thread's change reaches the store's observers one main-queue turn later.
    connect(thread.get(), &ChatThread::changed, this, [this] { Q_EMIT changed(); }, Qt::QueuedConnection);
    threads_.insert(threads_.begin(), thread);
    Q_EMIT threadsChanged();
    Q_EMIT changed();
    return thread;
}

std::shared_ptr<ChatThread> ChatStore::start(Agent agent, const fs::path& folder, const std::string& prompt,
                                             PermissionMode permission,
                                             const std::shared_ptr<const RozuVadi::SessionData>& resume) {
    // send() retitles a chat that has neither a user message nor a session id, using the trimmed
    // prompt. A resumed session's title therefore stays only when its id was usable.
    std::string title = resume ? resume->displayTitle() : RozuVadi::Text::prefix(prompt, 60);
    auto thread = makeThread(agent, folder, std::move(title), resume.get(), permission);
    // Selected before sending, so observers already see this chat as the current one when its
    // first messages arrive.
    setSelectedId(thread->id());
    thread->send(prompt);
    return thread;
}

void ChatStore::continueSession(const RozuVadi::SessionData& session) {
    std::shared_ptr<ChatThread> found;
    // Matched by session id alone. A thread never keeps an unusable id, so a session with such an
    // id finds no match and gets a new chat.
    for (const auto& t : threads_)
        if (t->sessionId() && *t->sessionId() == session.id) {
            found = t;
            break;
        }
    if (!found) found = makeThread(session.agent, fs::path(session.project), session.displayTitle(), &session,
                                   PermissionMode::ask);
    setSelectedId(found->id());
}

void ChatStore::stopAll(std::chrono::milliseconds grace) {
    AgentCLI::cancelLookups();
    // running() is true from send() on, so chats still waiting for their program or folder are
    // included and are stopped before they launch. The grace is shared: three chats with 1000 ms
    // get one second together, not three.
    std::vector<ChatThread*> running;
    for (const auto& t : threads_)
        if (t->running()) running.push_back(t.get());
    ChatThread::stopTogether(running, grace);
    // What finished runs left running in their groups ends with the app too.
    ProcessGroups::shared().signalAll(SIGTERM);
}

}  // namespace Tollbeam
