#include "Platform/AdminRunner.hpp"

#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QProcess>
#include <QTimer>

namespace Tollbeam {

PkexecAdminRunner::PkexecAdminRunner(QString pkexec, QString pkcheck, int limitMs, QObject* parent)
    : QObject(parent), pkexec_(std::move(pkexec)), pkcheck_(std::move(pkcheck)), limitMs_(limitMs) {}

void PkexecAdminRunner::run(const QString& script, const QStringList& args, std::function<void(AdminResult)> done) {
    auto* process = new QProcess(this);
    process->setProgram(pkexec_);
    // Without its own agent pkexec never falls back to asking on the terminal we
    // were started from. The script is fixed; what varies reaches it only as
    // positional arguments.
    process->setArguments(QStringList{"--disable-internal-agent", "/bin/sh", "-c", script, "sh"} + args);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardInputFile(QProcess::nullDevice());
    auto* limit = new QTimer(process);
    limit->setSingleShot(true);
    auto answered = std::make_shared<bool>(false);
    auto report = [done, answered, limit](AdminResult result) {
        if (*answered) return;
        *answered = true;
        limit->stop();
        if (done) done(std::move(result));
    };
    // The process object goes once the process has ended, never while it may still run.
    connect(process, &QProcess::errorOccurred, this, [process, report](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            report({AdminResult::Kind::failed, QStringLiteral("pkexec could not be started.")});
            process->deleteLater();
        } else if (error == QProcess::Crashed) {
            report({AdminResult::Kind::failed, QStringLiteral("pkexec stopped unexpectedly.")});
        }
    });
    connect(process, &QProcess::finished, this, [process, report](int code, QProcess::ExitStatus status) {
        process->deleteLater();
        if (status != QProcess::NormalExit) return report({AdminResult::Kind::failed, QStringLiteral("pkexec stopped unexpectedly.")});
        if (code == 0) return report({AdminResult::Kind::ok, {}});
        // 126: the password dialog was dismissed. (127 is a refusal or an error, e.g. no
        // authentication agent: a failure the user should read about.)
        if (code == 126) return report({AdminResult::Kind::cancelled, {}});
        QString err = QString::fromLocal8Bit(process->readAllStandardError()).trimmed();
        if (err.contains(QLatin1String("No authentication agent found")))
            return report({AdminResult::Kind::failed,
                           QStringLiteral("no password prompt is available (no polkit authentication agent is running).")});
        if (err.size() > 300) err = err.left(300) + QStringLiteral("…");
        if (err.isEmpty()) err = QStringLiteral("the script ended with status %1").arg(code);
        report({AdminResult::Kind::failed, err});
    });
    connect(limit, &QTimer::timeout, this, [process, report] {
        // A prompt nobody answers would hold the setup open for ever. Ending pkexec
        // also takes its dialog away.
        report({AdminResult::Kind::failed, QStringLiteral("the password prompt had no answer within 2 minutes.")});
        process->terminate();
        QTimer::singleShot(2000, process, [process] { process->kill(); });
    });
    limit->start(limitMs_);
    process->start();
}

bool AdminRunner::fileExists(const char* path) const { return ::access(path, F_OK) == 0; }

void PkexecAdminRunner::probeLidHold(std::function<void(bool)> done) {
    // pkcheck without interaction answers whether the hold needs no password:
    // through a rule of ours, or because the system allows it to active sessions.
    runCommandAsync(pkcheck_,
                    {"--action-id", QString::fromLatin1(lidActionId), "--process",
                     QString::number(QCoreApplication::applicationPid())},
                    this, [done](int status) {
                        if (done) done(status == 0);
                    });
}

void InertAdminRunner::run(const QString&, const QStringList&, std::function<void(AdminResult)> done) {
    QMetaObject::invokeMethod(
        this, [done] { if (done) done({AdminResult::Kind::failed, QStringLiteral("not available here")}); },
        Qt::QueuedConnection);
}

void InertAdminRunner::probeLidHold(std::function<void(bool)> done) {
    QMetaObject::invokeMethod(this, [done] { if (done) done(false); }, Qt::QueuedConnection);
}

int runCommand(const QString& program, const QStringList& args, int limitMs) {
    // The limit runs from the start, whatever part of it the start itself took.
    const QDeadlineTimer deadline(limitMs);
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, args);
    if (!process.waitForStarted(int(std::max<qint64>(deadline.remainingTime(), 0)))) {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(200);
        }
        return -1;
    }
    if (!process.waitForFinished(int(std::max<qint64>(deadline.remainingTime(), 1)))) {
        process.terminate();
        if (!process.waitForFinished(200)) process.kill();
        process.waitForFinished(200);
        return -1;
    }
    if (process.exitStatus() != QProcess::NormalExit) return -1;
    return process.exitCode();
}

void runCommandAsync(const QString& program, const QStringList& args, QObject* context,
                     std::function<void(int)> done, int limitMs) {
    auto* process = new QProcess(context);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->setStandardInputFile(QProcess::nullDevice());
    auto* timer = new QTimer(process);
    timer->setSingleShot(true);
    auto answered = std::make_shared<bool>(false);
    auto report = [process, done, answered](int status) {
        if (*answered) return;
        *answered = true;
        process->deleteLater();
        if (done) done(status);
    };
    QObject::connect(process, &QProcess::errorOccurred, context, [report](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) report(-1);
    });
    QObject::connect(process, &QProcess::finished, context, [report](int code, QProcess::ExitStatus status) {
        report(status == QProcess::NormalExit ? code : -1);
    });
    QObject::connect(timer, &QTimer::timeout, context, [process, report] {
        // Past its limit: ended, and counted as failed. A process that ignores the
        // request is killed when the QProcess is deleted.
        process->terminate();
        report(-1);
    });
    timer->start(limitMs);
    process->start(program, args);
}

}  // namespace Tollbeam
