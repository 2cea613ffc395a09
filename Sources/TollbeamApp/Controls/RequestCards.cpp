/*
 * Builds the cards that put a request before the user and send back what was chosen.
 * makeRequestCard picks the card by the request's kind; a card keeps its own copy of the request
 * and the actions, and its buttons call respond, dismiss or openHost on them. Long input is
 * bounded on the way: details are cut to what a few lines can show, and the question list measures
 * entries it has not made and builds them as they scroll into view. Picks are stored by question
 * text, so questions with the same text share them.
 */
#include "Controls/RequestCards.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "Controls/CardControls.hpp"
#include "Controls/Controls.hpp"
#include "Controls/EdgeFade.hpp"
#include "Controls/Icons.hpp"
#include "Controls/OneLine.hpp"
#include "Controls/Theme.hpp"
#include "Model/AnswerErrors.hpp"
#include "Model/HooksStatus.hpp"
#include "Model/RequestShape.hpp"

namespace Tollbeam {

using RozuVadi::Bridge::Kind;
using RozuVadi::Bridge::Question;
using RozuVadi::Bridge::Request;
using RozuVadi::Bridge::Response;

namespace Cards {

namespace {
// The cleaned start of a detail and how many of its bytes were read for it.
// The line shows at most three lines: only the start of a long detail is
// cleaned, as much as any card width can show (its block still sees that text
// was left out).
std::string cleanedStart(const std::string& detail, std::size_t& read) {
    const std::size_t budget = blockTextReach(3);
    std::string kept;
    // Room for the budget and the trailing bytes of the character that crosses it.
    kept.reserve(std::min(detail.size(), budget + 4));
    std::size_t i = 0;
    for (; i < detail.size(); ++i) {
        char c = detail[i];
        // Stops only at a byte that begins a character: continuation bytes (10xxxxxx) still pass.
        // If the first byte of a two-byte "é" fills the budget, its second is kept too, and the
        // result ends one byte over with the character whole.
        if (kept.size() >= budget && (static_cast<unsigned char>(c) & 0xC0) != 0x80) break;
        // Removing every "**" first and then every "`" comes to this one pass.
        if (c == '*' && i + 1 < detail.size() && detail[i + 1] == '*') {
            ++i;
            continue;
        }
        // Two stars that meet only because a backtick between them went stay: "*`*" becomes "**".
        if (c == '`') continue;
        if (c == '\n') c = ' ';
        kept.push_back(c);
    }
    // Counts bytes of the original, dropped markers included: "**a`b" reads five and keeps two.
    read = i;
    return kept;
}
}  // namespace

// Shortens the detail in place, so whoever needs the whole of it has to take it beforehand. A
// request without a detail, or with one short enough, is left as it is.
void trimForCards(RozuVadi::Bridge::Request& r) {
    if (!r.detail) return;
    std::string& detail = *r.detail;
    std::size_t read = 0;
    // Run for `read` alone. A detail full of markers takes more bytes to fill three lines than the
    // lines hold, and a cut by the budget only would lose text that cleanDetail still shows.
    cleanedStart(detail, read);
    // The most any card reads (a plan's six lines, or a finished card's line),
    // and a few bytes more, so each still sees that text was left out.
    const std::size_t keep = std::max(blockTextReach(6), read) + 8;
    if (detail.size() > keep) detail = utf8Prefix(detail, keep);
}

// Gives a finished card's detail as cleaned text with the space at both ends trimmed. Line feeds
// have become spaces by then, so leading and trailing ones go as well: a line feed followed by "
// `ls`  " comes out as "ls". A detail of nothing but space gives an empty string, for which
// FinishedCard adds no line.
QString cleanDetail(const std::string& detail) {
    std::size_t read = 0;
    QString t = QString::fromStdString(cleanedStart(detail, read));
    // Horizontal space only: tabs and space separators, never line breaks.
    auto horizontal = [](QChar c) {
        return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
    };
    qsizetype from = 0, to = t.size();
    while (from < to && horizontal(t[from])) ++from;
    while (to > from && horizontal(t[to - 1])) --to;
    return t.mid(from, to - from);
}

// Joins the picks in the order the question lists its options, not the order they were clicked:
// options A, B, C with C and A picked give "A, C". A pick that is not among the options is
// ignored, and a question without picks gets an empty value rather than no entry.
std::map<std::string, std::string> answers(const Request& r, const Picks& picks) {
    std::map<std::string, std::string> out;
    for (const Question& q : r.questions) {
        // The question's text is the key, so of several questions with the same text the first
        // one's options decide the value.
        if (out.count(q.question)) continue;
        const auto it = picks.find(q.question);
        std::string value;
        std::set<std::string> used;
        if (it != picks.end()) {
            for (const std::string& o : q.options) {
                // An option listed twice is joined once.
                if (!it->second.count(o) || !used.insert(o).second) continue;
                if (!value.empty()) value += ", ";
                value += o;
            }
        }
        out.emplace(q.question, std::move(value));
    }
    return out;
}

// Either source is enough for the warning. The field counts only for the two shell tools, and only
// when it is marked as JSON and its text is exactly "true".
bool runsOutsideSandbox(const Request& r) {
    if (r.outsideSandbox) return true;
    // The field itself says so as well, when it came along.
    if (r.toolName != "Bash" && r.toolName != "PowerShell") return false;
    return std::any_of(r.inputFields.begin(), r.inputFields.end(), [](const RozuVadi::Bridge::InputField& f) {
        return f.key == "dangerouslyDisableSandbox" && f.json && f.text == "true";
    });
}

// Carries the request's id and the decision, nothing else; callers fill in alwaysAllow or answers
// before they pass it on.
Response response(const Request& r, Response::Decision d) { return Response(r.id, d, std::nullopt, std::nullopt, std::nullopt); }

}  // namespace Cards

namespace {

QVBoxLayout* column(QWidget* w, int spacing) {
    auto* box = new QVBoxLayout(w);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(spacing);
    return box;
}

// Has no parent yet: the caller hands it over with addLayout, and from then on the outer layout
// owns it.
QHBoxLayout* row(int spacing) {
    auto* r = new QHBoxLayout;
    r->setContentsMargins(0, 0, 0, 0);
    r->setSpacing(spacing);
    return r;
}

PillButton* button(const QString& title, PillButton::Style style, const char* name, std::function<void()> action,
                   QWidget* parent) {
    auto* b = new PillButton(title, style, false, std::move(action), parent);
    b->setObjectName(QLatin1String(name));
    return b;
}

// The line that says why the last answer to a request was not sent; hidden
// while there is none. One line: a long reason gives way in its middle, and
// the whole of it is the tooltip.
class SendError final : public QWidget {
public:
    SendError(std::string id, QWidget* parent) : QWidget(parent), id_(std::move(id)) {
        setObjectName(QStringLiteral("sendError"));
        // Ignoring the width hint keeps a long reason from widening the card; paintEvent shortens
        // the text to the width it is given.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        // The signal comes for every request's id, so others are passed over. With `this` as the
        // context, the connection ends with the widget.
        connect(&AnswerErrors::shared(), &AnswerErrors::changed, this, [this](const QString& id) {
            if (id.toStdString() == id_) refresh();
        });
        // Picks up a reason that was stored before this card was made.
        refresh();
    }
    QSize sizeHint() const override {
        const QFontMetricsF m(Style::font(10.5, QFont::Medium));
        return QSize(int(std::ceil(m.horizontalAdvance(text_))), int(std::ceil(m.height())));
    }
    QSize minimumSizeHint() const override { return QSize(0, sizeHint().height()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setFont(Style::font(10.5, QFont::Medium));
        p.setPen(Ink::warn());
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetricsF(p.font()).elidedText(text_, Qt::ElideMiddle, width()));
    }

private:
    // The text alone decides visibility. While hidden, the line takes no room in the card's
    // column.
    void refresh() {
        text_ = AnswerErrors::shared().line(id_);
        setAccessibleName(text_);
        setToolTip(text_);
        setVisible(!text_.isEmpty());
        updateGeometry();
        update();
    }
    std::string id_;
    QString text_;
};

}  // namespace

// ---- PermissionCard -------------------------------------------------------------

PermissionCard::PermissionCard(Request r, RequestActions actions, QWidget* parent)
    : QWidget(parent), r_(std::move(r)), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("permissionCard"));
    // A plan gets its own button titles, six lines of detail instead of four, and no "Always
    // allow".
    const bool plan = Cards::isPlanApproval(r_);
    auto* box = column(this, 10);
    box->addWidget(new CardTitle(blockText(r_.title, 2), this));
    if (Cards::runsOutsideSandbox(r_)) {
        auto* warning = new ClampedText(QStringLiteral("Runs outside the sandbox"), Style::font(11.5, QFont::Medium),
                                        Ink::warn(), 1, this);
        warning->setObjectName(QStringLiteral("sandboxWarning"));
        box->addWidget(warning);
    }
    if ((r_.detail && !r_.detail->empty()) || !r_.inputFields.empty()) {
        auto* well = new DetailWell(RequestShape::composeDetail(r_), RequestShape::wholeDetail(r_.id), !plan,
                                    plan ? 6 : 4, this);
        if (r_.detailOmitted) well->setOmitted(*r_.detailOmitted);
        box->addWidget(well);
        // Opened whole, the detail takes the room the buttons leave: where the
        // card's height is given (the island) it scrolls in it; elsewhere the
        // card grows.
        connect(well, &DetailWell::openChanged, this, [box, well](bool open) {
            // The item right after the well has to be the spacer added below: the two trade the
            // stretch between them. The spacer is looked up when the signal comes, by which time
            // it is in the layout, though this connection is made earlier.
            box->setStretchFactor(well, open ? 1 : 0);
            box->setStretch(box->indexOf(well) + 1, open ? 0 : 1);
        });
    }
    box->addStretch(1);
    box->addWidget(new SendError(r_.id, this));

    auto* buttons = row(8);
    buttons->addWidget(button(QStringLiteral("Answer in Claude"), PillButton::Style::quiet, "answerInClaude",
                              [this] {
                                  // Copies on the stack, because openHost may lead to this card
                                  // being deleted; dismiss then still has its request and its
                                  // function. The other buttons call through a temporary copy of
                                  // the actions for the same reason.
                                  const Request r = r_;
                                  const RequestActions a = actions_;
                                  a.openHost(r);
                                  a.dismiss(r);
                              },
                              this));
    buttons->addStretch(1);
    buttons->addWidget(button(plan ? QStringLiteral("Keep planning") : QStringLiteral("Deny"),
                              PillButton::Style::secondary, "deny",
                              [this] { RequestActions(actions_).respond(Cards::response(r_, Response::Decision::deny)); }, this));
    // Offered only where the request allows it. The answer is an ordinary allow with one more flag
    // set.
    if (r_.canAlwaysAllow && !plan) {
        buttons->addWidget(button(QStringLiteral("Always allow"), PillButton::Style::secondary, "alwaysAllow",
                                  [this] {
                                      Response answer = Cards::response(r_, Response::Decision::allow);
                                      answer.alwaysAllow = true;
                                      RequestActions(actions_).respond(answer);
                                  },
                                  this));
    }
    buttons->addWidget(button(plan ? QStringLiteral("Approve") : QStringLiteral("Allow"), PillButton::Style::primary,
                              "allow", [this] { RequestActions(actions_).respond(Cards::response(r_, Response::Decision::allow)); },
                              this));
    box->addLayout(buttons);
}

// ---- QuestionCard ---------------------------------------------------------------

// The questions of a card in a column (spacing 12, inset 10 at the trailing
// edge and 6 at the bottom). An entry is made when it first comes into view;
// until then it is only measured, so thousands of questions cost what the
// visible ones cost.
class QuestionList final : public QWidget {
public:
    static constexpr int spacing = 12;
    static constexpr int trailing = 10;
    static constexpr int bottom = 6;
    using Make = std::function<QWidget*(std::size_t, QWidget*)>;
    using Measure = std::function<int(std::size_t, int)>;

    // Calls `measure` and `make` before it returns, so whatever they read must be ready by then.
    QuestionList(std::size_t count, Measure measure, Make make, QWidget* parent = nullptr)
        : QWidget(parent), measure_(std::move(measure)), make_(std::move(make)), entries_(count, nullptr) {
        setObjectName(QStringLiteral("questionContent"));
        // The list has no layout, so the scroll area goes by this flag when it decides whether to
        // ask heightForWidth how tall the content is.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        // Before the first layout: the entries at the top, at the width a card offers unasked.
        build(400, QRect(0, 0, 400, FlowChips::eagerHeight));
    }
    const std::vector<QWidget*>& entries() const { return entries_; }

    // An entry's height may have changed (its picks did).
    void remeasure(std::size_t i) {
        // Forgets this one height; the others stay valid because heightsWidth_ is untouched.
        // Resetting measuredWidth_ makes the next measure work out the tops again, as every entry
        // below may move.
        if (i < heights_.size()) heights_[i] = -1;
        measuredWidth_ = -1;
        updateGeometry();
        if (isVisible()) place();
    }

    // Makes the entries in view, and the chips in view within them.
    void showVisible() {
        // Comes first: it measures at the current width, which the tops used below depend on.
        place();
        const QRect area = visibleArea(this);
        build(width(), area);
        // Only the entries in view can have chips in view to make.
        if (area.isEmpty()) return;
        for (std::size_t i = firstIn(area); i < entries_.size() && tops_[i] <= area.bottom(); ++i)
            if (entries_[i])
                for (auto* chips : entries_[i]->findChildren<FlowChips*>(Qt::FindDirectChildrenOnly))
                    chips->showVisible();
    }

    bool hasHeightForWidth() const override { return true; }
    // Fills the caches although it is const. A question about another width overwrites tops and
    // heights, which is why place and build measure again at their own width before they use them.
    int heightForWidth(int width) const override {
        measure(width);
        return total_;
    }
    QSize sizeHint() const override { return QSize(400, heightForWidth(400)); }
    QSize minimumSizeHint() const override { return QSize(0, 0); }

protected:
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        showVisible();
    }
    void showEvent(QShowEvent* e) override {
        QWidget::showEvent(e);
        showVisible();
    }

private:
    // Tops and heights of every entry at `width`, measured once per width.
    void measure(int width) const {
        // Two widths are remembered. Heights hold for the inner width and survive a remeasure of
        // one entry, while tops and total are worked out again whenever measuredWidth_ does not
        // match.
        if (measuredWidth_ == width) return;
        const int inner = std::max(width - trailing, 1);
        if (heightsWidth_ != inner) {
            heights_.assign(entries_.size(), -1);
            heightsWidth_ = inner;
        }
        tops_.resize(entries_.size());
        int y = 0;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (heights_[i] < 0) heights_[i] = measure_(i, inner);
            tops_[i] = y;
            y += heights_[i] + spacing;
        }
        // The gap after the last entry is taken off again. Heights 40 and 60 give tops 0 and 52, y
        // ends at 124, and the total is 124 - 12 + 6 = 118.
        total_ = (entries_.empty() ? 0 : y - spacing) + bottom;
        measuredWidth_ = width;
    }
    // Moves the entries made so far; the others get their geometry when build makes them.
    void place() {
        measure(width());
        const int inner = std::max(width() - trailing, 1);
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i]) entries_[i]->setGeometry(0, tops_[i], inner, heights_[i]);
    }
    void build(int width, const QRect& area) {
        if (area.isEmpty()) return;
        measure(width);
        const int inner = std::max(width - trailing, 1);
        // Stops at the first top below the area, so the cost follows what is in view and not the
        // number of questions.
        for (std::size_t i = firstIn(area); i < entries_.size() && tops_[i] <= area.bottom(); ++i) {
            if (entries_[i]) continue;
            QWidget* entry = make_(i, this);
            entry->setGeometry(0, tops_[i], inner, heights_[i]);
            entries_[i] = entry;
            // A child made after its parent was shown stays hidden until it is shown itself; one
            // made earlier appears along with the parent.
            if (isVisible()) entry->show();
        }
    }

    // Tops grow down the column: the first entry that reaches the area.
    std::size_t firstIn(const QRect& area) const {
        // Finds the last entry whose top is at or above the area's. With tops 0, 52 and 124 and an
        // area starting at 60, the search stops at 124 and one step back gives entry 1. The tops
        // must have been measured.
        auto first = std::upper_bound(tops_.begin(), tops_.end(), area.top());
        return first == tops_.begin() ? 0 : std::size_t(first - tops_.begin()) - 1;
    }

    Measure measure_;
    Make make_;
    // Null until the entry is made; the list, as parent, owns the widget.
    std::vector<QWidget*> entries_;
    // -1 marks a height still to be measured.
    mutable std::vector<int> heights_;
    mutable int heightsWidth_ = -1;
    mutable std::vector<int> tops_;
    mutable int total_ = 0;
    mutable int measuredWidth_ = -1;
};

namespace {
// Used both to measure a question and to draw it; with two different fonts an entry's reserved
// height would not fit its text.
QFont questionFont() { return Style::font(13, QFont::Medium); }
// picksOf returns a reference, so the empty result has to be an object that outlives the call.
const std::set<std::string> kNoPicks;
}  // namespace

const std::set<std::string>& QuestionCard::picksOf(const Question& q) const {
    const auto it = picks_.find(q.question);
    return it == picks_.end() ? kNoPicks : it->second;
}

// Called by the list when entry i first comes into view. The chips start with the picks already
// stored, which may exist before the entry does if a question with the same text was answered
// further up.
QWidget* QuestionCard::makeEntry(std::size_t i, QWidget* parent) {
    const Question& q = r_.questions[i];
    auto* entry = new QWidget(parent);
    auto* entryBox = column(entry, 6);
    auto* text = new ClampedText(texts_[i], questionFont(), Ink::primary(), 0, entry);
    text->setObjectName(QStringLiteral("questionText"));
    entryBox->addWidget(text);
    // Captures the index and looks the question up at the click, in the card's own copy of the
    // request.
    auto* chips = new FlowChips(q.options, picksOf(q), [this, i](const std::string& o) { toggle(r_.questions[i], o); },
                                entry);
    entryBox->addWidget(chips);
    // From here on measureEntry asks the widget itself, and refresh reaches the chips.
    entries_[i] = entry;
    chips_[i] = chips;
    return entry;
}

// An entry not made yet is worked out from the same text, font and options that makeEntry uses,
// and the 6 is the spacing of its column. A change to the entry's layout has to be made in both
// places, or entries would be placed with the wrong height.
int QuestionCard::measureEntry(std::size_t i, int width) const {
    if (entries_[i]) return entries_[i]->heightForWidth(width);
    const Question& q = r_.questions[i];
    return ClampedText::heightFor(texts_[i], questionFont(), 0, width) + 6 +
           FlowChips::heightFor(q.options, picksOf(q), width);
}

QuestionCard::QuestionCard(Request r, RequestActions actions, QWidget* parent)
    : QWidget(parent), r_(std::move(r)), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("questionCard"));
    auto* box = column(this, 9);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("questionScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(255,255,255,60); border-radius: 3px; min-height: 20px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));

    const std::size_t count = r_.questions.size();
    // Texts, entries and chips must have their full size before the list is created: its
    // constructor already calls measureEntry and makeEntry, which index into them.
    texts_.reserve(count);
    for (const Question& q : r_.questions) texts_.push_back(prose(blockText(q.question, 0)));
    entries_.assign(count, nullptr);
    chips_.assign(count, nullptr);
    // list_ itself is still unset while these callbacks first run, so neither of them may use it.
    list_ = new QuestionList(
        count, [this](std::size_t i, int width) { return measureEntry(i, width); },
        [this](std::size_t i, QWidget* parent) { return makeEntry(i, parent); });
    scroll_->setWidget(list_);
    // The list, the viewport and the scroll area paint nothing: whatever the card
    // lies on shows between the rows. None of them may claim to be opaque
    // (setWidget turns the list's fill on), or nothing would be drawn under
    // them, and a scroll would copy old pixels instead of drawing the rows anew.
    for (QWidget* w : {static_cast<QWidget*>(scroll_), scroll_->viewport(), static_cast<QWidget*>(list_)})
        w->setAutoFillBackground(false);
    // Scrolling neither resizes nor shows the list again, so this is what makes the entries that
    // come into view.
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, list_, &QuestionList::showVisible);
    // Content that scrolls under the last 14 pt fades into the backdrop.
    fade_ = new EdgeFade(fade, scroll_->viewport());
    fade_->setObjectName(QStringLiteral("questionFade"));
    box->addWidget(scroll_, 1);
    box->addWidget(new SendError(r_.id, this));

    auto* buttons = row(8);
    buttons->addWidget(button(QStringLiteral("Answer in Claude"), PillButton::Style::quiet, "answerInClaude",
                              [this] {
                                  const Request r = r_;
                                  const RequestActions a = actions_;
                                  a.openHost(r);
                                  a.dismiss(r);
                              },
                              this));
    buttons->addStretch(1);
    // A single question needs no count; refresh checks for the missing label.
    if (r_.questions.size() >= 2) {
        progress_ = new TabularText({}, Style::font(10.5), Ink::tertiary(), this);
        progress_->setObjectName(QStringLiteral("progress"));
        buttons->addWidget(progress_);
    }
    send_ = button(QStringLiteral("Send"), PillButton::Style::primary, "send",
                   [this] {
                       // Checked again at the press, so that no partly answered request is sent
                       // whatever state the button is in.
                       if (!complete()) return;
                       Response answer = Cards::response(r_, Response::Decision::answer);
                       answer.answers = Cards::answers(r_, picks_);
                       RequestActions(actions_).respond(answer);
                   },
                   this);
    buttons->addWidget(send_);
    box->addLayout(buttons);
    // Last, because it needs send_ and the progress label: it sets the first count and whether
    // Send is enabled.
    refresh();
}

// With no questions at all this holds, 0 of 0, and Send is enabled.
bool QuestionCard::complete() const { return answered() == int(r_.questions.size()); }

// Counts questions, not distinct texts: one pick answers two questions that share a text. A set
// emptied by taking back its last pick does not count.
int QuestionCard::answered() const {
    int n = 0;
    for (const Question& q : r_.questions) {
        const auto it = picks_.find(q.question);
        if (it != picks_.end() && !it->second.empty()) ++n;
    }
    return n;
}

void QuestionCard::toggle(const Question& q, const std::string& o) {
    std::set<std::string> current;
    if (auto it = picks_.find(q.question); it != picks_.end()) current = it->second;
    if (q.multiSelect) {
        // erase returns 0 when the option was not picked, and then it is added; otherwise the
        // click has taken it back.
        if (!current.erase(o)) current.insert(o);
    } else {
        // A single choice replaces the earlier one, and clicking the picked option again leaves it
        // picked.
        current = {o};
    }
    picks_[q.question] = std::move(current);
    // Entries that share the question's text share its picks.
    for (std::size_t i = 0; i < r_.questions.size(); ++i)
        if (r_.questions[i].question == q.question) list_->remeasure(i);
    refresh();
}

void QuestionCard::refresh() {
    // Entries not made yet have no chips to update; makeEntry gives them the current picks.
    for (std::size_t i = 0; i < chips_.size() && i < r_.questions.size(); ++i)
        if (chips_[i]) chips_[i]->setSelected(picksOf(r_.questions[i]));
    if (progress_) progress_->setText(tr("%1 of %2 answered").arg(answered()).arg(r_.questions.size()));
    send_->setDisabled(!complete());
}

// The card holds no colour of its own: the fade keeps it, and backdrop reads it from there.
void QuestionCard::setBackdrop(const QColor& colour) {
    fade_->setColour(colour);
}

QColor QuestionCard::backdrop() const { return fade_->colour(); }

// ---- FinishedCard ---------------------------------------------------------------

FinishedCard::FinishedCard(Request r, RequestActions actions, QWidget* parent)
    : QWidget(parent), r_(std::move(r)), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("finishedCard"));
    // A budget request shows its title and a warning symbol alone, with neither detail nor button.
    const bool budget = r_.kind == Kind::budget;
    symbol_ = budget ? QStringLiteral("gauge.with.dots.needle.67percent") : QStringLiteral("checkmark.circle.fill");
    auto* box = column(this, 8);
    auto* header = row(8);
    auto* icon = new SymbolView(symbol_, 14, budget ? Ink::warn() : Ink::thisChat(), this);
    icon->setObjectName(QStringLiteral("symbol"));
    header->addWidget(icon, 0, Qt::AlignVCenter);
    header->addWidget(new CardTitle(blockText(r_.title, 2), this), 1, Qt::AlignVCenter);
    box->addLayout(header);
    if (!budget && r_.detail) {
        const QString detail = Cards::cleanDetail(*r_.detail);
        if (!detail.isEmpty()) {
            auto* line = new ClampedText(QString(), Style::font(11.5), Ink::secondary(), 3, this);
            // Set after construction to pass the text with its marks, so characters that draw
            // nothing show up here too.
            line->setText(codeText(detail));
            line->setObjectName(QStringLiteral("detail"));
            box->addWidget(line);
        }
    }
    box->addStretch(1);
    if (!budget) {
        auto* buttons = row(6);
        buttons->addStretch(1);
        // The agent's name comes with the request, so it is cut to 256 bytes and put on one line
        // before it becomes a button title.
        buttons->addWidget(button(QStringLiteral("Open ") + oneLine(utf8Prefix(r_.agent, 256)),
                                  PillButton::Style::secondary, "open", [this] { RequestActions(actions_).openHost(Request(r_)); }, this));
        box->addLayout(buttons);
    }
}

// ---- ConnectCard ----------------------------------------------------------------

ConnectCard::ConnectCard(Request r, RequestActions actions, QWidget* parent)
    : QWidget(parent), r_(std::move(r)), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("connectCard"));
    // One class serves both steps: the offer to add the hooks, and the note once they are on.
    const bool done = confirmation();
    auto* box = column(this, 8);
    box->addWidget(new CardTitle(done ? QStringLiteral("You can now answer Claude from here")
                                      : QStringLiteral("Answer Claude Code from the notch"),
                                 this));
    const QString body =
        done ? tr("New Claude Code sessions will send approvals, questions and \"your turn\" here. Restart sessions "
                  "that are already open.")
             : tr("Approve commands, pick answers and reply when Claude is done \u2014 without switching windows. "
                  "Tollbeam adds a few hooks to %1 and keeps a backup.")
                   .arg(claudeSettingsShown());
    auto* text = new ClampedText(body, Style::font(11.5), Ink::secondary(), 0, this);
    text->setObjectName(QStringLiteral("body"));
    box->addWidget(text);
    box->addStretch(1);
    auto* buttons = row(8);
    buttons->addStretch(1);
    // Captured by value by whichever button sends it. "Got it" and "Turn on" both answer allow, so
    // it is the request's id that tells the receiver which step was answered.
    const Response allow = Cards::response(r_, Response::Decision::allow);
    if (done) {
        buttons->addWidget(button(QStringLiteral("Got it"), PillButton::Style::primary, "gotIt",
                                  [this, allow] { RequestActions(actions_).respond(allow); }, this));
    } else {
        // Declining sends no response; the request is just dismissed.
        buttons->addWidget(button(QStringLiteral("Not now"), PillButton::Style::secondary, "notNow",
                                  [this] { RequestActions(actions_).dismiss(Request(r_)); }, this));
        buttons->addWidget(button(QStringLiteral("Turn on"), PillButton::Style::primary, "turnOn",
                                  [this, allow] { RequestActions(actions_).respond(allow); }, this));
    }
    box->addLayout(buttons);
}

// The card copies the request and the actions, so neither has to outlive the call. The parent owns
// the card; with a null parent the caller does. Among notices, the two connect ids get their own
// card, and a kind not named here, budget included, falls back to FinishedCard.
QWidget* makeRequestCard(const Request& r, const RequestActions& actions, QWidget* parent) {
    switch (r.kind) {
    case Kind::permission: return new PermissionCard(r, actions, parent);
    case Kind::question: return new QuestionCard(r, actions, parent);
    case Kind::notice:
        if (r.id == Cards::connectId || r.id == Cards::connectedId) return new ConnectCard(r, actions, parent);
        return new FinishedCard(r, actions, parent);
    default: return new FinishedCard(r, actions, parent);
    }
}

}  // namespace Tollbeam
