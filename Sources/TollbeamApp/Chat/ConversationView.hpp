#pragma once
// One chat: a header with the agent's mark, the title, the folder, the agent's
// session id and the chat's cost (live while a turn runs), the scrolling list of
// messages with a working row, and the composer to reply, change the permission
// mode or stop the running turn.
#include <memory>
#include <optional>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "Model/ChatModel.hpp"

class QLabel;
class QScrollArea;
class QVBoxLayout;
class QVariantAnimation;

namespace Tollbeam {

class AppModel;
class Composer;
class MessageView;
class OneLineLabel;
class PopMenuButton;
class TabularLabel;

// The path with the home folder written "~", only where the home folder is the
// whole leading part of it ("/home/al/x" is "~/x"; "/home/alice" stays).
QString abbreviateHome(const QString& path, const QString& home);

class ConversationView final : public QWidget {
    Q_OBJECT
public:
    ConversationView(std::shared_ptr<ChatThread> thread, AppModel& model, QWidget* parent = nullptr);

    const std::shared_ptr<ChatThread>& thread() const { return thread_; }
    // The cost so far of the turn running in this chat's session, when the live
    // turns know it.
    std::optional<double> liveCost() const;
    // The header's amount: the chat's cost, plus the live turn's while running.
    double amount() const;

    QString draft() const;
    void setDraft(const QString& text);

    // Parts, for tests.
    QLabel* titleLabel() const;
    QString folderText() const;
    QString sessionText() const;  // "· " and the id's first 8 characters, or empty
    QString amountText() const;
    QWidget* workingRow() const { return working_; }
    QString workingText() const;
    QString workingCostText() const;  // empty when there is no live cost
    // Rows exist only for the messages from firstBuilt() on: a long chat opens with
    // its last `page` messages, and earlier ones are built as the user scrolls up.
    static constexpr std::size_t page = 60;
    const std::vector<MessageView*>& messageViews() const { return views_; }
    std::size_t firstBuilt() const { return first_; }
    QScrollArea* scrollArea() const { return scroll_; }
    Composer* composer() const { return composer_; }
    PopMenuButton* permissionMenu() const { return permission_; }

protected:
    void showEvent(QShowEvent* e) override;
    // Ctrl+C copies what the mouse selected in a message; the keyboard stays in the reply box.
    void keyPressEvent(QKeyEvent* e) override;

private:
    void buildHeader(QVBoxLayout* column);
    void buildList(QVBoxLayout* column);
    void buildComposer(QVBoxLayout* column);
    void syncHeader();
    // Builds rows for new messages; `replaced`: the list may differ anywhere, so built rows are checked too.
    void syncMessages(bool replaced = true);
    void scheduleSync();
    void updateMessage(int index);
    void syncRunning();
    void syncAmounts();
    void syncComposer();
    void send();
    void scrollToEnd(bool animated);
    void loadEarlier();
    MessageView* makeRow(const ChatMessage& message);

    std::shared_ptr<ChatThread> thread_;
    AppModel& model_;

    QLabel* title_ = nullptr;
    OneLineLabel* folder_ = nullptr;
    QLabel* session_ = nullptr;
    TabularLabel* amount_ = nullptr;

    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* list_ = nullptr;
    std::vector<MessageView*> views_;
    std::size_t first_ = 0;       // index of the message views_[0] shows
    std::size_t count_ = 0;       // messages when last synced
    bool loadingEarlier_ = false;
    bool syncPending_ = false;
    // While rows built above settle: the range and value before they came.
    std::optional<std::pair<int, int>> keepPlace_;
    QWidget* working_ = nullptr;
    QLabel* workingLabel_ = nullptr;
    TabularLabel* workingCost_ = nullptr;
    QPointer<QVariantAnimation> scrollAnimation_;
    bool scrollPending_ = false;
    bool shownOnce_ = false;
    QPointer<MessageView> selecting_;  // the row whose text the mouse selects in

    Composer* composer_ = nullptr;
    PopMenuButton* permission_ = nullptr;
};

}  // namespace Tollbeam
