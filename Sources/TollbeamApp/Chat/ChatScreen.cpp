#include "Chat/ChatScreen.hpp"

#include <QVBoxLayout>

#include "Model/AppModel.hpp"
#include "Model/ChatModel.hpp"
#include "Chat/Composer.hpp"
#include "Chat/ConversationView.hpp"
#include "Chat/NewChatView.hpp"

namespace Tollbeam {

ChatScreen::ChatScreen(ChatStore& store, AppModel& model, QWidget* parent)
    : QWidget(parent), store_(store), model_(model) {
    setObjectName(QStringLiteral("chatScreen"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    connect(&store_, &ChatStore::selectedIdChanged, this, [this] { sync(); });
    connect(&store_, &ChatStore::threadsChanged, this, [this] { sync(); });
    sync();
}

void ChatScreen::sync() {
    const auto selected = store_.selected();
    const std::optional<QUuid> want = selected ? std::optional<QUuid>(selected->id()) : std::nullopt;
    if (content_ && want == shown_) return;
    // A chat started from the form's prompt box goes on with the keyboard in its own.
    QWidget* focus = window()->focusWidget();
    const bool hadFocus = content_ && focus && content_->isAncestorOf(focus);
    if (content_) {
        // The old view may be the one whose send started this change: it goes
        // once that call has returned.
        layout()->removeWidget(content_);
        content_->hide();
        content_->deleteLater();
    }
    shown_ = want;
    if (selected) content_ = new ConversationView(selected, model_);
    else content_ = new NewChatView(model_, store_);
    layout()->addWidget(content_);
    if (auto* conversation = qobject_cast<ConversationView*>(content_); conversation && hadFocus)
        conversation->composer()->takeFocus();
}

}  // namespace Tollbeam
