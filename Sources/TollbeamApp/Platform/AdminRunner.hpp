#pragma once
// Installs and removes the polkit rule that lets this user hold the lid switch,
// through pkexec running a constant script; the rule text is its argument.
#include <functional>

#include <QObject>
#include <QString>
#include <QStringList>

namespace Tollbeam {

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
    // Whether this user may now take the lid-switch hold without asking.
    virtual bool lidHoldAllowed() = 0;
};

class PkexecAdminRunner final : public QObject, public AdminRunner {
    Q_OBJECT
public:
    explicit PkexecAdminRunner(QString pkexec = QStringLiteral("/usr/bin/pkexec"),
                               QString pkcheck = QStringLiteral("/usr/bin/pkcheck"), QObject* parent = nullptr);
    void run(const QString& script, const QStringList& args, std::function<void(AdminResult)> done) override;
    bool lidHoldAllowed() override;

private:
    QString pkexec_;
    QString pkcheck_;
};

// Runs `program` with `args`, output discarded; its exit status, or -1 when it
// fails to start, crashes or runs past `limitMs` (it is then terminated).
int runCommand(const QString& program, const QStringList& args, int limitMs = 5000);

}  // namespace Tollbeam
