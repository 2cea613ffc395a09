// The chat screen's main thread under one long reply, measured offscreen (see
// bench/chat.sh). One process measures one phase of one case:
//
//   tollbeam-chatbench --agent claude|codex
//                      --reply nospace100k|nospace5m|spaces5m|spaces20m|links5m|mentions5m|chat2000
//                      --phase arrive|open|scroll|tab|resize|copy [--quit-after MS --quit signal|key]
//
//   arrive  a chat is started and the agent (this program, run as `claude` or
//           `codex` from $HOME/.local/bin) prints the reply as one record of its
//           stream; watched from the send until the run has ended and the screen
//           has rested a second
//   open    a chat that holds the reply (between a prompt and a result) is chosen
//           while the new-chat form shows, as a click in the sidebar does;
//           watched until the screen has rested a second
//   scroll  that chat, opened, is dragged to the top and then paged down to the
//           end, one page per turn of the event loop, each page painted
//   tab     that chat, opened, from the reply box: Shift+Tab to the reply's last
//           link, then Tab through its links from the first, one press per turn
//           of the event loop, 2000 presses
//   resize  that chat, opened, in a screen widened from 940 to 1800 px and
//           narrowed back in 20 px steps, one step per turn, each painted
//   copy    that chat, opened: a click in the reply, Select All and Ctrl+C
//
// chat2000 is no single reply but a chat of 2,000 messages: 1,000 replies of
// Markdown paragraphs (a few hundred bytes to a few kilobytes each) between 1,000
// tool rows.
// links5m is Markdown paragraphs of words with a web link in each (about 60,000
// links); mentions5m names web addresses in every paragraph but links none.
//
// While a phase runs a precise 1 ms timer measures the longest gap between turns
// of the main thread's event loop. With --quit-after, the process is asked to quit
// that many milliseconds into the phase, by SIGTERM (through the app's own quit
// signals) or by the quit shortcut's action queued as a key press is, and the
// time until the event loop ended is reported instead.
//
// Prints one JSON object: maxStallMs, the reply's bytes, the resident memory
// before the phase and its peak during it (MB), quitMs when asked.
#include "StallWatch.hpp"
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <QApplication>
#include <QClipboard>
#include <QMouseEvent>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "Chat/ChatScreen.hpp"
#include "Chat/Composer.hpp"
#include "Chat/MessageView.hpp"
#include "Chat/ConversationView.hpp"
#include "Model/AppModel.hpp"
#include "Model/ChatModel.hpp"
#include "Platform/QuitSignals.hpp"

using namespace Tollbeam;
namespace fs = std::filesystem;

namespace {

std::string makeReply(const std::string& kind) {
    if (kind == "nospace100k") return std::string(100 * 1000, 'x');
    if (kind == "spaces20m") {
        std::string s;
        s.reserve(20 * 1000 * 1000 + 16);
        std::mt19937 rng(7);
        while (s.size() < 20 * 1000 * 1000) {
            const int n = 1 + int(rng() % 12);
            for (int i = 0; i < n; ++i) s += char('a' + rng() % 26);
            s += ' ';
        }
        s.resize(20 * 1000 * 1000);
        return s;
    }
    if (kind == "nospace5m") return std::string(5 * 1000 * 1000, 'x');
    if (kind == "links5m" || kind == "mentions5m") {
        std::string s;
        s.reserve(5 * 1000 * 1000 + 128);
        for (int i = 0; s.size() < 5 * 1000 * 1000; ++i) {
            const std::string n = std::to_string(i);
            s += kind == "links5m" ? "Step " + n + " is told in [the notes](https://example.com/notes/" + n + "), read them.\n\n"
                                   : "Step " + n + " is told at https example com slash notes " + n + ", read them.\n\n";
        }
        s.resize(5 * 1000 * 1000);
        return s;
    }
    // Words of 1 to 12 letters between single spaces, on one line.
    std::string s;
    s.reserve(5 * 1000 * 1000 + 16);
    std::mt19937 rng(7);
    while (s.size() < 5 * 1000 * 1000) {
        const int n = 1 + int(rng() % 12);
        for (int i = 0; i < n; ++i) s += char('a' + rng() % 26);
        s += ' ';
    }
    s.resize(5 * 1000 * 1000);
    return s;
}

// The messages of the chat2000 case.
std::vector<ChatMessage> longChat() {
    std::vector<ChatMessage> ms;
    std::mt19937 rng(11);
    static const char* const words[] = {"the", "cart", "total", "rounds", "per", "item", "and", "then", "once",
                                        "tests", "pass", "after", "I", "changed", "it", "so", "that", "a", "value"};
    for (int i = 0; i < 1000; ++i) {
        std::string reply;
        const int paragraphs = 1 + int(rng() % 4);
        for (int p = 0; p < paragraphs; ++p) {
            if (p) reply += "\n\n";
            const int n = 20 + int(rng() % 120);
            for (int w = 0; w < n; ++w) {
                if (w) reply += ' ';
                if (w % 17 == 5) reply += "**" + std::string(words[rng() % 19]) + "**";
                else if (w % 23 == 9) reply += "`total_" + std::to_string(w) + "()`";
                else reply += words[rng() % 19];
            }
            reply += '.';
        }
        ms.emplace_back(ChatMessage::Tool{i % 2 ? "Read" : "Bash", "src/cart/file" + std::to_string(i) + ".rs"});
        ms.emplace_back(ChatMessage::Assistant{std::move(reply)});
    }
    return ms;
}

// As the agent: the stream of one run whose reply is the case's text.
int actAsAgent(bool codex) {
    const char* kind = std::getenv("CHATBENCH_REPLY");
    const std::string reply = makeReply(kind ? kind : "nospace100k");
    std::string out;
    if (codex) {
        out += nlohmann::json{{"type", "thread.started"}, {"thread_id", "bench-thread"}}.dump() + "\n";
        out += nlohmann::json{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", reply}}}}.dump() +
               "\n";
        out += nlohmann::json{{"type", "turn.completed"}}.dump() + "\n";
    } else {
        out += nlohmann::json{{"type", "system"}, {"subtype", "init"}, {"session_id", "bench-session"}}.dump() + "\n";
        nlohmann::json block{{"type", "text"}, {"text", reply}};
        out += nlohmann::json{{"type", "assistant"}, {"message", {{"content", nlohmann::json::array({block})}}}}.dump() +
               "\n";
        out += nlohmann::json{{"type", "result"}, {"total_cost_usd", 0.25}, {"num_turns", 1}, {"duration_ms", 900}}.dump() +
               "\n";
    }
    for (std::size_t done = 0; done < out.size();) {
        const ssize_t n = ::write(1, out.data() + done, out.size() - done);
        if (n <= 0) return 1;
        done += std::size_t(n);
    }
    return 0;
}

double rssMB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024;
    return -1;
}

// Times each event the main thread delivers, to name the slowest (with
// CHATBENCH_SLOWEST set; only events delivered from the loop itself count).
class TimedApplication final : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (!timing || depth > 0) return QApplication::notify(receiver, event);
        ++depth;
        QElapsedTimer t;
        t.start();
        const QString what = QString::fromLatin1(receiver->metaObject()->className()) + QLatin1Char('/') +
                             receiver->objectName() + QLatin1Char('/') + QString::number(int(event->type()));
        const bool r = QApplication::notify(receiver, event);
        const double ms = t.nsecsElapsed() / 1e6;
        if (ms > slowestMs) {
            slowestMs = ms;
            slowest = what;
        }
        --depth;
        return r;
    }
    bool timing = false;
    int depth = 0;
    double slowestMs = 0;
    QString slowest;
};

void spin(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = fs::path(argv[0]).filename().string();
    if (self == "claude" || self == "codex") return actAsAgent(self == "codex");

    std::string agentName = "claude", replyKind = "nospace100k", phase = "arrive", quitHow;
    int quitAfter = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--agent") agentName = v;
        else if (a == "--reply") replyKind = v;
        else if (a == "--phase") phase = v;
        else if (a == "--quit-after") quitAfter = std::atoi(v.c_str());
        else if (a == "--quit") quitHow = v;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("CHATBENCH_REPLY", replyKind.c_str(), 1);
    TimedApplication app(argc, argv);
    QuitSignals::install();
    QuitSignals::watch(&app, [] { quitApplication(); });

    const fs::path home = std::getenv("HOME");
    const fs::path folder = home / "project";
    fs::create_directories(folder);
    const auto agent = agentName == "codex" ? RozuVadi::Agent::codex : RozuVadi::Agent::claudeCode;

    AppModel& model = AppModel::shared();
    ChatStore store;
    ChatScreen screen(store, model);
    screen.resize(1000, 760);
    screen.show();
    spin(500);

    const bool manyMessages = replyKind == "chat2000";
    std::size_t replyBytes = 0;
    std::shared_ptr<ChatThread> thread;
    if (phase != "arrive") {
        thread = std::make_shared<ChatThread>(agent, folder, "Long reply", std::nullopt, PermissionMode::ask);
        std::vector<ChatMessage> ms;
        ms.emplace_back(ChatMessage::User{"Print the file"});
        if (manyMessages) {
            for (ChatMessage& m : longChat()) ms.push_back(std::move(m));
        } else {
            ms.emplace_back(ChatMessage::Assistant{makeReply(replyKind)});
        }
        ms.emplace_back(ChatMessage::Result{0.25, 1, 0.9});
        for (const ChatMessage& m : ms)
            if (const auto* a = m.as<ChatMessage::Assistant>()) replyBytes += a->text.size();
        thread->setMessages(std::move(ms));
        store.setThreads({thread});
        spin(300);
    }
    if (phase == "scroll" || phase == "tab" || phase == "resize" || phase == "copy") {
        store.setSelectedId(thread->id());
        spin(1500);
    }

    double maxStallMs = 0;
    QElapsedTimer gap;
    QTimer watch;
    watchStalls(watch, gap, maxStallMs);

    const double rssBefore = rssMB("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";

    // The quit request, from another thread as a signal or a key press arrives.
    std::atomic<bool> done{false};
    std::atomic<std::int64_t> askedAt{0};
    std::thread quitter;
    if (quitAfter >= 0) {
        quitter = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(quitAfter));
            if (done) return;
            askedAt = std::chrono::steady_clock::now().time_since_epoch().count();
            if (quitHow == "signal") ::kill(::getpid(), SIGTERM);
            else QMetaObject::invokeMethod(qApp, [] { quitApplication(); }, Qt::QueuedConnection);
        });
    }
    // Whether the phase ran to its end before a quit ended the loop.
    bool finished = false;
    auto finish = [&] {
        finished = true;
        QCoreApplication::exit(0);
    };

    gap.start();
    watch.start();
    app.timing = std::getenv("CHATBENCH_SLOWEST") != nullptr;
    if (phase == "arrive") {
        QTimer::singleShot(0, [&] {
            thread = store.start(agent, folder, "Print the file", PermissionMode::ask);
            QObject::connect(thread.get(), &ChatThread::runningChanged, [&] {
                if (!thread->running()) QTimer::singleShot(1000, [&] { finish(); });
            });
        });
    } else if (phase == "open") {
        QTimer::singleShot(0, [&] {
            store.setSelectedId(thread->id());
            QTimer::singleShot(1000, [&] { finish(); });
        });
    } else if (phase == "tab") {
        QTimer::singleShot(0, [&] {
            auto* view = qobject_cast<ConversationView*>(screen.content());
            if (!view) return finish();
            view->composer()->editor()->setFocus(Qt::OtherFocusReason);
            auto press = [](bool forward) {
                QWidget* at = QApplication::focusWidget();
                if (!at) return;
                QKeyEvent key(QEvent::KeyPress, forward ? Qt::Key_Tab : Qt::Key_Backtab,
                              forward ? Qt::NoModifier : Qt::ShiftModifier);
                QApplication::sendEvent(at, &key);
                if (QWidget* now = QApplication::focusWidget()) now->repaint();
            };
            auto* step = new QTimer(&app);
            step->setInterval(0);
            auto presses = std::make_shared<int>(0);
            QObject::connect(step, &QTimer::timeout, [&, step, presses, press] {
                if (*presses == 2001) {
                    step->stop();
                    QTimer::singleShot(500, [&] { finish(); });
                    return;
                }
                press((*presses)++ != 0);
            });
            QTimer::singleShot(300, step, [step] { step->start(); });
        });
    } else if (phase == "resize") {
        QTimer::singleShot(0, [&] {
            auto* step = new QTimer(&app);
            step->setInterval(0);
            auto width = std::make_shared<int>(940);
            auto grow = std::make_shared<int>(20);
            screen.resize(*width, screen.height());
            QObject::connect(step, &QTimer::timeout, [&, step, width, grow] {
                *width += *grow;
                if (*width >= 1800) *grow = -20;
                if (*width < 940) {
                    step->stop();
                    QTimer::singleShot(500, [&] { finish(); });
                    return;
                }
                screen.resize(*width, screen.height());
                screen.repaint();
            });
            QTimer::singleShot(300, step, [step] { step->start(); });
        });
    } else if (phase == "copy") {
        QTimer::singleShot(0, [&] {
            auto* view = qobject_cast<ConversationView*>(screen.content());
            MessageView* row = view ? view->messageView(1) : nullptr;
            if (!row || !row->replyText()) return finish();
            ReplyText* text = row->replyText();
            QTimer::singleShot(300, [&, view, text] {
                const QPoint at(4, 4);
                QMouseEvent press(QEvent::MouseButtonPress, at, text->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                                  Qt::NoModifier);
                QApplication::sendEvent(text, &press);
                QMouseEvent release(QEvent::MouseButtonRelease, at, text->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                                    Qt::NoModifier);
                QApplication::sendEvent(text, &release);
                text->selectAll();
                QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, QStringLiteral("c"));
                QApplication::sendEvent(view, &copy);
                const qsizetype copied = QGuiApplication::clipboard()->text().size();
                if (copied < qsizetype(replyBytes)) std::fprintf(stderr, "copied %lld characters\n", (long long)copied);
                QTimer::singleShot(1000, [&] { finish(); });
            });
        });
    } else {
        QTimer::singleShot(0, [&] {
            auto* view = qobject_cast<ConversationView*>(screen.content());
            if (!view) return finish();
            QScrollBar* bar = view->scrollArea()->verticalScrollBar();
            bar->setSliderDown(true);
            bar->setSliderPosition(bar->minimum());
            bar->setSliderDown(false);
            auto* step = new QTimer(&app);
            step->setInterval(0);
            QObject::connect(step, &QTimer::timeout, [&, bar, view, step] {
                if (bar->value() >= bar->maximum()) {
                    step->stop();
                    QTimer::singleShot(500, [&] { finish(); });
                    return;
                }
                bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
                view->scrollArea()->viewport()->repaint();
            });
            QTimer::singleShot(300, step, [step] { step->start(); });
        });
    }
    app.exec();
    // CHATBENCH_SHOT names a PNG that gets the screen as the phase left it.
    if (const char* shot = std::getenv("CHATBENCH_SHOT"); shot && *shot) screen.grab().save(QString::fromUtf8(shot));
    const auto endedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    watch.stop();
    done = true;
    if (quitter.joinable()) quitter.join();

    nlohmann::json out{{"agent", agentName},       {"reply", replyKind},          {"phase", phase},
                       {"maxStallMs", maxStallMs}, {"replyBytes", replyBytes ? replyBytes : makeReply(replyKind).size()},
                       {"rssBeforeMB", rssBefore}, {"rssPeakMB", rssMB("VmHWM:")}, {"rssEndMB", rssMB("VmRSS:")}};
    if (app.timing) out["slowest"] = (app.slowest + QStringLiteral(" %1 ms").arg(app.slowestMs)).toStdString();
    if (quitAfter >= 0) {
        out["quitHow"] = quitHow;
        out["quitMs"] = askedAt ? double(endedAt - askedAt.load()) / 1e6 : -1.0;
        out["finishedFirst"] = finished;
    }
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
    std::_Exit(0);
}
