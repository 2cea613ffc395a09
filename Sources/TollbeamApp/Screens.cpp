#include "Screens.hpp"

#include "ActionsFeed.hpp"
#include "ActionsScreen.hpp"
#include "AppModel.hpp"
#include "ChatScreen.hpp"
#include "ExtensionStore.hpp"
#include "ExtensionsScreen.hpp"
#include "MainWindow.hpp"
#include "SessionsScreen.hpp"
#include "SettingsScreen.hpp"
#include "SpendScreen.hpp"

namespace Tollbeam {

void installScreens() {
    // Each section registers its screen below its own line; sections with no
    // screen yet show an empty one.

    // Chat
    MainWindow::setScreenFactory(MainSection::chat, [](MainWindow&) -> QWidget* { return new ChatScreen(ChatStore::shared(), AppModel::shared()); });

    // Actions
    MainWindow::setScreenFactory(MainSection::actions, [](MainWindow& nav) -> QWidget* { return new ActionsScreen(ActionsFeed::shared(), AppModel::shared(), nav); });

    // Sessions
    MainWindow::setScreenFactory(MainSection::sessions, [](MainWindow& nav) -> QWidget* { return new SessionsScreen(AppModel::shared(), nav); });

    // Spend
    MainWindow::setScreenFactory(MainSection::spend, [](MainWindow&) -> QWidget* { return new SpendScreen(AppModel::shared()); });

    // Skills & MCP
    MainWindow::setScreenFactory(MainSection::extensions,
                                 [](MainWindow&) -> QWidget* { return new ExtensionsScreen(ExtensionStore::shared()); });

    // Settings
    MainWindow::setScreenFactory(MainSection::settings, [](MainWindow&) { return new SettingsScreen(); });

}

}  // namespace Tollbeam
