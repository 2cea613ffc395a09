#pragma once
// The island's pop-up menus: shown at the pointer, modal until closed, with the
// island's tick paused meanwhile (Qt timers keep firing while a menu is open,
// and a tick could collapse the island under the open menu).
#include <functional>

#include <QImage>
#include <QString>

class QAction;
class QMenu;
class QWidget;

namespace Tollbeam::PopupMenu {

// Pops `menu` up at the pointer with no item preselected and returns when it
// closes (after the chosen item's action ran). Does nothing when `from` is part
// of an offscreen render.
void show(QMenu& menu, const QWidget* from = nullptr);

// A menu item with a title and a smaller secondary subtitle after it, an optional
// 14 × 14 image, a check mark when the action is checked, and its content
// indented by `indentation` levels. The action's own text stays the plain title.
QAction* addRichItem(QMenu& menu, const QString& plainTitle, const QString& shownTitle, const QString& subtitle,
                     const QImage& image = {}, int indentation = 0);

// The shown title, subtitle and indentation level of an item made by addRichItem (tests).
QString richTitle(const QAction* action);
QString richSubtitle(const QAction* action);
int indentation(const QAction* action);

// Tests: replaces the pop-up; `runner` gets the built menu and may trigger one
// of its actions. An empty runner restores the real pop-up.
void setRunnerForTesting(std::function<void(QMenu&)> runner);

}  // namespace Tollbeam::PopupMenu
