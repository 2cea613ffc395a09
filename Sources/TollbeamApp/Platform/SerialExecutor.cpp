/*
 * Runs posted jobs in order on one worker thread, with a mutex guarding the queue and stop flag,
 * and passes calls to a Qt object's thread through its event queue.
 */
#include "Platform/SerialExecutor.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Tollbeam {

ThreadExecutor::ThreadExecutor(std::string name) : name_(std::move(name)) {
    thread_ = std::thread([this] { run(); });
}

ThreadExecutor::~ThreadExecutor() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    // Must not be reached from a job of this executor, since a thread can't join itself.
    if (thread_.joinable()) thread_.join();
}

void ThreadExecutor::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void ThreadExecutor::run() {
    // Background work must never compete with the UI for the processor.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
    ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
    for (;;) {
        // Declared inside the loop so that a finished job's captures are released before the next
        // wait.
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs with the mutex released, so a job may itself call post().
        job();
    }
}

void onMain(QObject* context, std::function<void()> fn) {
    QObject* target = context ? context : QCoreApplication::instance();
    if (!target) return;
    // Queued even when called on the target's thread, so `fn` never runs inside this call.
    QMetaObject::invokeMethod(target, std::move(fn), Qt::QueuedConnection);
}

}  // namespace Tollbeam
