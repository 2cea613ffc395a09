#pragma once
// The drop-downs of the chat screen: a button with a free-form label that builds
// a fresh menu from a list of entries at every click and pops it up at the
// pointer, so check marks always show the state of the moment it opens.
#include <functional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QObject>
#include <QPointer>

class QAction;
class QMenu;

namespace Tollbeam {

class PressStyle;

// One line of a pop-up menu: an item, a section header or a divider.
struct MenuEntry {
    std::string title;
    bool checked = false;
    bool isHeader = false;
    bool isDivider = false;  // wins over isHeader
    std::function<void()> action = [] {};

    static MenuEntry item(std::string title, bool checked, std::function<void()> action) {
        return MenuEntry{std::move(title), checked, false, false, std::move(action)};
    }
    static MenuEntry header(std::string title) { return MenuEntry{std::move(title), false, true, false, [] {}}; }
    static MenuEntry divider() { return MenuEntry{{}, false, false, true, [] {}}; }
};

// What a menu item runs when chosen; owned by its item.
class MenuAction final : public QObject {
    Q_OBJECT
public:
    MenuAction(std::function<void()> run, QObject* item) : QObject(item), run(std::move(run)) {}
    const std::function<void()> run;
};

// The one receiver of every pop-up menu item's trigger.
class MenuTarget final : public QObject {
    Q_OBJECT
public:
    static MenuTarget& shared();
    // Runs the item's MenuAction, if it has one; anything else does nothing.
    void fire(QAction* item);
};

class PopMenuButton final : public QAbstractButton {
    Q_OBJECT
public:
    // The menu is popped up 12 to the left of and 10 below the pointer.
    static constexpr int pointerOffsetX = -12;
    static constexpr int pointerOffsetY = 10;

    using Entries = std::function<std::vector<MenuEntry>()>;
    // Takes `label` (drawn by the button at its ideal size); the label ignores the mouse.
    PopMenuButton(Entries entries, QWidget* label, QWidget* parent = nullptr);

    QWidget* label() const { return label_; }
    // A fresh menu of `entries`: items checkable and enabled, headers unselectable.
    static QMenu* buildMenu(const std::vector<MenuEntry>& entries, QWidget* parent = nullptr);
    // The menu that is open now (null when none).
    QMenu* openMenu() const { return menu_; }
    // Builds the menu from the entries of this moment and pops it up at the pointer.
    void show();
    // The same from the keyboard: the menu opens under the button with its
    // checked item (else its first) current, for the arrow keys and Return.
    void showFromKeyboard();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

Q_SIGNALS:
    void menuShown(QMenu* menu);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent* e) override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* e) override;

private:
    QMenu* popUp(QPoint at);
    void pressChanged();
    Entries entries_;
    QWidget* label_;
    PressStyle* press_;
    QPointer<QMenu> menu_;
};

}  // namespace Tollbeam
