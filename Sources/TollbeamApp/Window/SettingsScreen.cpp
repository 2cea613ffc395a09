/*
 * Builds the settings page as a scroll area with one column of cards, and keeps the hooks switch
 * and the price texts in step with the program's state. The constructor first fills every empty
 * service with the app's own, so the rest calls them without checks, and then lays out the cards
 * from them. A flip of the hooks switch goes to setHooks, which makes the change, shows its
 * outcome and asks for a fresh read of Claude Code's settings; when that read disagrees with
 * hooksOn_, the state on screen, the switch moves again. Price texts come from the model through
 * showPrices.
 */
#include "Window/SettingsScreen.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QResizeEvent>
#include <QUrl>
#include <QVBoxLayout>

#include "Model/AgentCLI.hpp"
#include "Model/AppModel.hpp"
#include "Model/HooksStatus.hpp"
#include "Controls/Controls.hpp"
#include "Controls/OneLine.hpp"
#include "RozuVadi/ClaudeHooks.hpp"
#include "RozuVadi/Pricing.hpp"

namespace Tollbeam {

namespace fs = std::filesystem;
namespace Hooks = RozuVadi::ClaudeHookInstaller;

namespace {

// A row of a button and a text beside it: the button takes half the row, at
// most `buttonMax`, the text the rest.
class ButtonAndText final : public QWidget {
public:
    // The layout makes both widgets children of this row, so the caller hands them over and keeps
    // only its pointers.
    ButtonAndText(QWidget* button, QWidget* text, int buttonMax, int spacing)
        : button_(button), buttonMax_(buttonMax), spacing_(spacing) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(spacing);
        row->addWidget(button, 0, Qt::AlignVCenter);
        row->addWidget(text, 1, Qt::AlignVCenter);
        // Holds the button at its cap until the first resize event tells the real width.
        fit(buttonMax);
    }

protected:
    void resizeEvent(QResizeEvent* e) override {
        // The spacing comes off before halving, so button and text get equal shares. With a cap of
        // 260 and a spacing of 8, a row of 400 gives the button 196, and a row of 600 would give
        // 296 and stops at 260.
        fit(std::min(buttonMax_, (e->size().width() - spacing_) / 2));
        QWidget::resizeEvent(e);
    }

private:
    void fit(int width) {
        // A row narrower than the spacing makes the half negative, which is no valid width.
        width = std::max(width, 0);
        // Both values are compared because a button may have this width by chance without being
        // fixed to it. One that is already fixed is left alone, so a resize does not ask for
        // another layout pass.
        if (button_->width() != width || button_->minimumWidth() != width) button_->setFixedWidth(width);
    }
    QWidget* button_;
    int buttonMax_;
    int spacing_;
};

// `w` at the leading edge of a row, as wide as its maximum allows.
QWidget* leading(QWidget* w) {
    // The row has no parent yet; the layout it is added to takes it over.
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Factor 1 against the stretch's 0 gives the width to `w` first, and only what exceeds its
    // maximum goes to the spacer. A button capped at 220 in a row of 600 leaves 380 empty behind
    // it.
    layout->addWidget(w, 1);
    layout->addStretch(0);
    return row;
}

// The titles share one object name, so a search by that name finds one label per card.
QLabel* cardTitle(const QString& text) {
    auto* label = makeLabel(text, 13, QFont::DemiBold, Ink::primary(), false);
    label->setObjectName(QStringLiteral("cardTitle"));
    return label;
}

// A card whose content is a column with `spacing`.
std::pair<Card*, QVBoxLayout*> columnCard(const QString& objectName, int spacing) {
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    // The card gets its content while the column is still empty; callers add the rows afterwards
    // through the returned layout.
    auto* card = new Card(content);
    card->setObjectName(objectName);
    return {card, layout};
}

// Blocks until the user closes the box, so code after the call runs with the alert already gone.
void showAlert(QWidget* parent, const QString& message) {
    // Window modality works on top-level windows, so the widget is replaced by the window it sits
    // in. Without a parent the box stands alone.
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Tollbeam"), message, QMessageBox::Ok,
                    parent ? parent->window() : nullptr);
    box.setWindowModality(Qt::WindowModal);
    box.exec();
}

}  // namespace

// Returns nullopt on success and otherwise a text ready for an alert. The missing-helper case
// returns before the installer is called.
std::optional<QString> setClaudeHooks(bool on, const fs::path& helper) {
    Hooks::Result result;
    if (on) {
        // Hooks that name a missing helper would leave Claude Code failing on every tool call.
        if (!AgentCLI::isExecutableFile(helper)) return helperMissingText();
        result = Hooks::install(helper);
    } else {
        // Taking the hooks out does not look at the helper, so it still works after that program
        // has gone.
        result = Hooks::uninstall();
    }
    if (result.error) return QString::fromStdString(*result.error);
    return std::nullopt;
}

// Each state uses one of the two names: the helper when hooks are on, the settings file that would
// be changed when they are off.
QString SettingsScreen::hooksDetail(bool on, const fs::path& helper, const QString& settingsFile) {
    if (on)
        return QStringLiteral("Approvals, questions, plans and replies come to the notch. Hooks run ") +
               QString::fromStdString(helper.string()) + QStringLiteral(".");
    return QStringLiteral("Adds Tollbeam hooks to ") + settingsFile +
           QStringLiteral(" (a backup is kept). Open sessions pick it up after a restart.");
}

// An empty version reads "Tollbeam dev".
QString SettingsScreen::versionLine(const QString& version) {
    return QStringLiteral("Tollbeam ") + (version.isEmpty() ? QStringLiteral("dev") : version);
}

// Passes empty members on; the other constructor replaces them with the shared objects.
SettingsScreen::SettingsScreen(QWidget* parent) : SettingsScreen(SettingsContext{}, Services{}, parent) {}

// The model and the hooks status are held as plain pointers and not owned, so both must outlive
// the screen.
SettingsScreen::SettingsScreen(SettingsContext context, Services services, QWidget* parent)
    : QScrollArea(parent), context_(context.resolved()), services_(std::move(services)) {
    if (!services_.model) services_.model = &AppModel::shared();
    if (services_.helper.empty()) services_.helper = AppModel::helperPath();
    // The lambda keeps its own copy of the helper path, so the path must be settled on the line
    // before; later changes to services_.helper would not reach it.
    if (!services_.setHooks) services_.setHooks = [helper = services_.helper](bool on) { return setClaudeHooks(on, helper); };
    // The settings file as last read; it is read again off the main thread
    // when the screen opens and after each change, and the switch follows.
    if (!services_.hooks) services_.hooks = &HooksStatus::shared();
    if (!services_.alert) services_.alert = showAlert;
    if (!services_.openFolder)
        services_.openFolder = [](const fs::path& folder) {
            QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
        };
    if (!services_.copy)
        services_.copy = [](const QString& text) {
            if (auto* clipboard = QGuiApplication::clipboard()) {
                clipboard->clear();
                clipboard->setText(text);
            }
        };
    // Null asks for the application's version, while an empty string that is not null is kept and
    // shows as "dev".
    if (services_.version.isNull()) services_.version = QCoreApplication::applicationVersion();
    // Starts from the last known state without waiting for a read; showEvent asks for a fresh one.
    hooksOn_ = services_.hooks->installed();

    setObjectName(QStringLiteral("settingsScreen"));
    setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width. With the horizontal bar off, long texts have to
    // wrap instead of running out sideways.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAutoFillBackground(false);
    // The viewport is a widget with a background of its own, so it is switched off as well as the
    // scroll area's.
    viewport()->setAutoFillBackground(false);
    applyThinScrollBar(this);

    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    auto* outer = new QHBoxLayout(content);
    outer->setContentsMargins(24, 22, 24, 28);
    outer->setSpacing(0);
    column_ = new QWidget(content);
    column_->setObjectName(QStringLiteral("settingsColumn"));
    // In a content width of 1000 the margins leave 952: 720 go to the column and 232 stay empty.
    column_->setMaximumWidth(columnWidth);
    column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The column grows to its 720 first; what is left stays empty beside it.
    outer->addWidget(column_, 1);
    outer->addStretch(0);
    auto* col = new QVBoxLayout(column_);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(16);

    col->addWidget(new ScreenTitle(QStringLiteral("Settings")));

    // Dereferenced without a check, so resolved() must have supplied the settings.
    AppSettings& s = *context_.settings;
    {
        // Each card is built in its own block, which lets the names `card` and `layout` be used
        // again.
        auto [card, layout] = columnCard(QStringLiteral("notchCard"), 4);
        layout->addWidget(padded(cardTitle(QStringLiteral("Notch")), 0, 6));
        // The getter, the setter and the change signal let the row read, write and follow its
        // setting with no further code here.
        layout->addWidget(SettingRow::bound(QStringLiteral("Live cost while agents work"),
                                            QString::fromUtf8("The “Working · $0.84” pill under the notch"), s,
                                            &AppSettings::showWorking, &AppSettings::setShowWorking,
                                            &AppSettings::showWorkingChanged));
        layout->addWidget(SettingRow::bound(QStringLiteral("Prices while I type"),
                                            QStringLiteral("This chat vs. new chat, under the notch"), s,
                                            &AppSettings::showTypingPrices, &AppSettings::setShowTypingPrices,
                                            &AppSettings::showTypingPricesChanged));
        layout->addWidget(SettingRow::bound(QStringLiteral("Pop up when an agent finishes"),
                                            QString::fromUtf8("“✓ Done” with the agent’s last message"), s,
                                            &AppSettings::showFinished, &AppSettings::setShowFinished,
                                            &AppSettings::showFinishedChanged));
        col->addWidget(card);
    }
    {
        auto [card, layout] = columnCard(QStringLiteral("awayCard"), 4);
        layout->addWidget(padded(cardTitle(QStringLiteral("Away")), 0, 6));
        layout->addWidget(new AwayModeRows(context_));
        col->addWidget(card);
    }
    {
        auto [card, layout] = columnCard(QStringLiteral("keepAwakeCard"), 4);
        layout->addWidget(padded(cardTitle(QStringLiteral("Keep agents running")), 0, 6));
        layout->addWidget(new KeepAwakeRows(context_));
        col->addWidget(card);
    }
    {
        auto [card, layout] = columnCard(QStringLiteral("hooksCard"), 10);
        layout->addWidget(cardTitle(QStringLiteral("Claude Code")));
        hooksRow_ = new SettingRow(QStringLiteral("Answer Claude from the notch"),
                                   hooksDetail(hooksOn_, services_.helper, services_.hooks->settingsShown()), hooksOn_);
        hooksRow_->setObjectName(QStringLiteral("hooksRow"));
        connect(hooksRow_, &SettingRow::flipped, this, &SettingsScreen::setHooks);
        // After a successful flip the switch already shows the new state, so a read that agrees
        // changes nothing. Only a differing one, say after the file was edited elsewhere, moves
        // the switch.
        connect(services_.hooks, &HooksStatus::changed, this, [this] {
            if (services_.hooks->installed() != hooksOn_) showHooks(services_.hooks->installed());
        });
        layout->addWidget(hooksRow_);
        copyButton_ = new WideButton(QStringLiteral("Copy status line setting"), QStringLiteral("doc.on.doc"), false,
                                     [this] { copySnippet(); });
        copyButton_->setObjectName(QStringLiteral("copyStatusLine"));
        auto* hint = makeLabel(QStringLiteral("Paste into ") + services_.hooks->settingsShown() +
                                   QString::fromUtf8(" to see the price in Claude Code’s status line."),
                               11, QFont::Normal, Ink::tertiary(), true);
        layout->addWidget(new ButtonAndText(copyButton_, hint, 260, 8));
        col->addWidget(card);
    }
    {
        auto [card, layout] = columnCard(QStringLiteral("pricesCard"), 10);
        layout->addWidget(cardTitle(QStringLiteral("Prices")));
        pricesText_ = makeLabel(QString(), 12, QFont::Normal, Ink::secondary(), true);
        pricesText_->setObjectName(QStringLiteral("pricesText"));
        layout->addWidget(pricesText_);
        // Under the date while the user's file is not in force, so its prices are not missed in silence.
        pricesError_ = makeLabel(QString(), 11, QFont::Normal, Ink::over(), true);
        pricesError_->setObjectName(QStringLiteral("pricesError"));
        // The reason can quote what was read from a file; plain text keeps Qt from taking it for
        // markup.
        pricesError_->setTextFormat(Qt::PlainText);
        layout->addWidget(pricesError_);
        foldersNote_ = makeLabel(QString(), 11, QFont::Normal, Ink::over(), true);
        foldersNote_->setObjectName(QStringLiteral("foldersNote"));
        foldersNote_->setTextFormat(Qt::PlainText);
        layout->addWidget(foldersNote_);
        pricesButton_ = new WideButton(QStringLiteral("Open prices folder"), QStringLiteral("folder"), false,
                                       [this] { openPricesFolder(); });
        pricesButton_->setObjectName(QStringLiteral("openPricesFolder"));
        pricesButton_->setMaximumWidth(220);
        layout->addWidget(leading(pricesButton_));
        col->addWidget(card);
        // Fills the three labels made empty above, so it has to come after all of them exist.
        showPrices();
        // Whichever of the three values changes, all three labels are written again, so they
        // cannot drift apart.
        connect(services_.model, &AppModel::pricingUpdatedChanged, this, [this] { showPrices(); });
        connect(services_.model, &AppModel::pricingErrorChanged, this, [this] { showPrices(); });
        connect(services_.model, &AppModel::refusedFoldersChanged, this, [this] { showPrices(); });
    }
    version_ = makeLabel(versionLine(services_.version), 11, QFont::Normal, Ink::tertiary(), false);
    version_->setObjectName(QStringLiteral("versionLine"));
    col->addWidget(version_);
    // Called last because Qt wants the content's layout in place before the scroll area takes the
    // widget, which it then owns.
    setWidget(content);
}

// Can be called at any time: it rewrites both notes and hides the ones that no longer apply. A
// hidden label takes no room in the card, so the button moves up.
void SettingsScreen::showPrices() {
    pricesText_->setText(QStringLiteral("Anthropic and OpenAI list prices as of ") +
                         QString::fromStdString(services_.model->pricingUpdated()) +
                         QStringLiteral(". Override or add models with a pricing.json file."));
    const auto& error = services_.model->pricingError();
    pricesError_->setText(error ? pricesErrorText(*error) : QString());
    pricesError_->setVisible(error.has_value());
    const auto& refused = services_.model->refusedFolders();
    foldersNote_->setText(foldersNoteText(refused));
    foldersNote_->setVisible(!refused.empty());
}

// The break goes between lines only: one refusal gives a single line without a trailing break, and
// an empty list gives an empty text.
QString SettingsScreen::foldersNoteText(const std::vector<RozuVadi::AppPaths::Refusal>& refused) {
    QStringList lines;
    for (const auto& r : refused)
        lines << QString::fromStdString(RozuVadi::AppPaths::shownPath(r.folder)) + QLatin1Char(' ') +
                     oneLine(r.why) + QStringLiteral(", so Tollbeam does not use it");
    return lines.join(QLatin1Char('\n'));
}

// A reason of "bad number" reads "pricing.json could not be read: bad number; built-in prices in
// use".
QString SettingsScreen::pricesErrorText(const std::string& reason) {
    return QStringLiteral("pricing.json could not be read: ") + oneLine(reason) +
           QStringLiteral("; built-in prices in use");
}

// On failure the alert is shown first and hooksOn_, still the old state, is put back on the row.
// Flipping from off to on without a helper therefore ends at off again, with the detail text of
// the off state.
void SettingsScreen::setHooks(bool on) {
    const auto error = services_.setHooks(on);
    if (error) services_.alert(this, *error);
    // A failed change wrote nothing; the read that follows confirms either way.
    showHooks(error ? hooksOn_ : on);
    services_.hooks->refresh(services_.helper);
}

// After construction this is the only place that changes hooksOn_. Field, switch and detail move
// together, since the changed handler compares the field to decide whether the row is out of date.
void SettingsScreen::showHooks(bool on) {
    hooksOn_ = on;
    hooksRow_->setOn(on);
    hooksRow_->setDetail(hooksDetail(on, services_.helper, services_.hooks->settingsShown()));
}

// Asks on each show, so edits made to the settings file while the screen was hidden are picked up.
void SettingsScreen::showEvent(QShowEvent* e) {
    services_.hooks->refresh(services_.helper);
    QScrollArea::showEvent(e);
}

// The button reads "Copied" from the first use on; further clicks copy again.
void SettingsScreen::copySnippet() {
    services_.copy(QString::fromStdString(AppModel::statuslineSnippet()));
    copied_ = true;
    copyButton_->setText(QStringLiteral("Copied"));
}

void SettingsScreen::openPricesFolder() {
    // The folder that holds the override file is opened, not the file, which need not exist.
    const fs::path folder = RozuVadi::PricingTable::overrideURL().parent_path();
    // Made when missing; one that is not the user's own is not offered (the
    // line above the button says why). Another failure is left to the file
    // manager to show.
    if (RozuVadi::AppPaths::ownFolder(folder, true).state == RozuVadi::AppPaths::Folder::State::refused) return;
    services_.openFolder(folder);
}

}  // namespace Tollbeam
