/*
 * Shows one chat thread as a header, a scrolled message list and a reply box, and keeps them in
 * step with the thread and the app model. Signals from both arrive at the sync methods, which read
 * the current state again instead of carrying it along. Messages become row widgets only near the
 * visible part; other rows are held as heights, measured or estimated. Nearly all placement runs
 * through relayout(), which needs the viewport's size first and shares the row tops, the scroll
 * position and the pending flags with the scroll bar's handlers.
 */
#include "Chat/ConversationView.hpp"
#include "Chat/NewChatView.hpp"

#include <QGraphicsOpacityEffect>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QTimer>
#include <QApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimerEvent>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <functional>

#include "Model/AppModel.hpp"
#include "Controls/BrandMark.hpp"
#include "Model/Brands.hpp"
#include "Chat/Composer.hpp"
#include "Controls/Controls.hpp"
#include "Controls/Spinner.hpp"
#include "Chat/MessageView.hpp"
#include "Controls/Icons.hpp"
#include "Controls/OneLine.hpp"
#include "Chat/PopMenu.hpp"
#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/Format.hpp"
#include "RozuVadi/Models.hpp"

namespace Tollbeam {

namespace {

// Sets two roles because widgets differ in the one they draw text with: labels normally use
// WindowText, text views use Text.
void setTextColor(QWidget* w, const QColor& c) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, c);
    pal.setColor(QPalette::Text, c);
    w->setPalette(pal);
}

QLabel* symbolLabel(const QString& name, qreal size, const QColor& color) {
    auto* l = new QLabel;
    // The pixmap may have a fractional size, so the label is rounded up to keep the symbol from
    // being cut: 10.5 gives an 11 by 11 label.
    l->setPixmap(Icons::pixmap(name, size, color, 2));
    l->setFixedSize(qCeil(size), qCeil(size));
    return l;
}

// The strip under the list that holds the composer: at most 860 wide and centred,
// over a fade from the canvas so messages scrolling under it fade out.
class ComposerDock final : public QWidget {
public:
    static constexpr int maxWidth = 860;
    explicit ComposerDock(Composer* composer) : composer_(composer) {
        setObjectName(QStringLiteral("composerDock"));
        // The composer is created without a parent, so this is where it gets its owner. It is
        // placed by hand in resizeEvent(), not by a layout.
        composer_->setParent(this);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    // 8 above the composer and 18 below it, so a composer 100 high asks for 126. The 8 must match
    // the top used in resizeEvent().
    QSize sizeHint() const override { return QSize(400, 8 + composer_->sizeHint().height() + 18); }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void resizeEvent(QResizeEvent*) override {
        // Leaves at least 20 on either side: a dock 600 wide gives a composer of 560 at x 20, and
        // one 1000 wide gives 860 at x 70.
        const int w = std::min(maxWidth, width() - 40);
        composer_->setGeometry((width() - w) / 2, 8, w, composer_->sizeHint().height());
    }
    bool event(QEvent* e) override {
        // A child that changes its size hint posts this event to its parent. With no layout here
        // to answer it, the dock passes its own new hint upwards and places the composer again at
        // once, since its own size may not change. The null argument is fine because resizeEvent()
        // doesn't read it.
        if (e->type() == QEvent::LayoutRequest) {
            updateGeometry();
            resizeEvent(nullptr);
        }
        return QWidget::event(e);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // The gradient ends halfway down, and the last colour carries on below it, so the lower
        // half is solid canvas. Starting from the canvas colour at alpha 0 makes only the opacity
        // change along the fade.
        QLinearGradient g(0, 0, 0, height() / 2.0);
        QColor clear = Win::canvas();
        clear.setAlpha(0);
        g.setColorAt(0, clear);
        g.setColorAt(1, Win::canvas());
        p.fillRect(rect(), g);
    }

private:
    Composer* composer_;
};

// The scrolled content: rows are placed on it by hand, and a row that changed its
// height asks for the rows to be placed again.
class RowColumn final : public QWidget {
public:
    explicit RowColumn(std::function<void()> changed) : changed_(std::move(changed)) {}

protected:
    bool event(QEvent* e) override {
        // Rows have no layout above them, so this event is the sign that one has a new size hint.
        // The callback should only queue work, as several rows can ask in the same turn.
        if (e->type() == QEvent::LayoutRequest) changed_();
        return QWidget::event(e);
    }

private:
    std::function<void()> changed_;
};

}  // namespace

QString abbreviateHome(const QString& path, const QString& home) {
    return QString::fromStdString(RozuVadi::AppPaths::shownPath(path.toStdString(), home.toStdString()));
}

// MARK: - ConversationView

ConversationView::ConversationView(std::shared_ptr<ChatThread> thread, AppModel& model, QWidget* parent)
    : QWidget(parent), thread_(std::move(thread)), model_(model) {
    setObjectName(QStringLiteral("conversationView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    buildHeader(column);
    auto* line = new QWidget;
    line->setObjectName(QStringLiteral("headerLine"));
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette lp = line->palette();
    lp.setColor(QPalette::Window, Win::stroke());
    line->setPalette(lp);
    column->addWidget(line);
    buildList(column);
    buildComposer(column);

    // The raw pointer is enough for connecting, since thread_ shares ownership for as long as the
    // view exists. Passing this as context ends the connections with the view.
    ChatThread* t = thread_.get();
    connect(t, &ChatThread::titleChanged, this, [this] { syncHeader(); });
    connect(t, &ChatThread::sessionIdChanged, this, [this] {
        // The live cost is looked up by session id, so a new id changes the amounts as well as the
        // header.
        syncHeader();
        syncAmounts();
    });
    // A list put in is shown at once; appended messages are taken in one go a turn
    // later, so a flood of records builds only the rows that show; a reply that grows
    // is drawn where it grew.
    connect(t, &ChatThread::messagesReplaced, this, [this] { syncMessages(); });
    connect(t, &ChatThread::messageAppended, this, [this] { scheduleSync(); });
    connect(t, &ChatThread::messageChanged, this, [this](int index) { updateMessage(index); });
    connect(t, &ChatThread::runningChanged, this, [this] {
        // The order matters little, but all three are needed: the working row comes or goes,
        // amount() counts the live cost only during a turn, and the reply box is disabled while
        // one runs.
        syncRunning();
        syncAmounts();
        syncComposer();
    });
    connect(t, &ChatThread::costChanged, this, [this] { syncAmounts(); });
    connect(t, &ChatThread::permissionChanged, this,
            [this] { PermissionMenu::show(permission_, thread_->permission()); });
    connect(&model_, &AppModel::liveTurnsChanged, this, [this] { syncAmounts(); });

    // The first fill needs every part built above. The view isn't visible yet, so syncMessages()
    // starts no scroll here; showEvent() does that.
    syncHeader();
    syncMessages();
    syncRunning();
    syncAmounts();
    syncComposer();
}

void ConversationView::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // First shown at the end, without animation.
    if (shownOnce_) return;
    // Later shows leave the reader where they were. The layout comes before the scroll so that the
    // bar's maximum already covers the rows.
    shownOnce_ = true;
    relayout();
    scrollToEnd(false);
}

void ConversationView::buildHeader(QVBoxLayout* column) {
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("conversationHeader"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(20, 18, 20, 12);
    row->setSpacing(10);
    row->addWidget(new BrandMark(Brand::forAgent(thread_->agent()), 22), 0, Qt::AlignVCenter);

    auto* titles = new QVBoxLayout;
    titles->setSpacing(1);
    title_ = new OneLineLabel;
    title_->setObjectName(QStringLiteral("chatTitle"));
    title_->setFont(Style::font(14, QFont::DemiBold));
    setTextColor(title_, Ink::primary());
    titles->addWidget(title_);
    auto* detail = new QHBoxLayout;
    detail->setSpacing(6);
    detail->addWidget(symbolLabel(QStringLiteral("folder"), 9, Ink::tertiary()), 0, Qt::AlignVCenter);
    folder_ = new OneLineLabel;
    folder_->setObjectName(QStringLiteral("chatFolder"));
    folder_->setFont(Style::font(10.5));
    setTextColor(folder_, Ink::tertiary());
    detail->addWidget(folder_, 0, Qt::AlignVCenter);
    session_ = new QLabel;
    session_->setObjectName(QStringLiteral("chatSession"));
    session_->setTextFormat(Qt::PlainText);
    session_->setFont(Style::mono(10.5));
    setTextColor(session_, Ink::tertiary());
    detail->addWidget(session_, 0, Qt::AlignVCenter);
    detail->addStretch(1);
    titles->addLayout(detail);
    row->addLayout(titles, 1);

    auto* money = new QVBoxLayout;
    money->setSpacing(1);
    auto* eyebrow = new Eyebrow(QStringLiteral("This chat"), Ink::tertiary());
    eyebrow->setAlignment(Qt::AlignRight);
    money->addWidget(eyebrow, 0, Qt::AlignRight);
    amount_ = new TabularLabel(QString(), Style::font(16, QFont::Medium), Ink::primary(), Qt::AlignRight);
    amount_->setObjectName(QStringLiteral("chatAmount"));
    money->addWidget(amount_, 0, Qt::AlignRight);
    row->addLayout(money);
    column->addWidget(header);
}

void ConversationView::buildList(QVBoxLayout* column) {
    scroll_ = new QScrollArea;
    scroll_->setObjectName(QStringLiteral("messageScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // relayout() sets the content's size itself, from the row heights. A resizable widget would be
    // stretched by the scroll area instead.
    scroll_->setWidgetResizable(false);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->viewport()->setAutoFillBackground(false);
    // A click into the list (to select text, say) leaves the keyboard in the reply box.
    scroll_->setFocusPolicy(Qt::TabFocus);

    column_ = new RowColumn([this] { scheduleRelayout(); });
    column_->setObjectName(QStringLiteral("messageContent"));
    column_->setAutoFillBackground(false);

    // The working row and the end marker are children of the content but in no layout; relayout()
    // places them after the last message.
    working_ = new QWidget(column_);
    working_->setObjectName(QStringLiteral("workingRow"));
    auto* wr = new QHBoxLayout(working_);
    wr->setContentsMargins(0, 0, 0, 0);
    wr->setSpacing(8);
    wr->addWidget(new Spinner(14), 0, Qt::AlignVCenter);
    workingLabel_ = new QLabel;
    workingLabel_->setObjectName(QStringLiteral("workingLabel"));
    workingLabel_->setFont(Style::font(12.5));
    setTextColor(workingLabel_, Ink::secondary());
    wr->addWidget(workingLabel_, 0, Qt::AlignVCenter);
    workingCost_ = new TabularLabel(QString(), Style::font(12.5, QFont::Medium), Ink::primary());
    workingCost_->setObjectName(QStringLiteral("workingCost"));
    wr->addWidget(workingCost_, 0, Qt::AlignVCenter);
    wr->addStretch(1);

    end_ = new QWidget(column_);
    end_->setObjectName(QStringLiteral("end"));
    end_->setFixedHeight(1);

    scroll_->setWidget(column_);
    // The viewport's width, not the view's, decides how rows wrap, and it also changes when the
    // scroll bar appears. eventFilter() catches its resizes.
    scroll_->viewport()->installEventFilter(this);
    column->addWidget(scroll_, 1);

    // Rows come and go with the scroll position.
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { relayout(); });
    // The user's own scrolling ends any scroll still following the range.
    connect(scroll_->verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] {
        scrollPending_ = false;
        if (scrollAnimation_) scrollAnimation_->stop();
    });
    // So does the keyboard moving into the list (to a link): it scrolls to what it reaches.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        // The new focus widget is null when the application loses the keyboard, and changes
        // outside the list mustn't cancel a scroll to the end.
        if (!now || !column_->isAncestorOf(now)) return;
        scrollPending_ = false;
        if (scrollAnimation_) scrollAnimation_->stop();
    });
    // A scroll asked for while the list grows lands once the new range is known.
    connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
        if (!scrollPending_) return;
        auto* bar = scroll_->verticalScrollBar();
        if (scrollAnimation_) scrollAnimation_->setEndValue(max);
        else bar->setValue(max);
    });
}

bool ConversationView::eventFilter(QObject* watched, QEvent* event) {
    if (scroll_ && watched == scroll_->viewport() && event->type() == QEvent::Resize) {
        // From here on relayout() may build rows. The event still goes on to the scroll area,
        // which needs it to update its range.
        sized_ = true;
        relayout();
    }
    return QWidget::eventFilter(watched, event);
}

// Null means either an index out of range or a message whose row isn't built now. Callers must not
// keep the pointer, because scrolling can delete the row.
MessageView* ConversationView::messageView(std::size_t index) const {
    return index < rows_.size() ? rows_[index].view : nullptr;
}

// Holds the built rows in message order, so a position in the result isn't a message index.
std::vector<MessageView*> ConversationView::messageViews() const {
    std::vector<MessageView*> out;
    for (const Row& r : rows_)
        if (r.view) out.push_back(r.view);
    return out;
}

// Merges the requests of one event loop turn into one layout. The flag is cleared before
// relayout() runs, so a request raised by that layout is queued again and not lost.
void ConversationView::scheduleRelayout() {
    if (relayoutPending_) return;
    relayoutPending_ = true;
    QMetaObject::invokeMethod(this, [this] {
        relayoutPending_ = false;
        relayout();
    }, Qt::QueuedConnection);
}

void ConversationView::dropRow(std::size_t index) {
    Row& r = rows_[index];
    if (!r.view) return;
    // The selection pointer must go before the view does, or the copy key and the next selection
    // would use a deleted widget. The row's height, width and extent stay, so the layout above and
    // below it doesn't move.
    if (selecting_ == r.view) selecting_ = nullptr;
    delete r.view;
    r.view = nullptr;
}

// Describes the reading position in terms that survive a re-wrap: at the end, at a point inside a
// row, or at a distance from a row's edge. It uses the tops and scroll value saved by the last
// layout, so it must run before they are recomputed.
ConversationView::Place ConversationView::placeShown() const {
    Place place;
    if (shownEnd_) {
        place.atEnd = true;
        return place;
    }
    // tops_ has one entry more than the rows it was made for, and rows_ may have changed its
    // length since, so only rows known to both count.
    const std::size_t known = std::min(rows_.size(), tops_.empty() ? 0 : tops_.size() - 1);
    if (known == 0) return place;
    // The row at the top of the view, as the last layout placed it.
    const auto it = std::upper_bound(tops_.begin(), tops_.begin() + std::ptrdiff_t(known), shownValue_);
    // The last top at or above the scroll value wins. With tops 20 and 132 and a value of 140 that
    // is row 1, 8 below its top; a value of 5 lies above the first row and gives row 0 with y -15.
    place.row = it == tops_.begin() ? 0 : std::size_t(it - tops_.begin()) - 1;
    const Row& r = rows_[place.row];
    const int y = shownValue_ - tops_[place.row];
    // A negative gap counts from the row's top, zero or more from its bottom. For a row 100 high,
    // y 105 is a gap of 5, which stays 5 whatever height the row gets.
    if (y < 0) place.gap = y;
    else if (y >= r.height) place.gap = y - r.height;
    else if (r.view) place.inside = r.view->placeAt(y);
    else place.inside = MessageView::Place{std::nullopt, r.height > 0 ? qreal(y) / r.height : 0.0};
    return place;
}

void ConversationView::relayout() {
    // Rows are built once the list knows its size, not at a size it never shows.
    if (relayingOut_ || !scroll_ || !sized_) return;
    // Resizing the content and setting the bar below fire valueChanged, which calls relayout()
    // again. The flag makes those inner calls return at once.
    relayingOut_ = true;
    QScrollBar* bar = scroll_->verticalScrollBar();
    const auto& messages = thread_->messages();
    const std::size_t n = std::min(rows_.size(), messages.size());
    const int vw = scroll_->viewport()->width();
    const int viewHeight = scroll_->viewport()->height();
    const int vh = std::max(100, viewHeight);
    // Rows sit in a centred block of at most 820 with 28 on each side. A viewport 1000 wide gives
    // left 118 and row width 764; one 600 wide gives 28 and 544.
    const int block = std::min(vw, 820);
    const int left = (vw - block) / 2 + 28;
    const int rowW = std::max(60, block - 56);
    // A new size re-wraps the rows: the reader's place is taken from the layout
    // before, since the scroll bar may have been moved to fit the new size already.
    std::optional<Place> place;
    if (laidOut_ && (rowW != rowWidth_ || viewHeight != shownHeight_)) place = placeShown();
    if (rowW != rowWidth_) {
        rowWidth_ = rowW;
        // Width -1 marks the height as stale, so computeTops() measures or estimates it again. The
        // extent is kept, as it is passed no width.
        for (Row& r : rows_) r.width = -1;
    }
    auto heightOf = [rowW](MessageView* v) {
        return v->hasHeightForWidth() ? v->heightForWidth(rowW) : v->sizeHint().height();
    };
    const bool working = thread_->running();
    const int workingHeight = working ? working_->sizeHint().height() : 0;
    // Fills tops_ with n + 1 entries, the last being where the content after the messages starts.
    // Rows begin at 20 with 12 between them: heights 100 and 50 give 20, 132 and 194.
    auto computeTops = [&] {
        tops_.resize(n + 1);
        qint64 y = 20;
        for (std::size_t i = 0; i < n; ++i) {
            Row& r = rows_[i];
            if (r.width != rowW) {
                if (r.view) r.height = heightOf(r.view);
                else {
                    // The extent is worked out once per message and reused for each new width;
                    // updateMessage() and a replaced list reset it. An unbuilt row therefore costs
                    // an estimate, not a widget.
                    if (!r.extent) r.extent = MessageView::extentOf(messages[i]);
                    r.height = MessageView::estimateHeight(*r.extent, rowW);
                }
                r.width = rowW;
            }
            // The sum is kept in 64 bits and clamped to Qt's largest widget size, so a very long
            // chat can't overflow the int positions.
            tops_[i] = int(std::min<qint64>(y, QWIDGETSIZE_MAX));
            y += r.height + 12;
        }
        tops_[n] = int(std::min<qint64>(y, QWIDGETSIZE_MAX));
    };
    // Finds the row whose top is the last one at or above y. The final entry of tops_ is left out
    // because it isn't a row: with 20, 132 and 194, a y of 500 still gives row 1. Needs at least
    // one row.
    auto rowAt = [&](int y) -> std::size_t {
        const auto it = std::upper_bound(tops_.begin(), tops_.end() - 1, y);
        return it == tops_.begin() ? 0 : std::size_t(it - tops_.begin()) - 1;
    };
    int value = bar->value();
    const bool keepEnd = place && place->atEnd;
    if (place && !place->atEnd && place->row < n) {
        // The row at the top goes back to the top, with the same point of it there.
        Row& r = rows_[place->row];
        int y = place->gap;
        if (place->inside && r.view) {
            // The row gets its new width before yOf() is asked, so the remembered point is found
            // in the re-wrapped text. Its true height is stored too, so that computeTops() doesn't
            // take it from a stale width.
            r.view->setGeometry(left, r.view->y(), rowW, r.view->height());
            y = r.view->yOf(*place->inside);
            r.height = heightOf(r.view);
            r.width = rowW;
        }
        computeTops();
        // Without a widget only the fraction is known: a point 60 into a row of 200 is 0.3, which
        // becomes 90 when the row is now 300 high. A gap below the row is added to its new height.
        if (place->inside && !r.view) y = int(std::lround(place->inside->fraction * r.height));
        else if (!place->inside && place->gap >= 0) y = r.height + place->gap;
        value = std::max(0, tops_[place->row] + y);
    } else if (keepEnd) {
        // Rows are built at the end from the start.
        computeTops();
        // The same sum that sizes the content further down, less the view's height, so the two
        // must change together.
        value = std::max(0, tops_[n] + (working ? workingHeight + 12 : 0) + 1 + 20 - viewHeight);
    }
    // Building rows changes heights, which moves other rows into range. The inner passes repeat
    // until no height changes, the outer rounds until the bar accepts the value aimed for. Both
    // are bounded, so heights that don't settle can't hang the window.
    for (int round = 0; round < 4; ++round) {
        for (int pass = 0; pass < 6; ++pass) {
            computeTops();
            int shift = 0;
            bool changed = false;
            // Rows are built a little beyond the view, so a scroll finds them ready.
            const int lo = value - vh / 4, hi = value + vh + vh / 4;
            // tops_ isn't updated inside a pass, even when a row's height changes; the next pass
            // computes it again. With a view 800 high at value 1000, the rows between 800 and 2000
            // are built.
            for (std::size_t i = n ? rowAt(std::max(0, lo)) : 0; i < n && tops_[i] < hi; ++i) {
                Row& r = rows_[i];
                if (!r.view) {
                    r.view = makeRow(messages[i]);
                    r.view->setParent(column_);
                    r.view->setGeometry(left, tops_[i], rowW, r.height);
                    r.view->show();
                }
                const int top = tops_[i];
                r.view->setGeometry(left, top, rowW, r.height);
                // The three arguments are in the row's own coordinates: the range to make ready
                // and the top of the view. The result is used below as the amount to scroll when
                // the view's top cuts through this row.
                const int inside = r.view->reveal(lo - top, hi - top, value - top);
                const int h = heightOf(r.view);
                if (h == r.height) continue;
                // Keeps what is on screen still when heights above it change. If a row from 600 to
                // 800 proves 260 high and not 200, a view at 1000 moves to 1060. Rows that start
                // at or below the view's top need no shift.
                if (top + r.height <= value) shift += h - r.height;
                else if (top < value) shift += inside;
                r.height = h;
                changed = true;
            }
            value = std::max(0, value + shift);
            if (!changed) break;
        }
        // The working row and the end come after the last message.
        int y = tops_[n];
        working_->setVisible(working);
        if (working) {
            working_->setGeometry(left, y, rowW, workingHeight);
            y += workingHeight + 12;
        }
        end_->setGeometry(left, y, rowW, 1);
        // The resize updates the bar's range, so it must come before the maximum is read and the
        // value is set.
        column_->resize(vw, y + 1 + 20);
        const int placed = value;
        if (scrollPending_ || keepEnd) value = bar->maximum();
        bar->setValue(std::min(value, bar->maximum()));
        value = bar->value();
        // Rows were placed for `placed`: another round places them where the view went.
        if (value == placed) break;
    }
    // Rows far from the view go; their heights stay known.
    const int keepLo = value - 3 * vh, keepHi = value + 4 * vh;
    for (std::size_t i = 0; i < n; ++i) {
        Row& r = rows_[i];
        if (!r.view) continue;
        if (tops_[i + 1] < keepLo || tops_[i] > keepHi) {
            // The row the mouse selects in, or the keyboard is on, stays.
            if (r.view != selecting_ && !r.view->isAncestorOf(QApplication::focusWidget())) dropRow(i);
            else r.view->setGeometry(left, tops_[i], rowW, r.height);
            continue;
        }
        r.view->setGeometry(left, tops_[i], rowW, r.height);
    }
    laidOut_ = true;
    // Saved for placeShown(), which needs the position as this layout left it, not as the bar
    // reads after a resize.
    shownValue_ = bar->value();
    shownEnd_ = shownValue_ >= bar->maximum();
    shownHeight_ = viewHeight;
    relayingOut_ = false;
}

void ConversationView::buildComposer(QVBoxLayout* column) {
    // The menu and the stop action hold the thread weakly, so they don't prolong its life. Once it
    // is gone, the menu reads ask and a choice does nothing.
    std::weak_ptr<ChatThread> weak = thread_;
    permission_ = PermissionMenu::make(
        [weak] {
            auto t = weak.lock();
            return t ? t->permission() : PermissionMode::ask;
        },
        [weak](PermissionMode m) {
            if (auto t = weak.lock()) t->setPermission(m);
        });
    auto* accessory = new QWidget;
    accessory->setObjectName(QStringLiteral("composerAccessory"));
    auto* row = new QHBoxLayout(accessory);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(permission_);
    auto* folderChip = new Chip(QStringLiteral("folder"), std::nullopt,
                                QString::fromStdString(NewChatRules::lastComponent(thread_->folder())), false);
    folderChip->setObjectName(QStringLiteral("folderChip"));
    // The chip only shows the folder, so it takes no clicks; they go to the widget beneath it.
    folderChip->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* fade = new QGraphicsOpacityEffect(folderChip);
    fade->setOpacity(0.7);
    folderChip->setGraphicsEffect(fade);
    row->addWidget(folderChip);

    Composer::Options o;
    o.height = 46;
    o.send = [this] { send(); };
    o.stop = [weak] {
        if (auto t = weak.lock()) t->stop();
    };
    composer_ = new Composer(o, accessory);
    // Whether sending is possible depends on the text, so each edit derives the box's state again.
    connect(composer_, &Composer::textChanged, this, [this] { syncComposer(); });
    column->addWidget(new ComposerDock(composer_));
}

QString ConversationView::draft() const { return composer_->text(); }

void ConversationView::setDraft(const QString& text) { composer_->setText(text); }

QLabel* ConversationView::titleLabel() const { return title_; }
QString ConversationView::folderText() const { return folder_->text(); }
// isHidden() tells whether the label itself was hidden. isVisible() would also be false while the
// window isn't shown, and the text would seem missing.
QString ConversationView::sessionText() const { return session_->isHidden() ? QString() : session_->text(); }
QString ConversationView::amountText() const { return amount_->text(); }
QString ConversationView::workingText() const { return workingLabel_->text(); }
QString ConversationView::workingCostText() const { return workingCost_->isHidden() ? QString() : workingCost_->text(); }

// Empty when the thread has no session id yet or no live turn is listed under it, which differs
// from a live cost of zero.
std::optional<double> ConversationView::liveCost() const {
    const auto& id = thread_->sessionId();
    if (!id) return std::nullopt;
    const auto& live = model_.liveTurns();
    auto it = live.find(*id);
    if (it == live.end()) return std::nullopt;
    return it->second.cost;
}

// During a turn the live cost is added to the thread's: 0.40 and 0.05 show as 0.45. Once the turn
// is over, an entry still listed as live is left out.
double ConversationView::amount() const {
    if (!thread_->running()) return thread_->cost();
    return thread_->cost() + liveCost().value_or(0);
}

void ConversationView::syncHeader() {
    title_->setText(oneLine(thread_->title()));
    const QString home = QString::fromStdString(RozuVadi::AppPaths::home().string());
    folder_->setText(abbreviateHome(QString::fromStdString(thread_->folder().string()), home));
    if (const auto& id = thread_->sessionId()) {
        session_->setText(QStringLiteral("· ") + QString::fromStdString(RozuVadi::Text::prefix(*id, 8)));
        session_->show();
    } else {
        session_->clear();
        session_->hide();
    }
}

// Many appends in one turn lead to one syncMessages() call, which reads the thread's whole list
// then. False tells it that the rows already built are still right.
void ConversationView::scheduleSync() {
    if (syncPending_) return;
    syncPending_ = true;
    QMetaObject::invokeMethod(this, [this] { syncMessages(false); }, Qt::QueuedConnection);
}

void ConversationView::updateMessage(int index) {
    const auto& messages = thread_->messages();
    // An appended message may change before the queued sync has made a row for it. Returning is
    // enough, as the row is later built from the message as it then is.
    if (index < 0 || static_cast<std::size_t>(index) >= messages.size() ||
        static_cast<std::size_t>(index) >= rows_.size())
        return;
    Row& r = rows_[static_cast<std::size_t>(index)];
    // A row not built yet gets the whole message when it is.
    if (r.view) r.view->setMessage(messages[static_cast<std::size_t>(index)]);
    // The cached extent and height both describe the old text, so both are marked stale even when
    // the row has no widget.
    r.extent.reset();
    r.width = -1;
    scheduleRelayout();
}

void ConversationView::syncMessages(bool replaced) {
    syncPending_ = false;
    const auto& messages = thread_->messages();
    const std::size_t n = messages.size();
    const bool countChanged = n != count_;
    count_ = n;
    // Rows beyond the new length are dropped before the resize, since shrinking the vector
    // wouldn't delete their widgets or clear a selection in them.
    for (std::size_t i = n; i < rows_.size(); ++i) dropRow(i);
    rows_.resize(n);
    // Appends leave the built rows as they are (a reply growing in place comes
    // through updateMessage); a replaced list may differ anywhere.
    if (replaced)
        for (std::size_t i = 0; i < n; ++i) {
            Row& r = rows_[i];
            // The comparison spares unchanged rows a new setMessage(), though their heights are
            // still worked out again.
            if (r.view && !(r.view->message() == messages[i])) r.view->setMessage(messages[i]);
            r.extent.reset();
            r.width = -1;
        }
    relayout();
    // Only a new or removed message scrolls; text growing inside one does not.
    if (countChanged && isVisible()) scrollToEnd(true);
}

// The caller must give the view its parent and place it; relayout() does both and then shows it.
MessageView* ConversationView::makeRow(const ChatMessage& message) {
    auto* v = new MessageView(message);
    // Tab from a message the mouse gave the keyboard to goes back to the reply box;
    // Shift+Tab, and Tab while the box takes no typing, go by reading order.
    v->setKeyboardExit([this](bool forward) {
        // Returning false leaves the Tab key to the normal focus order, and true says it was
        // handled here.
        QWidget* editor = composer_->editor();
        if (!forward || !editor->isEnabled()) return false;
        editor->setFocus(Qt::TabFocusReason);
        return true;
    });
    // One selection at a time, as in one document.
    connect(v, &MessageView::selecting, this, [this, v] {
        // The earlier view loses its selection before the pointer moves on, so the copy key has
        // one row to read from.
        if (selecting_ && selecting_ != v) selecting_->clearSelection();
        selecting_ = v;
    });
    return v;
}

void ConversationView::keyPressEvent(QKeyEvent* e) {
    // Copies the list's selection when the key press reaches this view, for example after a
    // focused child ignored it. With nothing selected the event goes on to the base class.
    if (e->matches(QKeySequence::Copy) && selecting_) {
        const QString text = selecting_->selectedText();
        if (!text.isEmpty()) {
            QGuiApplication::clipboard()->setText(text);
            e->accept();
            return;
        }
    }
    QWidget::keyPressEvent(e);
}

void ConversationView::syncRunning() {
    workingLabel_->setText(QString::fromStdString(std::string(RozuVadi::toString(thread_->agent()))) + QStringLiteral(" is working…"));
    working_->setVisible(thread_->running());
    // Showing the working row isn't enough: its height is part of the content's, so the rows'
    // column must be sized again.
    relayout();
}

void ConversationView::syncAmounts() {
    amount_->setText(QString::fromStdString(RozuVadi::Format::usd(amount())));
    const auto live = liveCost();
    workingCost_->setVisible(live.has_value());
    if (live) workingCost_->setText(QString::fromStdString(RozuVadi::Format::usd(*live)));
}

void ConversationView::syncComposer() {
    // A running turn disables the editor and blocks sending, yet the button stays active, because
    // running turns it into stop.
    const bool running = thread_->running();
    const bool canSend = !composer_->text().trimmed().isEmpty() && !running;
    composer_->setState(running ? QStringLiteral("Wait for this turn to finish…")
                                : QStringLiteral("Reply or give the next instruction…"),
                        running, canSend, running);
}

void ConversationView::send() {
    // The draft goes as typed; the thread trims it.
    const std::string text = composer_->text().toStdString();
    // Text of blanks alone is refused, as is a second message during a turn. The shortcut and the
    // button both arrive here, so this check holds for either.
    if (composer_->text().trimmed().isEmpty() || thread_->running()) return;
    thread_->send(text);
    // Cleared only after the text was handed over. The sync that follows turns the button to match
    // the empty box and the thread's new state.
    composer_->setText(QString());
    syncComposer();
}

void ConversationView::scrollToEnd(bool animated) {
    auto* bar = scroll_->verticalScrollBar();
    // Set before the bar moves, because moving it runs relayout(), which reads this flag and goes
    // to the new maximum if rows built on the way make the content longer.
    scrollPending_ = true;
    if (!animated || Style::isSnapshot(this) || Style::reduceMotion()) {
        // A running animation would go on setting the bar and undo the jump, so it is stopped
        // first.
        if (scrollAnimation_) scrollAnimation_->stop();
        bar->setValue(bar->maximum());
    } else {
        if (scrollAnimation_) scrollAnimation_->stop();
        auto* anim = new QVariantAnimation(this);
        anim->setDuration(200);
        anim->setEasingCurve(QEasingCurve::OutCubic);
        anim->setStartValue(bar->value());
        anim->setEndValue(bar->maximum());
        connect(anim, &QVariantAnimation::valueChanged, bar, [bar](const QVariant& v) { bar->setValue(v.toInt()); });
        scrollAnimation_ = anim;
        anim->start(QAbstractAnimation::DeleteWhenStopped);
    }
    // The range settles once the new rows are laid out; follow it until then.
    QTimer::singleShot(300, this, [this] { scrollPending_ = false; });
}

}  // namespace Tollbeam
