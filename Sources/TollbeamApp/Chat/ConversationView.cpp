#include "Chat/ConversationView.hpp"
#include "Chat/NewChatView.hpp"

#include <QGraphicsOpacityEffect>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QTimer>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimerEvent>
#include <QVBoxLayout>
#include <QVariantAnimation>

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

void setTextColor(QWidget* w, const QColor& c) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, c);
    pal.setColor(QPalette::Text, c);
    w->setPalette(pal);
}

QLabel* symbolLabel(const QString& name, qreal size, const QColor& color) {
    auto* l = new QLabel;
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
        composer_->setParent(this);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override { return QSize(400, 8 + composer_->sizeHint().height() + 18); }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void resizeEvent(QResizeEvent*) override {
        const int w = std::min(maxWidth, width() - 40);
        composer_->setGeometry((width() - w) / 2, 8, w, composer_->sizeHint().height());
    }
    bool event(QEvent* e) override {
        if (e->type() == QEvent::LayoutRequest) {
            updateGeometry();
            resizeEvent(nullptr);
        }
        return QWidget::event(e);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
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

}  // namespace

QString abbreviateHome(const QString& path, const QString& home) {
    QString h = home;
    while (h.size() > 1 && h.endsWith(QLatin1Char('/'))) h.chop(1);
    if (h.isEmpty() || h == QLatin1String("/")) return path;
    if (path == h) return QStringLiteral("~");
    if (path.startsWith(h + QLatin1Char('/'))) return QStringLiteral("~") + path.mid(h.size());
    return path;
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

    ChatThread* t = thread_.get();
    connect(t, &ChatThread::titleChanged, this, [this] { syncHeader(); });
    connect(t, &ChatThread::sessionIdChanged, this, [this] {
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
        syncRunning();
        syncAmounts();
        syncComposer();
    });
    connect(t, &ChatThread::costChanged, this, [this] { syncAmounts(); });
    connect(t, &ChatThread::permissionChanged, this,
            [this] { PermissionMenu::show(permission_, thread_->permission()); });
    connect(&model_, &AppModel::liveTurnsChanged, this, [this] { syncAmounts(); });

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
    shownOnce_ = true;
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
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    // A click into the list (to select text, say) leaves the keyboard in the reply box.
    scroll_->setFocusPolicy(Qt::TabFocus);

    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("messageContent"));
    content->setAutoFillBackground(false);
    auto* centre = new QHBoxLayout(content);
    centre->setContentsMargins(0, 0, 0, 0);
    centre->setSpacing(0);
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("messageColumn"));
    block->setMaximumWidth(820);
    block->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    centre->addStretch(1);
    centre->addWidget(block, 100000);
    centre->addStretch(1);

    list_ = new QVBoxLayout(block);
    list_->setContentsMargins(28, 20, 28, 20);
    list_->setSpacing(12);

    working_ = new QWidget;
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
    list_->addWidget(working_);

    auto* anchor = new QWidget;
    anchor->setObjectName(QStringLiteral("end"));
    anchor->setFixedHeight(1);
    list_->addWidget(anchor);
    list_->addStretch(1);

    scroll_->setWidget(content);
    column->addWidget(scroll_, 1);

    // Near the top, the earlier messages are built.
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (value > 200 || first_ == 0 || loadingEarlier_ || scrollPending_) return;
        loadingEarlier_ = true;
        QTimer::singleShot(0, this, [this] { loadEarlier(); });
    });
    // The user's own scrolling ends any scroll still following the range.
    connect(scroll_->verticalScrollBar(), &QScrollBar::actionTriggered, this, [this] {
        scrollPending_ = false;
        keepPlace_.reset();
        if (scrollAnimation_) scrollAnimation_->stop();
    });
    // A scroll asked for while the list grows lands once the new range is known.
    connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int max) {
        if (keepPlace_) {
            scroll_->verticalScrollBar()->setValue(keepPlace_->second + (max - keepPlace_->first));
            return;
        }
        if (!scrollPending_) return;
        auto* bar = scroll_->verticalScrollBar();
        if (scrollAnimation_) scrollAnimation_->setEndValue(max);
        else bar->setValue(max);
    });
}

void ConversationView::buildComposer(QVBoxLayout* column) {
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
    connect(composer_, &Composer::textChanged, this, [this] { syncComposer(); });
    column->addWidget(new ComposerDock(composer_));
}

QString ConversationView::draft() const { return composer_->text(); }

void ConversationView::setDraft(const QString& text) { composer_->setText(text); }

QLabel* ConversationView::titleLabel() const { return title_; }
QString ConversationView::folderText() const { return folder_->text(); }
QString ConversationView::sessionText() const { return session_->isHidden() ? QString() : session_->text(); }
QString ConversationView::amountText() const { return amount_->text(); }
QString ConversationView::workingText() const { return workingLabel_->text(); }
QString ConversationView::workingCostText() const { return workingCost_->isHidden() ? QString() : workingCost_->text(); }

std::optional<double> ConversationView::liveCost() const {
    const auto& id = thread_->sessionId();
    if (!id) return std::nullopt;
    const auto& live = model_.liveTurns();
    auto it = live.find(*id);
    if (it == live.end()) return std::nullopt;
    return it->second.cost;
}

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

void ConversationView::scheduleSync() {
    if (syncPending_) return;
    syncPending_ = true;
    QMetaObject::invokeMethod(this, [this] { syncMessages(false); }, Qt::QueuedConnection);
}

void ConversationView::updateMessage(int index) {
    const auto& messages = thread_->messages();
    if (index < 0 || static_cast<std::size_t>(index) >= messages.size()) return;
    const std::size_t i = static_cast<std::size_t>(index);
    // A row not built yet gets the whole message when it is.
    if (i < first_ || i >= first_ + views_.size()) return;
    views_[i - first_]->setMessage(messages[i]);
}

void ConversationView::syncMessages(bool replaced) {
    syncPending_ = false;
    const auto& messages = thread_->messages();
    const std::size_t n = messages.size();
    const bool countChanged = n != count_;
    count_ = n;
    // First sync, a list replaced by a shorter one, or more new messages than a page
    // (a flood): start again at the last page, as a long chat opens.
    if (views_.empty() || first_ + views_.size() > n || n - (first_ + views_.size()) > page) {
        for (MessageView* v : views_) {
            list_->removeWidget(v);
            delete v;
        }
        views_.clear();
        first_ = n > page ? n - page : 0;
    }
    // Appends leave the built rows as they are (a reply growing in place comes
    // through updateMessage); a replaced list may differ anywhere.
    if (replaced)
        for (std::size_t i = 0; i < views_.size(); ++i)
            if (!(views_[i]->message() == messages[first_ + i])) views_[i]->setMessage(messages[first_ + i]);
    for (std::size_t i = first_ + views_.size(); i < n; ++i) {
        auto* v = makeRow(messages[i]);
        list_->insertWidget(static_cast<int>(views_.size()), v);
        views_.push_back(v);
    }
    // New messages scroll to the end: rows far above it are let go again, so a chat
    // that keeps growing keeps at most a page or two of rows.
    if (countChanged && views_.size() > 2 * page) {
        const std::size_t drop = views_.size() - page;
        for (std::size_t i = 0; i < drop; ++i) {
            list_->removeWidget(views_[i]);
            delete views_[i];
        }
        views_.erase(views_.begin(), views_.begin() + static_cast<std::ptrdiff_t>(drop));
        first_ += drop;
    }
    // Only a new or removed message scrolls; text growing inside one does not.
    if (countChanged && isVisible()) scrollToEnd(true);
}

MessageView* ConversationView::makeRow(const ChatMessage& message) {
    auto* v = new MessageView(message);
    // One selection at a time, as in one document.
    connect(v, &MessageView::selecting, this, [this, v] {
        if (selecting_ && selecting_ != v) selecting_->clearSelection();
        selecting_ = v;
    });
    return v;
}

void ConversationView::keyPressEvent(QKeyEvent* e) {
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

void ConversationView::loadEarlier() {
    loadingEarlier_ = false;
    if (first_ == 0) return;
    const auto& messages = thread_->messages();
    const std::size_t start = first_ > page ? first_ - page : 0;
    auto* bar = scroll_->verticalScrollBar();
    const int oldMax = bar->maximum();
    const int oldValue = bar->value();
    std::vector<MessageView*> added;
    for (std::size_t i = start; i < first_ && i < messages.size(); ++i) {
        auto* v = makeRow(messages[i]);
        list_->insertWidget(static_cast<int>(added.size()), v);
        added.push_back(v);
    }
    views_.insert(views_.begin(), added.begin(), added.end());
    first_ = start;
    // What the user looks at stays in place as the rows above are laid out.
    keepPlace_ = std::make_pair(oldMax, oldValue);
    QTimer::singleShot(300, this, [this] { keepPlace_.reset(); });
}

void ConversationView::syncRunning() {
    workingLabel_->setText(QString::fromStdString(std::string(RozuVadi::toString(thread_->agent()))) + QStringLiteral(" is working…"));
    working_->setVisible(thread_->running());
}

void ConversationView::syncAmounts() {
    amount_->setText(QString::fromStdString(RozuVadi::Format::usd(amount())));
    const auto live = liveCost();
    workingCost_->setVisible(live.has_value());
    if (live) workingCost_->setText(QString::fromStdString(RozuVadi::Format::usd(*live)));
}

void ConversationView::syncComposer() {
    const bool running = thread_->running();
    const bool canSend = !composer_->text().trimmed().isEmpty() && !running;
    composer_->setState(running ? QStringLiteral("Wait for this turn to finish…")
                                : QStringLiteral("Reply or give the next instruction…"),
                        running, canSend, running);
}

void ConversationView::send() {
    // The draft goes as typed; the thread trims it.
    const std::string text = composer_->text().toStdString();
    if (composer_->text().trimmed().isEmpty() || thread_->running()) return;
    thread_->send(text);
    composer_->setText(QString());
    syncComposer();
}

void ConversationView::scrollToEnd(bool animated) {
    auto* bar = scroll_->verticalScrollBar();
    scrollPending_ = true;
    if (!animated || Style::isSnapshot(this) || Style::reduceMotion()) {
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
