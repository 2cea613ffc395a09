#pragma once
// The form the chat pane shows while no chat is selected: the task typed into a
// composer, and in its accessory row the agent, where it works (a recent project
// folder, any folder, or an existing session to continue) and the permission
// mode. Sending starts the chat, which the store selects.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "Model/ChatModel.hpp"
#include "Chat/PopMenu.hpp"
#include "RozuVadi/Models.hpp"

class QFileDialog;
class QLabel;

namespace Tollbeam {

class AppModel;
class Chip;
class Composer;

// The form's rules, apart from the view.
namespace NewChatRules {
using Session = std::shared_ptr<const RozuVadi::SessionData>;
inline constexpr std::size_t maxRecentFolders = 8;
inline constexpr std::size_t maxResumable = 12;
// The project folders of the recent sessions of every agent, each once, at most 8.
std::vector<std::filesystem::path> recentFolders(const std::vector<Session>& recentSessions);
// The first 12 recent sessions of `agent`.
std::vector<Session> resumable(const std::vector<Session>& recentSessions, RozuVadi::Agent agent);
// Where the chat will run: the session's folder, else the chosen one, else the most recent.
std::optional<std::filesystem::path> target(const Session& resume, const std::optional<std::filesystem::path>& folder,
                                            const std::vector<std::filesystem::path>& recent);
// A prompt with a non-blank character, and somewhere to run.
bool canSend(const std::string& prompt, const std::optional<std::filesystem::path>& target);
// The folder's last path component (the path itself when it has none).
std::string lastComponent(const std::filesystem::path& folder);
}  // namespace NewChatRules

class NewChatView final : public QWidget {
    Q_OBJECT
public:
    using Agent = RozuVadi::Agent;
    using Session = NewChatRules::Session;

    NewChatView(AppModel& model, ChatStore& store, QWidget* parent = nullptr);

    // The choices.
    Agent agent() const { return agent_; }
    const std::optional<std::filesystem::path>& folder() const { return folder_; }
    const Session& resume() const { return resume_; }
    PermissionMode permission() const { return permission_; }
    std::string prompt() const;
    void setPrompt(const std::string& text);
    // As the menus do: choosing an agent keeps a session of that agent only;
    // choosing a folder clears the session; choosing a session leaves the rest.
    void chooseAgent(Agent agent);
    void chooseFolder(const std::filesystem::path& folder);
    void chooseSession(Session session);
    void choosePermission(PermissionMode mode);

    // Derived, from the model of this moment.
    std::vector<std::filesystem::path> recentFolders() const;
    std::vector<Session> resumable() const;
    std::optional<std::filesystem::path> target() const;
    Agent effectiveAgent() const;
    bool canSend() const;

    // Starts the chat (nothing when it cannot be sent) and empties the prompt.
    void send();
    // Opens the folder chooser (window-modal, without blocking); a confirmed folder
    // becomes the choice.
    void chooseFolder();
    // The chooser while it is open.
    QFileDialog* folderDialog() const { return folderDialog_; }
    // Tests answer the folder chooser: none = cancelled.
    using FolderChooser = std::function<std::optional<std::filesystem::path>(QWidget* parent)>;
    static void setFolderChooserForTesting(FolderChooser chooser);

    // The three menus' entries as they would open now.
    std::vector<MenuEntry> agentEntries();
    std::vector<MenuEntry> targetEntries();

    Composer* composer() const { return composer_; }
    Chip* agentChip() const { return agentChip_; }
    Chip* targetChip() const { return targetChip_; }
    PopMenuButton* agentMenu() const { return agentMenu_; }
    PopMenuButton* targetMenu() const { return targetMenu_; }
    PopMenuButton* permissionMenu() const { return permissionMenu_; }
    QLabel* subtitle() const { return subtitle_; }
    QLabel* explanation() const { return explanation_; }
    QLabel* codexNote() const { return codexNote_; }

private:
    void refresh();

    AppModel& model_;
    ChatStore& store_;
    Agent agent_ = Agent::claudeCode;
    std::optional<std::filesystem::path> folder_;
    Session resume_;
    PermissionMode permission_ = PermissionMode::ask;

    Composer* composer_ = nullptr;
    Chip* agentChip_ = nullptr;
    Chip* targetChip_ = nullptr;
    PopMenuButton* agentMenu_ = nullptr;
    PopMenuButton* targetMenu_ = nullptr;
    PopMenuButton* permissionMenu_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* explanation_ = nullptr;
    QLabel* codexNote_ = nullptr;
    QPointer<QFileDialog> folderDialog_;
};

}  // namespace Tollbeam
