#include "Platform/AdminRunner.hpp"

#include <QCoreApplication>
#include <QProcess>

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
    connect(process, &QProcess::errorOccurred, this, [process, report](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) report({AdminResult::Kind::failed, QStringLiteral("pkexec could not be started.")});
        else if (error == QProcess::Crashed) report({AdminResult::Kind::failed, QStringLiteral("pkexec stopped unexpectedly.")});
        (void)process;
    });
    connect(process, &QProcess::finished, this, [process, report](int code, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit) return report({AdminResult::Kind::failed, QStringLiteral("pkexec stopped unexpectedly.")});
        if (code == 0) return report({AdminResult::Kind::ok, {}});
        // pkexec: 126 when the dialog was dismissed, 127 when not authorised.
        if (code == 126 || code == 127) return report({AdminResult::Kind::cancelled, {}});
        QString err = QString::fromLocal8Bit(process->readAllStandardError()).trimmed();
        if (err.isEmpty()) err = QStringLiteral("the script ended with status %1").arg(code);
        report({AdminResult::Kind::failed, err});
    });
    process->start();
}

bool PkexecAdminRunner::lidHoldAllowed() {
    // pkcheck without interaction answers whether the hold needs no password.
    return runCommand(pkcheck_, {"--action-id", "org.freedesktop.login1.inhibit-block-handle-lid-switch", "--process",
                                 QString::number(QCoreApplication::applicationPid())}) == 0;
}

int runCommand(const QString& program, const QStringList& args, int limitMs) {
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, args);
    if (!process.waitForStarted(limitMs)) return -1;
    if (!process.waitForFinished(limitMs)) {
        process.terminate();
        if (!process.waitForFinished(200)) process.kill();
        return -1;
    }
    if (process.exitStatus() != QProcess::NormalExit) return -1;
    return process.exitCode();
}

}  // namespace Tollbeam
