#pragma once
// One message of a chat as the conversation shows it: the user's prompt as a
// bubble on the right, the agent's reply as Markdown text, a tool use as a
// compact chip, a notice as a grey line, an error as a red panel and the end of
// a run as a one-line summary. Text of prompts, replies and errors can be
// selected and copied.
#include <cstdint>

#include <QLabel>
#include <QString>
#include <QWidget>

#include "Model/ChatModel.hpp"

class QLabel;
class QVBoxLayout;

namespace Tollbeam {

// A line drawn with monospaced digits, so changing amounts keep their width.
class TabularLabel final : public QLabel {
    Q_OBJECT
public:
    TabularLabel(QString text, QFont font, QColor color, Qt::Alignment alignment = Qt::AlignLeft,
                 QWidget* parent = nullptr);
    void setText(const QString& text);
    void setColor(const QColor& color);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QFont font_;
    QColor color_;
    Qt::Alignment alignment_;
};

class ReplyText;

class MessageView final : public QWidget {
    Q_OBJECT
public:
    explicit MessageView(ChatMessage message, QWidget* parent = nullptr);

    const ChatMessage& message() const { return message_; }
    // Shows another message (a reply that grew is updated in place).
    void setMessage(ChatMessage message);

    // The symbol drawn for a tool, by its exact name.
    static QString icon(const std::string& toolName);
    // "Done", the cost, the turns and the time of a run, joined by " · ".
    static QString resultText(const ChatMessage::Result& result);

    // How many times rows were asked for their height for a width, since the start:
    // a list at rest asks none.
    static std::uint64_t measureCount();

    // The text of a prompt, reply or error, as shown (empty for other kinds).
    QString text() const;
    // The widget that holds it, selectable (null for other kinds).
    QWidget* selectableText() const;
    // The label of a prompt or error (null for other kinds).
    QLabel* textLabel() const { return text_; }
    // What the mouse selected in the text, as plain text (empty when nothing is).
    QString selectedText() const;
    void clearSelection();

Q_SIGNALS:
    // The mouse went down in the text: a new selection may begin here.
    void selecting();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    ChatMessage message_;
    QVBoxLayout* layout_;
    QWidget* body_ = nullptr;
    QLabel* text_ = nullptr;
    ReplyText* reply_ = nullptr;
};

}  // namespace Tollbeam
