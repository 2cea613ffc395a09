#pragma once
// The main window's single controller.
#include <array>
#include <optional>
#include <string>

#include <QObject>

namespace Tollbeam {

enum class MainSection { chat, actions, sessions, spend, extensions, settings };
inline constexpr std::array<MainSection, 6> allMainSections{MainSection::chat,  MainSection::actions,
                                                            MainSection::sessions, MainSection::spend,
                                                            MainSection::extensions, MainSection::settings};

class MainWindow : public QObject {
    Q_OBJECT
public:
    static MainWindow& shared();
    // Opens (or brings back) the window on `section`, focusing `sessionId` on the
    // Sessions screen, or on a new chat.
    void show(std::optional<MainSection> section = std::nullopt, std::optional<std::string> sessionId = std::nullopt,
              bool newChat = false);
};

}  // namespace Tollbeam
