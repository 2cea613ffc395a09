#pragma once
// A serial queue: jobs run one after another, in order, off the caller's thread
// (or inline, for tests). Results go back to the main thread with onMain().
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class QObject;

namespace Tollbeam {

class SerialExecutor {
public:
    virtual ~SerialExecutor() = default;
    virtual void post(std::function<void()> job) = 0;
};

// Runs each job at once on the calling thread.
class InlineExecutor final : public SerialExecutor {
public:
    void post(std::function<void()> job) override { job(); }
};

// One low-priority worker thread; jobs still queued at destruction are dropped,
// the running one is waited for.
class ThreadExecutor final : public SerialExecutor {
public:
    explicit ThreadExecutor(std::string name);
    ~ThreadExecutor() override;
    void post(std::function<void()> job) override;

private:
    void run();
    std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

// Runs `fn` on the main thread, queued, unless `context` is gone by then.
void onMain(QObject* context, std::function<void()> fn);

}  // namespace Tollbeam
