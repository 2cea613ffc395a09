/*
 * Shows the title row that opens the session menu, and builds that menu afresh from the model for
 * every opening. A click on the header goes to the shared SessionMenu, which builds the items and
 * runs them through PopupMenu. Each item's action comes back to followLatest() or pick(), which
 * write the choice to the model remembered by build(). Neither class changes its own display on a
 * choice; they only set the model.
 */
#include "Island/SessionMenu.hpp"

#include <QEnterEvent>
#include <QMenu>
#include <QPainter>

#include "Model/AppModel.hpp"
#include "Model/Brands.hpp"
#include "Controls/Controls.hpp"
#include "Controls/Icons.hpp"
#include "Controls/OneLine.hpp"
#include "Island/PopupMenu.hpp"
#include "RozuVadi/Format.hpp"

namespace Tollbeam {

namespace {
using RozuVadi::Time;

// The two size hints and resizeEvent() all use these figures, and paintEvent() uses the gaps, so a
// change here moves layout and drawing together.
constexpr int padTop = 4, padBottom = 4, padLeading = 4, padTrailing = 8;
constexpr int spacing = 9, chevronGap = 2;
constexpr qreal chevronSize = 9;
// The chevron's glyph is drawn in a box a little larger than its point size.
constexpr qreal chevronBox = 11;

QString q(const std::string& s) { return QString::fromStdString(s); }

Time systemNow() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }
}  // namespace

// ---- SessionHeader --------------------------------------------------------------

SessionHeader::SessionHeader(AppModel& model, std::shared_ptr<const RozuVadi::SessionData> session, QWidget* content,
                             QWidget* parent)
    : QAbstractButton(parent), model_(&model), session_(std::move(session)), content_(content) {
    setObjectName(QStringLiteral("sessionHeader"));
    setToolTip(QStringLiteral("Switch session"));
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::NoFocus);
    press_ = new PressStyle(this);
    if (content_) {
        content_->setParent(this);
        // Clicks anywhere in the row belong to the button.
        content_->setAttribute(Qt::WA_TransparentForMouseEvents);
        for (auto* child : content_->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (Style::isSnapshot(this) || !model_) return;
        SessionMenu::shared().show(*model_, this);
    });
}

// Content of 100 × 20 gives 4 + 100 + 9 + 2 + 11 + 8 = 134 by 4 + 20 + 4 = 28. The height is never
// below 19, which leaves room for the chevron.
QSize SessionHeader::sizeHint() const {
    const QSize c = content_ ? content_->sizeHint() : QSize();
    return {padLeading + c.width() + spacing + chevronGap + int(chevronBox) + padTrailing,
            padTop + std::max(c.height(), int(chevronBox)) + padBottom};
}

QSize SessionHeader::minimumSizeHint() const {
    const QSize c = content_ ? content_->minimumSizeHint() : QSize();
    return {padLeading + c.width() + spacing + chevronGap + int(chevronBox) + padTrailing,
            padTop + std::max(c.height(), int(chevronBox)) + padBottom};
}

void SessionHeader::setSession(std::shared_ptr<const RozuVadi::SessionData> session) {
    session_ = std::move(session);
    updateGeometry();
    // New content may want another width while the row keeps its size, in which case Qt sends no
    // resize event; so the placement is run directly. Null is fine because resizeEvent() ignores
    // its argument.
    resizeEvent(nullptr);
}

void SessionHeader::resizeEvent(QResizeEvent*) {
    if (!content_) return;
    // The content gets no more than its hinted width, so the chevron follows the text and does not
    // stick to the right edge. In a row 200 wide 166 is available, and content that hints 100 gets
    // 100; in a very narrow row the width stops at 0.
    const int available = width() - padLeading - spacing - chevronGap - int(chevronBox) - padTrailing;
    const int w = std::max(0, std::min(available, content_->sizeHint().width()));
    const int h = height() - padTop - padBottom;
    content_->setGeometry(padLeading, padTop, w, h);
}

void SessionHeader::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    press_->apply(p, rect());
    if (hover_) p.fillPath(Style::continuousRect(rect(), 10), QColor(255, 255, 255, qRound(0.07 * 255)));
    // QRect::right() is the last column inside the rectangle, hence the + 1. Content 100 wide ends
    // at 103, so the chevron's box starts at 104 + 9 + 2 = 115.
    const qreal x = (content_ ? content_->geometry().right() + 1 : padLeading) + spacing + chevronGap;
    Icons::paint(p, QStringLiteral("chevron.up.chevron.down"),
                 QRectF(x, (height() - chevronBox) / 2.0, chevronBox, chevronBox),
                 hover_ ? Ink::secondary() : Ink::tertiary(), chevronSize);
}

void SessionHeader::enterEvent(QEnterEvent*) { setHover(true); }
void SessionHeader::leaveEvent(QEvent*) { setHover(false); }

void SessionHeader::setHover(bool on) {
    if (hover_ == on) return;
    hover_ = on;
    update();
}

// ---- SessionMenu ----------------------------------------------------------------

SessionMenu& SessionMenu::shared() {
    // Held by pointer and not deleted here, so this QObject is not torn down with the static
    // objects after the application has gone.
    static auto* menu = new SessionMenu;
    return *menu;
}

// An age under 60 seconds reads "just now"; that includes a negative one, when the last activity
// lies ahead of `now`. A session without activity gets a dash.
QString SessionMenu::subtitle(const RozuVadi::SessionData& session, Time now) {
    QString age;
    if (auto last = session.lastActivity()) {
        const double seconds = std::chrono::duration<double>(now - *last).count();
        age = seconds < 60 ? QStringLiteral("just now") : q(RozuVadi::Format::duration(seconds)) + " ago";
    } else {
        age = QStringLiteral("\u2014");
    }
    return oneLine(session.projectName()) + QStringLiteral(" \u00b7 ") + age;
}

// Remembers the model for the actions, which run later and carry no model themselves. The menu
// object is shared, so building for another model redirects items of earlier menus too.
std::unique_ptr<QMenu> SessionMenu::build(AppModel& model, Time now) {
    model_ = &model;
    auto menu = std::make_unique<QMenu>();
    menu->setObjectName(QStringLiteral("sessionMenu"));
    // Drawn like the session rows, so that it carries a check mark while on and
    // nothing while off (the style would draw an empty box).
    const QString followTitle = QStringLiteral("Follow the active session");
    auto* follow = PopupMenu::addRichItem(*menu, followTitle, followTitle, QString());
    follow->setCheckable(true);
    follow->setChecked(model.followLatest());
    connect(follow, &QAction::triggered, this, [this] { followLatest(); });
    menu->addSeparator();

    const auto& recent = model.recentSessions();
    const std::size_t n = std::min<std::size_t>(recent.size(), maxSessions);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& s = *recent[i];
        const std::string title = s.displayTitle();
        QImage image;
        const QImage logo = Brand::forAgent(s.agent).logo();
        if (!logo.isNull()) image = logo;
        // A title read from a log may hold line breaks; an item is one line.
        auto* item = PopupMenu::addRichItem(*menu, oneLine(title), oneLine(RozuVadi::Text::prefix(title, titleCharacters)),
                                            subtitle(s, now), image);
        // The id travels with the item as a QString, the type pick() insists on.
        item->setData(q(s.id));
        item->setCheckable(true);
        // While following, only the follow item is checked, even if the model still has a selected
        // session.
        item->setChecked(!model.followLatest() && model.selectedSessionId() == s.id);
        connect(item, &QAction::triggered, this, [this, item] { pick(item); });
    }
    return menu;
}

void SessionMenu::show(AppModel& model, const QWidget* from) {
    if (from && Style::isSnapshot(from)) return;
    // The menu lives on this stack frame; that is enough because PopupMenu::show() returns only
    // after it has closed.
    auto menu = build(model, systemNow());
    PopupMenu::show(*menu, from);
}

void SessionMenu::followLatest() {
    if (model_) model_->setFollowLatest(true);
}

// Ignores items without a string id, such as the follow item, and does nothing once the model is
// gone. The id is set before following is switched off, so the model already holds the chosen
// session when it stops following.
void SessionMenu::pick(const QAction* item) {
    if (!item || item->data().typeId() != QMetaType::QString || !model_) return;
    model_->setSelectedSessionId(item->data().toString().toStdString());
    model_->setFollowLatest(false);
}

}  // namespace Tollbeam
