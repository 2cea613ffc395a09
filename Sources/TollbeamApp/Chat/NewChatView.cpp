/*
 * Builds the form that starts a new agent task or continues an earlier session. The choices live
 * in `agent_`, `folder_`, `resume_` and `permission_`; the choose methods change them and then
 * call refresh(), which redraws the chips, notes and composer from them. The rules for target,
 * lists and sending are free functions in NewChatRules, working on their arguments alone, and the
 * view feeds them the model's recent sessions. send() checks those rules again before it hands the
 * task to the chat store and empties the prompt.
 */
#include "Chat/NewChatView.hpp"

#include <set>

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Model/AppModel.hpp"
#include "Model/Brands.hpp"
#include "Chat/Composer.hpp"
#include "Controls/Controls.hpp"
#include "Controls/OneLine.hpp"
#include "RozuVadi/AppPaths.hpp"

namespace Tollbeam {

namespace fs = std::filesystem;
using RozuVadi::Agent;

namespace NewChatRules {

// The first session naming a project decides its place, so the input order is kept: projects /a,
// /b, /a give /a, /b. Null sessions and those without a project are skipped and use up no place.
// Projects are compared as text, so /a and /a/ count as two folders.
std::vector<fs::path> recentFolders(const std::vector<Session>& recentSessions) {
    std::vector<fs::path> out;
    std::set<std::string> taken;
    for (const auto& s : recentSessions) {
        if (out.size() >= maxRecentFolders) break;
        if (!s || s->project.empty() || !taken.insert(s->project).second) continue;
        out.emplace_back(s->project);
    }
    return out;
}

// The limit counts matches, not sessions looked at, so many sessions of the other agent don't
// crowd out this agent's older ones.
std::vector<Session> resumable(const std::vector<Session>& recentSessions, Agent agent) {
    std::vector<Session> out;
    for (const auto& s : recentSessions) {
        if (out.size() >= maxResumable) break;
        if (s && s->agent == agent) out.push_back(s);
    }
    return out;
}

// A session to resume wins over a picked folder, because it continues in its own project; the
// picked folder wins over the first recent one. With none of the three there is no target, and
// canSend() then refuses.
std::optional<fs::path> target(const Session& resume, const std::optional<fs::path>& folder,
                               const std::vector<fs::path>& recent) {
    if (resume) return fs::path(resume->project);
    if (folder) return folder;
    if (!recent.empty()) return recent.front();
    return std::nullopt;
}

// Trimming serves the test only: a prompt of spaces and line breaks counts as empty, while the
// prompt itself is left as typed.
bool canSend(const std::string& prompt, const std::optional<fs::path>& target) {
    return target.has_value() && !QString::fromStdString(prompt).trimmed().isEmpty();
}

std::string lastComponent(const fs::path& folder) {
    std::string text = folder.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const auto slash = text.rfind('/');
    // "/work/app//" was cut to "/work/app" above, its last slash is at 5, and "app" is returned.
    // The root "/" keeps its one slash and comes back whole, as does a name without a slash;
    // otherwise the root would give an empty label.
    if (slash == std::string::npos || slash + 1 >= text.size()) return text;
    return text.substr(slash + 1);
}

}  // namespace NewChatRules

namespace {

// One chooser shared by all views of the process, made on first use. While it is empty,
// chooseFolder() opens the real dialog.
NewChatView::FolderChooser& folderChooserOverride() {
    static NewChatView::FolderChooser chooser;
    return chooser;
}

QLabel* textLabel(const QString& text, const QFont& font, const QColor& color) {
    auto* l = new QLabel(text);
    // Texts such as session titles end up in these labels; as plain text, any tags in them show
    // literally instead of being rendered.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    l->setFont(font);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, color);
    l->setPalette(pal);
    return l;
}

// Our own dialog, so it looks and behaves the same on every desktop.
QFileDialog* makeFolderDialog(QWidget* parent) {
    auto* dialog = new QFileDialog(parent, QStringLiteral("Choose Folder"),
                                   QString::fromStdString(RozuVadi::AppPaths::home().string()));
    dialog->setObjectName(QStringLiteral("folderChooser"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Set ahead of the file mode and the button label, so that those apply to Qt's own dialog from
    // the start.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Use Folder"));
    return dialog;
}

}  // namespace

NewChatView::NewChatView(AppModel& model, ChatStore& store, QWidget* parent)
    : QWidget(parent), model_(model), store_(store) {
    setObjectName(QStringLiteral("newChatView"));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // This spacer and its twin below the form share the spare height equally, which keeps the form
    // centred vertically.
    outer->addSpacerItem(new QSpacerItem(0, 30, QSizePolicy::Minimum, QSizePolicy::Expanding));
    auto* centre = new QHBoxLayout;
    centre->setContentsMargins(40, 0, 40, 0);
    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("newChatForm"));
    form->setMaximumWidth(680);
    form->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    centre->addStretch(1);
    // The huge stretch gives the form nearly all the width until it reaches its maximum of 680;
    // the side stretches split what is left. In a view 1000 wide, the margins leave 920, the form
    // takes 680 and each side gets 120.
    centre->addWidget(form, 100000);
    centre->addStretch(1);
    outer->addLayout(centre);
    outer->addSpacerItem(new QSpacerItem(0, 30, QSizePolicy::Minimum, QSizePolicy::Expanding));

    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);

    auto* heading = new QVBoxLayout;
    heading->setSpacing(6);
    QFont titleFont = Style::font(26, QFont::DemiBold);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.4);
    auto* title = textLabel(QStringLiteral("What should your agent do?"), titleFont, Ink::primary());
    title->setObjectName(QStringLiteral("newChatTitle"));
    heading->addWidget(title);
    subtitle_ = textLabel(QString(), Style::font(13.5), Ink::secondary());
    subtitle_->setObjectName(QStringLiteral("newChatSubtitle"));
    heading->addWidget(subtitle_);
    column->addLayout(heading);

    // The accessory row: agent, target, permission.
    agentChip_ = new Chip(std::nullopt, Brand::forAgent(agent_), QString(), true);
    // The entries come from a callback rather than a fixed list, so each call reflects the present
    // choice and the model's present sessions.
    agentMenu_ = new PopMenuButton([this] { return agentEntries(); }, agentChip_);
    agentMenu_->setObjectName(QStringLiteral("agentMenu"));
    targetChip_ = new Chip(QStringLiteral("folder"), std::nullopt, QString(), true);
    targetMenu_ = new PopMenuButton([this] { return targetEntries(); }, targetChip_);
    targetMenu_->setObjectName(QStringLiteral("targetMenu"));
    permissionMenu_ = PermissionMenu::make([this] { return permission_; }, [this](PermissionMode m) {
        choosePermission(m);
    });
    auto* accessory = new QWidget;
    accessory->setObjectName(QStringLiteral("composerAccessory"));
    auto* row = new QHBoxLayout(accessory);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(agentMenu_);
    row->addWidget(targetMenu_);
    row->addWidget(permissionMenu_);

    Composer::Options o;
    o.placeholder = QStringLiteral("Describe the task, like “add a dark mode toggle to settings”…");
    o.height = 112;
    o.send = [this] { send(); };
    composer_ = new Composer(o, accessory);
    // An edit can turn a blank prompt into one that may be sent, or back, so the composer's state
    // is worked out again.
    connect(composer_, &Composer::textChanged, this, [this] { refresh(); });
    column->addWidget(composer_);

    explanation_ = textLabel(QString(), Style::font(11.5), Ink::tertiary());
    explanation_->setObjectName(QStringLiteral("permissionExplanation"));
    explanation_->setContentsMargins(6, 0, 6, 0);
    column->addWidget(explanation_);
    codexNote_ = textLabel(QStringLiteral("Codex runs with its own sandbox settings. Costs for Codex chats appear once "
                                          "Codex writes its session log."),
                           Style::font(11.5), Ink::tertiary());
    codexNote_->setObjectName(QStringLiteral("codexNote"));
    column->addWidget(codexNote_);

    // Without a picked folder or session the target is the first recent folder, so a change of the
    // sessions can change the target shown.
    connect(&model_, &AppModel::sessionsChanged, this, [this] { refresh(); });
    // Comes last because refresh() writes to the chips, labels and composer made above, several of
    // which start with empty text.
    refresh();
}

std::string NewChatView::prompt() const { return composer_->text().toStdString(); }

void NewChatView::setPrompt(const std::string& text) { composer_->setText(QString::fromStdString(text)); }

std::vector<fs::path> NewChatView::recentFolders() const {
    return NewChatRules::recentFolders(model_.recentSessions());
}

std::vector<NewChatView::Session> NewChatView::resumable() const {
    return NewChatRules::resumable(model_.recentSessions(), agent_);
}

std::optional<fs::path> NewChatView::target() const {
    return NewChatRules::target(resume_, folder_, recentFolders());
}

Agent NewChatView::effectiveAgent() const { return resume_ ? resume_->agent : agent_; }

bool NewChatView::canSend() const { return NewChatRules::canSend(prompt(), target()); }

// A session belongs to one agent, so switching to the other drops it; choosing the same agent
// keeps it. The picked folder stays, and becomes the target again once the session is gone.
void NewChatView::chooseAgent(Agent agent) {
    agent_ = agent;
    if (resume_ && resume_->agent != agent) resume_.reset();
    refresh();
}

// Picking a folder means a new task, so a session chosen before is let go; target() would
// otherwise keep preferring its project.
void NewChatView::chooseFolder(const fs::path& folder) {
    folder_ = folder;
    resume_.reset();
    refresh();
}

// `folder_` is kept underneath: the session merely outranks it in target() until it is dropped.
void NewChatView::chooseSession(Session session) {
    resume_ = std::move(session);
    refresh();
}

void NewChatView::choosePermission(PermissionMode mode) {
    permission_ = mode;
    refresh();
}

void NewChatView::send() {
    // target() may be empty, and canSend() has ruled that out before it is dereferenced below.
    if (!canSend()) return;
    const fs::path where = *target();
    // The prompt goes as typed; the chat trims it.
    const std::string text = prompt();
    // A null `resume_` goes along for a new task. The prompt is cleared only afterwards; agent,
    // folder and permission stay for the next one.
    store_.start(effectiveAgent(), where, text, permission_, resume_);
    setPrompt({});
}

void NewChatView::setFolderChooserForTesting(FolderChooser chooser) { folderChooserOverride() = std::move(chooser); }

void NewChatView::chooseFolder() {
    if (folderChooserOverride()) {
        // No answer leaves the folder and session as they were.
        if (const auto chosen = folderChooserOverride()(this)) chooseFolder(*chosen);
        return;
    }
    // A dialog already open is brought to the front instead of opening a second one.
    if (folderDialog_) {
        folderDialog_->raise();
        folderDialog_->activateWindow();
        return;
    }
    // Opened without a loop of its own: whatever happens meanwhile (the section
    // changes and the form goes, say) happens outside it. The dialog is the form's
    // child and goes with it; its answer reaches only a form that is still there.
    QFileDialog* dialog = makeFolderDialog(this);
    folderDialog_ = dialog;
    connect(dialog, &QFileDialog::accepted, this, [this, dialog] {
        const QStringList chosen = dialog->selectedFiles();
        if (!chosen.isEmpty()) chooseFolder(fs::path(chosen.front().toStdString()));
    });
    dialog->open();
}

std::vector<MenuEntry> NewChatView::agentEntries() {
    std::vector<MenuEntry> list;
    for (Agent a : {Agent::claudeCode, Agent::codex})
        list.push_back(MenuEntry::item(std::string(RozuVadi::toString(a)), effectiveAgent() == a, [this, a] { chooseAgent(a); }));
    return list;
}

std::vector<MenuEntry> NewChatView::targetEntries() {
    std::vector<MenuEntry> list;
    list.push_back(MenuEntry::header("New task in"));
    // Worked out once for all rows. While a session is resumed no folder is ticked, even the
    // session's own; with nothing picked, the first recent folder is.
    const auto here = target();
    for (const fs::path& f : recentFolders())
        list.push_back(MenuEntry::item(NewChatRules::lastComponent(f), !resume_ && here && *here == f,
                                       [this, f] { chooseFolder(f); }));
    list.push_back(MenuEntry::item("Choose folder…", false, [this] { chooseFolder(); }));
    // These belong to `agent_`, so choosing the other agent changes which sessions are offered;
    // without any, the divider and header are left out too.
    const auto sessions = resumable();
    if (!sessions.empty()) {
        list.push_back(MenuEntry::divider());
        list.push_back(MenuEntry::header("Continue a session"));
        for (const auto& s : sessions)
            list.push_back(MenuEntry::item(RozuVadi::Text::prefix(s->displayTitle(), 48) + " — " + s->projectName(),
                                           resume_ && resume_->id == s->id, [this, s] { chooseSession(s); }));
    }
    return list;
}

// Derives everything shown from the current choices and changes none of them, so it can run after
// any change and more than once.
void NewChatView::refresh() {
    const Agent effective = effectiveAgent();
    agentChip_->setBrand(Brand::forAgent(effective));
    agentChip_->setText(QString::fromStdString(std::string(RozuVadi::toString(effective))));
    if (resume_) {
        targetChip_->setIcon(QStringLiteral("arrow.uturn.forward"));
        // Titles come from the logs: their line breaks and direction controls must not
        // break the chip's line or reorder the sentence around them.
        targetChip_->setText(QStringLiteral("Continue: ") + oneLine(RozuVadi::Text::prefix(resume_->displayTitle(), 28)));
        subtitle_->setText(QStringLiteral("Continues “") + oneLine(resume_->displayTitle()) +
                           QStringLiteral("” with its full context."));
    } else {
        targetChip_->setIcon(QStringLiteral("folder"));
        const auto where = target();
        targetChip_->setText(where ? oneLine(NewChatRules::lastComponent(*where))
                                   : QStringLiteral("Choose folder"));
        subtitle_->setText(QStringLiteral("Starts a new task in the folder you pick. The cost shows up live here and "
                                          "in the notch."));
    }
    PermissionMenu::show(permissionMenu_, permission_);
    explanation_->setText(PermissionMenu::tooltip(permission_));
    codexNote_->setVisible(agent_ == Agent::codex);
    // The same canSend() that guards send() is passed on here, so the composer and the method
    // agree on when a prompt may go.
    composer_->setState(QStringLiteral("Describe the task, like “add a dark mode toggle to settings”…"), false,
                        canSend(), false);
}

}  // namespace Tollbeam
