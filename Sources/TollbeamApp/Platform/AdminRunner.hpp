#pragma once
// Installs and removes the polkit rule that lets this user hold the lid switch,
// through pkexec running a constant script; the rule text is its argument.
#include <functional>

#include <QObject>
#include <QString>
#include <QStringList>

namespace Tollbeam {

// The polkit action logind checks before it grants a handle-lid-switch inhibitor.
inline constexpr const char* lidActionId = "org.freedesktop.login1.inhibit-handle-lid-switch";

struct AdminResult {
    enum class Kind { ok, cancelled, failed };
    Kind kind = Kind::ok;
    QString message;
};

class AdminRunner {
public:
    virtual ~AdminRunner() = default;
    // Runs `script` as root with `args` as $1...; `done` comes later on the main thread.
    virtual void run(const QString& script, const QStringList& args, std::function<void(AdminResult)> done) = 0;
    // Whether this user may now take the lid-switch hold without asking; the
    // answer comes later on the main thread (false when it cannot be told).
    virtual void probeLidHold(std::function<void(bool allowed)> done) = 0;
    // Whether a file the scripts write is in place (a stat of a local file).
    virtual bool fileExists(const char* path) const;
};

// pkexec asks through the desktop's polkit authentication agent only, never on
// the terminal the app was started from, and is ended when the prompt has had
// no answer for `limitMs`.
class PkexecAdminRunner final : public QObject, public AdminRunner {
    Q_OBJECT
public:
    static constexpr int promptLimitMs = 120000;
    explicit PkexecAdminRunner(QString pkexec = QStringLiteral("/usr/bin/pkexec"),
                               QString pkcheck = QStringLiteral("/usr/bin/pkcheck"), int limitMs = promptLimitMs,
                               QObject* parent = nullptr);
    void run(const QString& script, const QStringList& args, std::function<void(AdminResult)> done) override;
    void probeLidHold(std::function<void(bool)> done) override;

private:
    QString pkexec_;
    QString pkcheck_;
    int limitMs_;
};

// For renders and previews: asks nobody, runs nothing, is never allowed.
class InertAdminRunner final : public QObject, public AdminRunner {
    Q_OBJECT
public:
    void run(const QString& script, const QStringList& args, std::function<void(AdminResult)> done) override;
    void probeLidHold(std::function<void(bool)> done) override;
};

// Runs `program` with `args`, output discarded; its exit status, or -1 when it
// fails to start, crashes or has not ended `limitMs` after the start (it is then terminated).
int runCommand(const QString& program, const QStringList& args, int limitMs = 5000);

// The same without waiting: `done(status)` comes on the main thread (through
// `context`, never after it is gone).
void runCommandAsync(const QString& program, const QStringList& args, QObject* context,
                     std::function<void(int status)> done, int limitMs = 5000);

}  // namespace Tollbeam
