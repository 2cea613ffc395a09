#include "Window/ExtensionsScreen.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <QCoreApplication>
#include <QEasingCurve>
#include <QPixmap>
#include <QFontMetricsF>
#include <QPaintEvent>
#include <QVariantAnimation>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QTimerEvent>
#include <QVBoxLayout>

#include <unicode/stringoptions.h>
#include <unicode/ustring.h>

#include "Controls/Controls.hpp"
#include "Controls/KeyFocus.hpp"
#include "Model/ExtensionStore.hpp"
#include "Window/ExtensionTables.hpp"
#include "Controls/Icons.hpp"
#include "RozuVadi/Format.hpp"

namespace Tollbeam {

namespace {

QColor white(qreal opacity) { return QColor(255, 255, 255, qRound(opacity * 255)); }
QString q(const std::string& s) { return QString::fromStdString(s); }
const QString dash = QStringLiteral("\u2014");

// A fixed text wrapped to the width: its height is laid out once per width, not
// at each of the page's layouts (a table filtered lays the page out again).
class WrappedNote final : public QLabel {
public:
    explicit WrappedNote(const QString& text) : QLabel(text) {}
    int heightForWidth(int w) const override {
        auto it = heights_.find(w);
        if (it == heights_.end()) it = heights_.emplace(w, QLabel::heightForWidth(w)).first;
        return it->second;
    }

protected:
    void changeEvent(QEvent* e) override {
        if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange) heights_.clear();
        QLabel::changeEvent(e);
    }

private:
    mutable std::map<int, int> heights_;
};

// The tab picker's button: "<tab>  <count>", on a capsule when current.
class TabButton : public QAbstractButton {
public:
    explicit TabButton(ExtTab tab, QWidget* parent = nullptr) : QAbstractButton(parent), tab_(tab) {
        setObjectName(QStringLiteral("tab.") + toString(tab));
        setCursor(Qt::PointingHandCursor);
        KeyFocus::attach(this, {KeyFocus::capsule()});
    }
    void set(std::int64_t count, bool current) {
        setText(toString(tab_) + QStringLiteral("  ") + QString::number(count));
        current_ = current;
        setChecked(current);
        updateGeometry();
        update();
    }
    bool current() const { return current_; }
    QSize sizeHint() const override { return {qCeil(QFontMetricsF(labelFont()).horizontalAdvance(text())) + 24, 28}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r(rect());
        // The current tab's capsule is drawn by the picker, which moves it between tabs.
        const QFont f = labelFont();
        const QFontMetricsF m(f);
        p.setFont(f);
        p.setPen(current_ ? Ink::primary() : Ink::secondary());
        p.drawText(QPointF(12, (r.height() - m.height()) / 2 + m.ascent()), text());
    }

private:
    QFont labelFont() const { return Style::font(12, current_ ? QFont::DemiBold : QFont::Normal); }
    ExtTab tab_;
    bool current_ = false;
};

// A row of widgets on a capsule (the tab picker, the filter field).
class CapsuleRow : public QWidget {
public:
    CapsuleRow(qreal fill, bool border, QWidget* parent = nullptr) : QWidget(parent), fill_(fill), border_(border) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r(rect());
        p.fillPath(Style::capsule(r), white(fill_));
        if (border_) p.strokePath(Style::capsule(r.adjusted(0.5, 0.5, -0.5, -0.5)), QPen(Win::stroke(), 1));
    }

private:
    qreal fill_;
    bool border_;
};

// The filter field's capsule, which carries the keyboard's ring for the text
// field inside it: the ring goes round the whole field, as on the other controls.
class FilterField : public CapsuleRow {
public:
    explicit FilterField(QWidget* parent = nullptr) : CapsuleRow(0.05, true, parent) {}
    void setEdit(QLineEdit* edit) {
        edit_ = edit;
        // A ring of our own, but the field stays a text field: a click still puts the caret in it.
        KeyFocus::attach(edit, {});
        edit->setFocusPolicy(Qt::StrongFocus);
        edit->installEventFilter(this);
    }
    bool ringShown() const {
        const KeyFocus* kf = edit_ ? KeyFocus::of(edit_) : nullptr;
        return kf && kf->ringShown();
    }

protected:
    void paintEvent(QPaintEvent* e) override {
        CapsuleRow::paintEvent(e);
        if (!ringShown()) return;
        QPainter p(this);
        Style::paintFocusRing(p, Style::capsule(QRectF(rect())));
    }
    bool eventFilter(QObject* watched, QEvent* e) override {
        switch (e->type()) {
        case QEvent::FocusIn:
        case QEvent::FocusOut:
        case QEvent::MouseButtonPress:
            update();
            break;
        default:
            break;
        }
        return CapsuleRow::eventFilter(watched, e);
    }

private:
    QPointer<QLineEdit> edit_;
};

// The tab picker: its buttons on a faint capsule, the current one on a
// brighter capsule that springs from tab to tab.
class TabPicker : public CapsuleRow {
public:
    static constexpr qreal response = 0.2;
    static constexpr qreal dampingFraction = 0.85;

    explicit TabPicker(QWidget* parent = nullptr)
        : CapsuleRow(0.04, false, parent), spring_(new SpringAnimation(response, dampingFraction, this)) {
        setObjectName(QStringLiteral("tabPicker"));
        connect(spring_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            progress_ = v.toReal();
            update();
        });
    }
    void select(QWidget* button, bool animated) {
        from_ = highlight();
        target_ = button;
        progress_ = 1;
        if (animated && !from_.isEmpty()) spring_->animate(0, 1);
        else spring_->stop();
        update();
    }
    SpringAnimation* spring() const { return spring_; }

protected:
    void paintEvent(QPaintEvent* e) override {
        CapsuleRow::paintEvent(e);
        const QRectF h = highlight();
        if (h.isEmpty()) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(Style::capsule(h), white(0.1));
    }

private:
    QRectF highlight() const {
        if (!target_) return {};
        const QRectF to(target_->geometry());
        if (progress_ >= 1 || from_.isEmpty()) return to;
        const auto mix = [this](qreal a, qreal b) { return a + (b - a) * progress_; };
        return QRectF(QPointF(mix(from_.left(), to.left()), to.top()),
                      QSizeF(mix(from_.width(), to.width()), to.height()));
    }
    SpringAnimation* spring_;
    QPointer<QWidget> target_;
    QRectF from_;
    qreal progress_ = 1;
};

// The largest cost among `records` (0 for none).
template <typename T>
double largestCost(const std::vector<T>& records) {
    double top = 0;
    for (const auto& r : records) top = std::max(top, r.cost);
    return top;
}

}  // namespace

// MARK: - ExtTab

QString toString(ExtTab tab) {
    switch (tab) {
    case ExtTab::skills: return QStringLiteral("Skills");
    case ExtTab::mcp: return QStringLiteral("MCP servers");
    case ExtTab::plugins: return QStringLiteral("Plugins");
    }
    return {};
}

std::optional<ExtTab> extTabFromString(const QString& text) {
    for (ExtTab t : allExtTabs)
        if (toString(t) == text) return t;
    return std::nullopt;
}

// MARK: - RescanButton

namespace {
QFont rescanFont() { return Style::font(12, QFont::Medium); }
QString rescanText(bool scanning) { return scanning ? QStringLiteral("Scanning\u2026") : QStringLiteral("Rescan"); }
}  // namespace

RescanButton::RescanButton(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("rescan"));
    setCursor(Qt::PointingHandCursor);
    setText(rescanText(false));
    new PressStyle(this);
    KeyFocus::attach(this, {KeyFocus::capsule()});
    // 0.7 of a small spinner, in a 12 × 12 frame.
    spinner_ = new Spinner(16 * 0.7, this);
    spinner_->hide();
}

void RescanButton::setScanning(bool on) {
    scanning_ = on;
    setText(rescanText(on));
    QWidget* holder = parentWidget();
    if (on && hasFocus() && holder) {
        // Qt would hand the keyboard on to the next control for good: it waits
        // beside the button while it is off, and comes back once it is on again.
        const KeyFocus* kf = KeyFocus::of(this);
        refocus_ = kf && kf->fromKeyboard() ? Qt::TabFocusReason : Qt::OtherFocusReason;
        holder->setFocus(Qt::OtherFocusReason);
    }
    setEnabled(!on);
    if (!on && refocus_) {
        // Unless the user took the keyboard elsewhere meanwhile.
        if (QWidget* focus = window()->focusWidget(); !focus || focus == holder) setFocus(*refocus_);
        refocus_.reset();
    }
    spinner_->setVisible(on);
    updateGeometry();
    update();
}

QSize RescanButton::sizeHint() const {
    // The widest of the two texts, so the header does not jump when it changes.
    const QFontMetricsF m(rescanFont());
    const qreal text = std::max(m.horizontalAdvance(rescanText(true)), m.horizontalAdvance(rescanText(false)));
    return {qCeil(12 + 12 + 6 + text + 12), 28};
}

bool RescanButton::hitButton(const QPoint& pos) const { return rect().contains(pos); }

void RescanButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    if (auto* press = findChild<PressStyle*>()) press->apply(p, r);
    if (!isEnabled()) p.setOpacity(p.opacity() * 0.6);
    p.fillPath(Style::capsule(r), white(0.07));
    const QFont f = rescanFont();
    const QFontMetricsF m(f);
    const qreal textWidth = m.horizontalAdvance(text());
    const qreal contentWidth = 12 + 6 + textWidth;
    const qreal x = r.center().x() - contentWidth / 2;
    const QRectF iconBox(x, r.center().y() - 6, 12, 12);
    if (scanning_) {
        spinner_->move(qRound(iconBox.center().x() - spinner_->width() / 2.0),
                       qRound(iconBox.center().y() - spinner_->height() / 2.0));
    } else {
        Icons::paint(p, QStringLiteral("arrow.clockwise"), iconBox, Ink::primary(), 11);
    }
    p.setFont(f);
    p.setPen(Ink::primary());
    p.drawText(QPointF(x + 18, r.top() + (r.height() - m.height()) / 2 + m.ascent()), text());
}

// MARK: - UsedOnlySwitch

namespace {
constexpr qreal switchWidth = 26, switchHeight = 15;
QFont switchFont() { return Style::font(11.5); }
}  // namespace

UsedOnlySwitch::UsedOnlySwitch(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("usedOnly"));
    setText(QStringLiteral("Used only"));
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // The ring goes round the switch, not its label.
    KeyFocus::attach(this, {[](const QWidget& w) {
                         const QRectF r(w.rect());
                         return Style::capsule(QRectF(r.right() - switchWidth, r.center().y() - switchHeight / 2,
                                                      switchWidth, switchHeight));
                     }});
}

QSize UsedOnlySwitch::sizeHint() const {
    return {qCeil(QFontMetricsF(switchFont()).horizontalAdvance(text()) + 8 + switchWidth), 20};
}

void UsedOnlySwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    const QFont f = switchFont();
    const QFontMetricsF m(f);
    p.setFont(f);
    p.setPen(Ink::secondary());
    p.drawText(QPointF(0, (r.height() - m.height()) / 2 + m.ascent()), text());
    const QRectF track(r.right() - switchWidth, r.center().y() - switchHeight / 2, switchWidth, switchHeight);
    p.fillPath(Style::capsule(track), isChecked() ? Ink::thisChat() : white(0.16));
    const qreal knob = switchHeight - 3;
    const qreal kx = isChecked() ? track.right() - 1.5 - knob : track.left() + 1.5;
    QPainterPath k;
    k.addEllipse(QRectF(kx, track.center().y() - knob / 2, knob, knob));
    p.fillPath(k, QColor(Qt::white));
}

// MARK: - ExtensionsScreen

ExtensionsScreen::ExtensionsScreen(ExtensionStore& store, QWidget* parent) : QWidget(parent), store_(store) {
    setObjectName(QStringLiteral("extensionsScreen"));
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Win::canvas());
    setPalette(pal);
    setAutoFillBackground(true);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea;
    scroll_->setObjectName(QStringLiteral("extensionsScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll_);

    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    content->setAttribute(Qt::WA_StaticContents);
    column_ = new QVBoxLayout(content);
    column_->setContentsMargins(24, 22, 24, 28);
    column_->setSpacing(18);
    column_->setAlignment(Qt::AlignTop);  // as the body's, below

    // Header: title and subtitle, a flexible space, the rescan button, bottoms aligned.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(new ScreenTitle(QStringLiteral("Skills & MCP"),
                                      QStringLiteral("What every skill, plugin and MCP server adds to your bill, from "
                                                     "the last 30 days of Claude Code.")),
                      1, Qt::AlignBottom);  // the title takes the free width, on one line where it fits
    rescan_ = new RescanButton;
    connect(rescan_, &QAbstractButton::clicked, this, [this] { store_.reload(); });
    header->addWidget(rescan_, 0, Qt::AlignBottom);
    column_->addLayout(header);

    // The report's part: tiles, controls, table, footnote.
    body_ = new QWidget;
    body_->setObjectName(QStringLiteral("extensionsBody"));
    // It draws nothing of its own: a new height redraws only what its children change.
    body_->setAttribute(Qt::WA_StaticContents);
    bodyLayout_ = new QVBoxLayout(body_);
    bodyLayout_->setContentsMargins(0, 0, 0, 0);
    bodyLayout_->setSpacing(18);
    // Laid out from the top at the height it needs: while a table shrinks, the body
    // is still the old height for a moment, and that height stays empty below
    // rather than spreading the tiles and controls (laid out and drawn twice).
    bodyLayout_->setAlignment(Qt::AlignTop);
    controls_ = controls();
    bodyLayout_->addWidget(controls_);
    auto* foot = new WrappedNote(footnoteText);
    foot->setObjectName(QStringLiteral("footnote"));
    foot->setWordWrap(true);
    foot->setFont(Style::font(11));
    QPalette fp = foot->palette();
    fp.setColor(QPalette::WindowText, Ink::tertiary());
    foot->setPalette(fp);
    footnote_ = foot;
    bodyLayout_->addWidget(footnote_);
    column_->addWidget(body_);

    // Before the first report: a spinner and a line, whether or not a scan runs.
    loadingColumn_ = new QWidget;
    loadingColumn_->setObjectName(QStringLiteral("loadingColumn"));
    auto* lc = new QVBoxLayout(loadingColumn_);
    lc->setContentsMargins(0, 80, 0, 80);
    lc->setSpacing(10);
    lc->addWidget(new Spinner(32), 0, Qt::AlignHCenter);
    auto* reading = new CellText(QStringLiteral("Reading your Claude Code history\u2026"), Style::font(12.5),
                                 Ink::secondary(), Qt::AlignHCenter);
    lc->addWidget(reading, 0, Qt::AlignHCenter);
    column_->addWidget(loadingColumn_);
    column_->addStretch(1);

    scroll_->setWidget(content);

    connect(&store_, &ExtensionStore::reportChanged, this, [this](bool animated) { refresh(animated); });
    connect(&store_, &ExtensionStore::loadingChanged, this, [this] { rescan_->setScanning(store_.loading()); });
    rescan_->setScanning(store_.loading());
    refresh(false);
}

QWidget* ExtensionsScreen::controls() {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("controls"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(12);

    auto* picker = new TabPicker;
    picker_ = picker;
    auto* ph = new QHBoxLayout(picker);
    ph->setContentsMargins(3, 3, 3, 3);
    ph->setSpacing(2);
    for (std::size_t i = 0; i < allExtTabs.size(); ++i) {
        const ExtTab t = allExtTabs[i];
        auto* b = new TabButton(t);
        connect(b, &QAbstractButton::clicked, this, [this, t] { setTab(t); });
        tabButtons_[i] = b;
        ph->addWidget(b);
    }
    h->addWidget(picker, 0, Qt::AlignVCenter);
    h->addStretch(1);

    usedOnlySwitch_ = new UsedOnlySwitch;
    connect(usedOnlySwitch_, &QAbstractButton::toggled, this, [this](bool on) { setUsedOnly(on); });
    h->addWidget(usedOnlySwitch_, 0, Qt::AlignVCenter);

    auto* field = new FilterField;
    field->setObjectName(QStringLiteral("filterField"));
    field->setFixedHeight(28);
    auto* fh = new QHBoxLayout(field);
    fh->setContentsMargins(10, 0, 10, 0);
    fh->setSpacing(6);
    fh->addWidget(new SymbolView(QStringLiteral("magnifyingglass"), 11, Ink::tertiary(), QSizeF(13, 13)), 0, Qt::AlignVCenter);
    filter_ = new QLineEdit;
    filter_->setObjectName(QStringLiteral("filter"));
    filter_->setPlaceholderText(QStringLiteral("Filter"));
    filter_->setFrame(false);
    filter_->setFont(Style::font(12));
    filter_->setFixedWidth(140);
    filter_->setAttribute(Qt::WA_MacShowFocusRect, false);
    QPalette lp = filter_->palette();
    lp.setColor(QPalette::Base, Qt::transparent);
    lp.setColor(QPalette::Text, Ink::primary());
    lp.setColor(QPalette::PlaceholderText, Ink::tertiary());
    filter_->setPalette(lp);
    filter_->setTextMargins(0, 0, 0, 0);
    connect(filter_, &QLineEdit::textChanged, this, [this](const QString& text) { setQuery(text); });
    field->setEdit(filter_);
    fh->addWidget(filter_, 0, Qt::AlignVCenter);
    h->addWidget(field, 0, Qt::AlignVCenter);
    return row;
}

void ExtensionsScreen::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Coming into view (not a window being restored) checks whether the report is due.
    if (!e->spontaneous()) store_.loadIfNeeded();
}

void ExtensionsScreen::setTab(ExtTab tab) {
    if (tab_ == tab) return;
    tab_ = tab;
    updateTabs(true);
    rebuildTable();
}

void ExtensionsScreen::setQuery(const QString& query) {
    if (query_ == query) return;
    query_ = query;
    if (filter_ && filter_->text() != query) filter_->setText(query);
    rebuildTable();
    // The page takes the table's new height now, from the table outwards, and the
    // rows just shown mark where they are drawn now, so the next frame draws the
    // table once, already in place, rather than a second time after it.
    for (QWidget* w : {table_, body_, scroll_->widget(), scroll_->viewport(), static_cast<QWidget*>(scroll_)})
        if (w) QCoreApplication::sendPostedEvents(w, QEvent::LayoutRequest);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateLater);
}

void ExtensionsScreen::setUsedOnly(bool on) {
    if (usedOnly_ == on) return;
    usedOnly_ = on;
    if (usedOnlySwitch_ && usedOnlySwitch_->isChecked() != on) usedOnlySwitch_->setChecked(on);
    rebuildTable();
}

std::int64_t ExtensionsScreen::count(ExtTab tab) const {
    const auto& r = store_.report();
    if (!r) return 0;
    switch (tab) {
    case ExtTab::skills: return static_cast<std::int64_t>(r->skills.size());
    case ExtTab::mcp: return static_cast<std::int64_t>(r->mcpServers.size());
    case ExtTab::plugins: return static_cast<std::int64_t>(r->plugins.size());
    }
    return 0;
}

QString ExtensionsScreen::folded(const QString& text) {
    // Full case folding, where one letter may fold to several ("ß" to "ss");
    // Qt's own folding maps one letter to one.
    if (text.isEmpty()) return text;
    const auto* source = reinterpret_cast<const UChar*>(text.utf16());
    QString out(text.size() + 8, Qt::Uninitialized);
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = u_strFoldCase(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), source,
                              static_cast<int32_t>(text.size()), U_FOLD_CASE_DEFAULT, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(n);
        status = U_ZERO_ERROR;
        n = u_strFoldCase(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), source,
                          static_cast<int32_t>(text.size()), U_FOLD_CASE_DEFAULT, &status);
    }
    if (U_FAILURE(status)) return text.toCaseFolded();
    out.resize(n);
    return out;
}

bool ExtensionsScreen::passes(const QString& foldedName, const QString& foldedQuery, std::int64_t uses) const {
    if (!foldedQuery.isEmpty() && !foldedName.contains(foldedQuery)) return false;
    return !usedOnly_ || uses > 0;
}

template <typename T>
ExtensionsScreen::Records<T> ExtensionsScreen::recordsOf(const std::vector<T>& records,
                                                         const std::function<std::string(const T&)>& name) {
    Records<T> out;
    out.all = std::make_shared<const std::vector<T>>(records);
    out.foldedNames.reserve(records.size());
    for (const auto& r : records) out.foldedNames.push_back(folded(q(name(r))));
    // The bars' scale is the costliest record of the kind, filtered or not.
    out.maxCost = largestCost(records);
    return out;
}

template <typename T>
std::vector<std::uint32_t> ExtensionsScreen::shown(const Records<T>& records) const {
    std::vector<std::uint32_t> out;
    if (!records.all) return out;
    const auto& all = *records.all;
    out.reserve(all.size());
    // The query is folded once a key, the names once a report.
    const QString query = folded(query_);
    for (std::uint32_t i = 0; i < all.size(); ++i)
        if (passes(records.foldedNames[i], query, all[i].uses)) out.push_back(i);
    return out;
}

std::array<ExtensionsScreen::Tile, 4> ExtensionsScreen::summaryTiles(const Report& report) {
    using RozuVadi::Format::tokens;
    using RozuVadi::Format::usd;
    std::int64_t usedSkills = 0, usedServers = 0;
    for (const auto& s : report.skills)
        if (s.uses > 0) ++usedSkills;
    for (const auto& m : report.mcpServers)
        if (m.uses > 0) ++usedServers;
    const RozuVadi::SkillInfo* topSkill = nullptr;
    for (const auto& s : report.skills)
        if (s.cost > 0) {
            topSkill = &s;
            break;
        }
    const RozuVadi::MCPInfo* topServer = nullptr;
    for (const auto& m : report.mcpServers)
        if (m.cost > 0) {
            topServer = &m;
            break;
        }
    const RozuVadi::SkillInfo* heaviest = nullptr;
    for (const auto& s : report.skills)
        if (!heaviest || s.loadTokens > heaviest->loadTokens) heaviest = &s;

    std::array<Tile, 4> tiles;
    tiles[0] = {QStringLiteral("Skills + MCP \u00B7 30 days"), q(usd(report.totalCost())),
                QString::number(usedSkills) + QStringLiteral(" skills, ") + QString::number(usedServers) +
                    QStringLiteral(" servers used"),
                QStringLiteral("sum")};
    tiles[1] = {QStringLiteral("Costliest skill"), topSkill ? q(usd(topSkill->cost)) : dash,
                topSkill ? q(topSkill->name) + QStringLiteral(" \u00B7 ") + QString::number(topSkill->uses) +
                               QStringLiteral("\u00D7")
                         : QStringLiteral("No skills used"),
                QStringLiteral("flame")};
    tiles[2] = {QStringLiteral("Costliest MCP server"), topServer ? q(usd(topServer->cost)) : dash,
                topServer ? q(topServer->name) + QStringLiteral(" \u00B7 ") + QString::number(topServer->uses) +
                                QStringLiteral(" calls")
                          : QStringLiteral("No MCP calls"),
                QStringLiteral("server.rack")};
    tiles[3] = {QStringLiteral("Heaviest skill to load"),
                heaviest ? q(tokens(heaviest->loadTokens)) + QStringLiteral(" tok") : dash,
                heaviest ? q(heaviest->name) : QString(), QStringLiteral("scalemass")};
    return tiles;
}

QWidget* ExtensionsScreen::summary(const Report& report) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("summary"));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(12);
    for (const auto& t : summaryTiles(report)) h->addWidget(new ExtStat(t.title, t.value, t.sub, t.icon), 1);
    return row;
}

void ExtensionsScreen::updateTabs(bool animated) {
    for (std::size_t i = 0; i < allExtTabs.size(); ++i) {
        static_cast<TabButton*>(tabButtons_[i])->set(count(allExtTabs[i]), allExtTabs[i] == tab_);
        if (allExtTabs[i] == tab_)
            static_cast<TabPicker*>(picker_)->select(
                tabButtons_[i], animated && isVisible() && !Style::isSnapshot(this) && !Style::reduceMotion());
    }
}

void ExtensionsScreen::rebuildTable(bool anew) {
    const auto& r = store_.report();
    if (r && table_ && !anew && tableTab_ == tab_) {
        switch (tab_) {
        case ExtTab::skills:
            static_cast<SkillsTable*>(table_)->setRecords(skills_.all, shown(skills_), skills_.maxCost);
            break;
        case ExtTab::mcp:
            static_cast<MCPTable*>(table_)->setRecords(servers_.all, shown(servers_), servers_.maxCost);
            break;
        case ExtTab::plugins:
            static_cast<PluginsTable*>(table_)->setRecords(plugins_.all, shown(plugins_), plugins_.maxCost);
            break;
        }
        return;
    }
    QWidget* built = nullptr;
    if (r) {
        switch (tab_) {
        case ExtTab::skills: built = new SkillsTable(skills_.all, shown(skills_), skills_.maxCost); break;
        case ExtTab::mcp: built = new MCPTable(servers_.all, shown(servers_), servers_.maxCost); break;
        case ExtTab::plugins: built = new PluginsTable(plugins_.all, shown(plugins_), plugins_.maxCost); break;
        }
        tableTab_ = tab_;
    }
    if (table_) {
        bodyLayout_->removeWidget(table_);
        table_->hide();
        table_->deleteLater();
        table_ = nullptr;
    }
    if (built) {
        table_ = built;
        // Between the controls and the footnote.
        bodyLayout_->insertWidget(bodyLayout_->indexOf(footnote_), table_);
        // Shown now, not on the next turn of the event loop, so it is laid out with the rest at once.
        table_->show();
    }
}

void ExtensionsScreen::refresh(bool animated) {
    const auto& r = store_.report();
    const bool replacing = summary_ != nullptr;
    loadingColumn_->setVisible(!r);
    body_->setVisible(bool(r));
    if (summary_) {
        bodyLayout_->removeWidget(summary_);
        summary_->hide();
        summary_->deleteLater();
        summary_ = nullptr;
    }
    if (r) {
        summary_ = summary(*r);
        bodyLayout_->insertWidget(0, summary_);
        summary_->show();
    }
    // The records as the tables list them, copied once per report.
    skills_ = {};
    servers_ = {};
    plugins_ = {};
    if (r) {
        skills_ = recordsOf<RozuVadi::SkillInfo>(r->skills, [](const auto& s) { return s.name; });
        servers_ = recordsOf<RozuVadi::MCPInfo>(r->mcpServers, [](const auto& m) { return m.name; });
        plugins_ = recordsOf<RozuVadi::PluginInfo>(r->plugins, [](const auto& p) { return p.id; });
    }
    updateTabs(false);
    rebuildTable(true);
    if (animated && r) fadeIn(body_, replacing ? 0.5 : 0.0);
}

namespace {

// The part of `w` that its ancestors leave in view, in `w`'s coordinates.
QRect visiblePart(const QWidget* w) {
    QRect seen = w->rect();
    QPoint offset(0, 0);
    for (const QWidget* a = w; !a->isWindow() && a->parentWidget();) {
        offset += a->pos();
        a = a->parentWidget();
        seen &= a->rect().translated(-offset);
    }
    return seen;
}

// Covers the visible part of the report with a picture of it taken once, drawn
// over the canvas at the fade's opacity: each frame is one picture drawn, where
// a veil over the live widgets would have every row under it drawn again.
class FadeVeil : public QWidget {
public:
    FadeVeil(QWidget* parent, QPixmap shot) : QWidget(parent), shot_(std::move(shot)) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // It paints every pixel, so nothing under it is drawn again while it fades.
        setAttribute(Qt::WA_OpaquePaintEvent);
        setObjectName(QStringLiteral("fadeVeil"));
    }
    qreal opacity = 1;  // of the canvas over the report

protected:
    void paintEvent(QPaintEvent* e) override {
        QPainter p(this);
        p.fillRect(e->rect(), Win::canvas());
        p.setOpacity(1 - std::clamp(opacity, 0.0, 1.0));
        p.drawPixmap(0, 0, shot_);
    }

private:
    QPixmap shot_;
};

}  // namespace

void ExtensionsScreen::fadeIn(QWidget* w, qreal from) {
    if (Style::isSnapshot(this) || Style::reduceMotion() || !isVisible()) return;
    if (auto* old = w->findChild<QWidget*>(QStringLiteral("fadeVeil"), Qt::FindDirectChildrenOnly)) delete old;
    // The new report laid out now, so the picture shows it as it will stand:
    // its layout, the page's, and the scrolling area that sizes the page.
    for (int pass = 0; pass < 2; ++pass)
        for (QWidget* a = w; a && !a->isWindow(); a = a->parentWidget()) {
            if (a->layout()) a->layout()->activate();
            if (auto* area = qobject_cast<QAbstractScrollArea*>(a)) {
                QEvent request(QEvent::LayoutRequest);
                QCoreApplication::sendEvent(area, &request);
            }
        }
    const QRect shown = visiblePart(w);
    if (shown.isEmpty()) return;
    auto* veil = new FadeVeil(w, w->grab(shown));
    veil->opacity = 1 - from;
    veil->setGeometry(shown);
    veil->raise();
    veil->show();
    auto* fade = new QVariantAnimation(veil);
    fade->setDuration(ExtensionStore::fadeMs);
    fade->setStartValue(1 - from);
    fade->setEndValue(0.0);
    fade->setEasingCurve(QEasingCurve::OutCubic);
    connect(fade, &QVariantAnimation::valueChanged, veil, [veil, w](const QVariant& v) {
        // Scrolled or resized meanwhile: the picture no longer matches; the report shows as it is.
        if (visiblePart(w) != veil->geometry()) {
            veil->hide();
            veil->deleteLater();
            return;
        }
        veil->opacity = v.toReal();
        veil->update();
    });
    connect(fade, &QVariantAnimation::finished, veil, [veil] { veil->deleteLater(); });
    fade->start();
}

}  // namespace Tollbeam
