#include "Platform/AdminRunner.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QProcess>
#include <QTimer>

namespace Tollbeam {

PkexecAdminRunner::PkexecAdminRunner(QString pkexec, QString pkcheck, QObject* parent)
    : QObject(parent), pkexec_(std::move(pkexec)), pkcheck_(std::move(pkcheck)) {}

void PkexecAdminRunner::run(const QString& script, const QStringList& args, std::function<void(AdminResult)> done) {
    auto* process = new QProcess(this);
    process->setProgram(pkexec_);
    // The script is fixed; what varies reaches it only as positional arguments.
    process->setArguments(QStringList{"/bin/sh", "-c", script, "sh"} + args);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardInputFile(QProcess::nullDevice());
    auto finish = std::make_shared<bool>(false);
    auto report = [process, done, finish](AdminResult result) {
        if (*finish) return;
        *finish = true;
        process->deleteLater();
        if (done) done(std::move(result));
    };
    connect(process, &QProcess::errorOccurred, this, [report](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) report({AdminResult::Kind::failed, QStringLiteral("pkexec could not be started.")});
        else if (error == QProcess::Crashed) report({AdminResult::Kind::failed, QStringLiteral("pkexec stopped unexpectedly.")});
    });
    connect(process, &QProcess::finished, this, [process, report](int code, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit) return report({AdminResult::Kind::failed, QStringLiteral("pkexec stopped unexpectedly.")});
        if (code == 0) return report({AdminResult::Kind::ok, {}});
        // 126: the password dialog was dismissed. (127 is a refusal or an error, e.g. no
        // authentication agent: a failure the user should read about.)
        if (code == 126) return report({AdminResult::Kind::cancelled, {}});
        QString err = QString::fromLocal8Bit(process->readAllStandardError()).trimmed();
        if (err.size() > 300) err = err.left(300) + QStringLiteral("…");
        if (err.isEmpty()) err = QStringLiteral("the script ended with status %1").arg(code);
        report({AdminResult::Kind::failed, err});
    });
    process->start();
}

void PkexecAdminRunner::probeLidHold(std::function<void(bool)> done) {
    // pkcheck without interaction answers whether the hold needs no password.
    runCommandAsync(pkcheck_,
                    {"--action-id", "org.freedesktop.login1.inhibit-block-handle-lid-switch", "--process",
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
