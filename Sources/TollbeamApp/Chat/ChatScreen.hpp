#pragma once
// The chat section's pane: the conversation of the selected chat, or the
// new-chat form when none is selected. Selecting another chat builds a fresh
// conversation (empty draft, new scroll position and focus).
#include <optional>

#include <QPointer>
#include <QUuid>
#include <QWidget>

#include "Model/ChatModel.hpp"

namespace Tollbeam {

class AppModel;
class ChatStore;

class ChatScreen final : public QWidget {
    Q_OBJECT
public:
    ChatScreen(ChatStore& store, AppModel& model, QWidget* parent = nullptr);

    // What the pane shows now: a ConversationView or a NewChatView.
    QWidget* content() const { return content_; }

private:
    void sync();

    ChatStore& store_;
    AppModel& model_;
    QPointer<QWidget> content_;
    std::optional<QUuid> shown_;  // the chat shown; none for the form
};

}  // namespace Tollbeam
