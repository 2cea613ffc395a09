#pragma once
// The main window's settings section: the island, away-mode and keep-awake
// rows it shares with the island's panel, Claude Code's hooks with the
// status-line snippet, the price table and the program's version.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QScrollArea>

#include "RozuVadi/AppPaths.hpp"

#include "Controls/SettingsPanel.hpp"

class QLabel;

namespace Tollbeam {

class AppModel;
class HooksStatus;
class WideButton;

// Turns Tollbeam's hooks in Claude Code's settings on or off with `helper` as
// their command; the text of the alert to show when that failed. Hooks are
// installed only when the helper is an executable regular file.
std::optional<QString> setClaudeHooks(bool on, const std::filesystem::path& helper);

class SettingsScreen : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int columnWidth = 720;

    // What the screen reaches beyond the settings rows; empty members use the app's own.
    struct Services {
        AppModel* model = nullptr;
        std::filesystem::path helper;                                      // AppModel::helperPath()
        std::function<std::optional<QString>(bool on)> setHooks;           // setClaudeHooks with the helper
        // Claude Code's settings as last read (HooksStatus::shared()), and the
        // file its texts name; read again off the main thread when the screen
        // shows and after a change.
        HooksStatus* hooks = nullptr;
        std::function<void(QWidget* parent, const QString& message)> alert;  // a modal message box
        std::function<void(const std::filesystem::path& folder)> openFolder;  // the desktop's file manager
        std::function<void(const QString& text)> copy;                     // the clipboard
        QString version;                                                   // the application's version
    };

    // Over the shared settings, keep-awake and model.
    explicit SettingsScreen(QWidget* parent = nullptr);
    SettingsScreen(SettingsContext context, Services services, QWidget* parent = nullptr);

    // The hooks switch was flipped to `on`.
    void setHooks(bool on);
    bool hooksOn() const { return hooksOn_; }
    bool copied() const { return copied_; }

    // `settingsFile`: Claude Code's settings file as the texts name it.
    static QString hooksDetail(bool on, const std::filesystem::path& helper, const QString& settingsFile);
    static QString versionLine(const QString& version);

    SettingRow* hooksRow() const { return hooksRow_; }
    WideButton* copyButton() const { return copyButton_; }
    WideButton* pricesButton() const { return pricesButton_; }
    QLabel* pricesText() const { return pricesText_; }
    // Shown under the prices' date while pricing.json is there but not in force.
    QLabel* pricesError() const { return pricesError_; }
    static QString pricesErrorText(const std::string& reason);
    // Shown under it while one of Tollbeam's own folders is not used (another
    // user's, or its link): a line for each.
    QLabel* foldersNote() const { return foldersNote_; }
    static QString foldersNoteText(const std::vector<RozuVadi::AppPaths::Refusal>& refused);
    QLabel* versionLabel() const { return version_; }
    QWidget* column() const { return column_; }

protected:
    void showEvent(QShowEvent* e) override;

private:
    void showHooks(bool on);
    void copySnippet();
    void openPricesFolder();
    void showPrices();

    SettingsContext context_;
    Services services_;
    bool hooksOn_ = false;
    bool copied_ = false;
    QWidget* column_ = nullptr;
    SettingRow* hooksRow_ = nullptr;
    WideButton* copyButton_ = nullptr;
    WideButton* pricesButton_ = nullptr;
    QLabel* pricesText_ = nullptr;
    QLabel* pricesError_ = nullptr;
    QLabel* foldersNote_ = nullptr;
    QLabel* version_ = nullptr;
};

}  // namespace Tollbeam
