/*
 * Ties the six sections of the main window to functions that make their screens, so the window can
 * build one without knowing its class. No screen is created here: a factory looks up the shared
 * models it needs when it is called, which leaves their lookup until a section is opened.
 */
#include "Window/Screens.hpp"

#include "Model/ActionsFeed.hpp"
#include "Window/ActionsScreen.hpp"
#include "Model/AppModel.hpp"
#include "Chat/ChatScreen.hpp"
#include "Model/ExtensionStore.hpp"
#include "Window/ExtensionsScreen.hpp"
#include "Window/MainWindow.hpp"
#include "Window/SessionsScreen.hpp"
#include "Window/SettingsScreen.hpp"
#include "Window/SpendScreen.hpp"

namespace Tollbeam {

// The widgets are returned without a parent, so the caller of a factory must take ownership.
// Actions and Sessions are also handed the window.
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
