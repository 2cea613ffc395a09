#pragma once
// The prompt box shared by the new-chat form and the conversation: a text editor
// with its placeholder, the caller's accessory row, and a send button that turns
// into a stop button while the agent works. Ctrl+Return sends and Escape stops,
// both only while that button is active. Also the chips of the accessory row and
// the permission menu.
#include <functional>
#include <optional>
#include <string>

#include <QAbstractButton>
#include <QTextEdit>
#include <QWidget>

#include "Controls/BrandMark.hpp"
#include "Model/ChatModel.hpp"

class QShortcut;
class QHBoxLayout;
class QLabel;

namespace Tollbeam {

class PopMenuButton;
class PressStyle;

// A small pill label: an optional "cpu" symbol (for a brand) and symbol, the
// text, and an up-down chevron when it opens a menu. 28 high.
class Chip final : public QWidget {
    Q_OBJECT
public:
    static constexpr int chipHeight = 28;

    Chip(std::optional<QString> icon, std::optional<Brand> brand, QString text, bool showsChevron,
         QWidget* parent = nullptr);

    void setIcon(std::optional<QString> icon);
    void setBrand(std::optional<Brand> brand);
    void setText(QString text);
    const std::optional<QString>& icon() const { return icon_; }
    const std::optional<Brand>& brand() const { return brand_; }
    const QString& text() const { return text_; }
    bool showsChevron() const { return showsChevron_; }
    bool hover() const { return hover_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    void changed();
    std::optional<QString> icon_;
    std::optional<Brand> brand_;
    QString text_;
    bool showsChevron_;
    bool hover_ = false;
    qreal hoverAmount_ = 0;
};

// The 32 × 32 round send / stop button.
class SendButton final : public QAbstractButton {
    Q_OBJECT
public:
    SendButton(bool enabled, bool running, std::function<void()> action, QWidget* parent = nullptr);

    void setState(bool enabled, bool running);
    void setAction(std::function<void()> action) { action_ = std::move(action); }
    bool running() const { return running_; }
    // Active: running (stops) or enabled (sends).
    bool active() const { return running_ || enabled_; }
    // The keyboard shortcuts: Escape while running, Ctrl+Return otherwise; each
    // acts only while the button is active.
    QShortcut* stopShortcut() const { return stop_; }
    QShortcut* sendShortcut() const { return send_; }

    QSize sizeHint() const override { return {32, 32}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    bool hitButton(const QPoint& pos) const override;

private:
    void trigger();
    void sync();
    bool enabled_;
    bool running_;
    std::function<void()> action_;
    PressStyle* press_;
    QShortcut* stop_;
    QShortcut* send_;
    QShortcut* sendKeypad_;
    bool hover_ = false;
};

// The multi-line editor of the composer: 14.5 pt text with 2 of extra line
// spacing on the box's fill, a placeholder while empty, a fixed height.
class PromptEditor final : public QTextEdit {
    Q_OBJECT
public:
    PromptEditor(QString placeholder, int minHeight, QWidget* parent = nullptr);
    QString text() const { return toPlainText(); }
    void setText(const QString& text);

protected:
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

Q_SIGNALS:
    void focusChanged(bool focused);

private:
    void applyLineSpacing();
};

class DropShadow;

class Composer final : public QWidget {
    Q_OBJECT
public:
    struct Options {
        QString placeholder;
        int height = 46;
        bool disabled = false;
        bool canSend = false;
        bool running = false;
        std::function<void()> send;
        std::optional<std::function<void()>> stop;  // none: the stop button does nothing
    };
    // `accessory` is the caller's row of controls left of the button (may be null).
    Composer(Options options, QWidget* accessory, QWidget* parent = nullptr);

    QString text() const;
    void setText(const QString& text);
    // What the caller derives from its state; the placeholder changes with `running`.
    void setState(const QString& placeholder, bool disabled, bool canSend, bool running);
    void setActions(std::function<void()> send, std::optional<std::function<void()>> stop);
    // Gives the keyboard to the editor, or, while it is disabled, to the box, which
    // hands it to the editor once it is enabled again.
    void takeFocus();

    PromptEditor* editor() const { return editor_; }
    SendButton* sendButton() const { return button_; }
    QLabel* hint() const { return hint_; }
    DropShadow* shadow() const { return shadow_; }
    bool focused() const { return focused_; }
    // The keyboard put the focus in the editor: the box shows the focus ring.
    bool editorRing() const;

Q_SIGNALS:
    // The text was edited.
    void textChanged(const QString& text);

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent* e) override;
    // A click anywhere on the box gives its editor the keyboard.
    void mousePressEvent(QMouseEvent* e) override;

private:
    void buttonAction();
    Options options_;
    PromptEditor* editor_;
    SendButton* button_;
    QLabel* hint_;
    DropShadow* shadow_ = nullptr;
    bool focused_ = false;
    bool shownOnce_ = false;
};

// The permission menu: a chip with the mode's symbol and text, and a menu of the
// three modes with the current one checked.
namespace PermissionMenu {
QString symbol(PermissionMode mode);
QString tooltip(PermissionMode mode);
// `current` reads the bound value when the menu opens; `choose` writes it.
// Call refresh() on the returned button's chip (chip(button)) when the value changes.
PopMenuButton* make(std::function<PermissionMode()> current, std::function<void(PermissionMode)> choose,
                    QWidget* parent = nullptr);
// Shows `mode` on a button made by make().
void show(PopMenuButton* button, PermissionMode mode);
}  // namespace PermissionMenu

}  // namespace Tollbeam
