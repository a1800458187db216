// Worker threads: the polling loop that runs jobs, and the pool of download workers.
#include "download/WorkerThread.h"

#include <chrono>

#include "download/EngineLogger.h"
#include "download/EngineTimings.h"
#include "platform/HttpConnectionCache.h"

namespace {
void sleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}  // namespace

// Joining here matters because the thread's lambda captures this, so the object must not be
// destroyed while threadProc still runs.
WorkerThread::~WorkerThread() { terminate(); }

// Only the two worker types are accepted, and a pool is required. No thread starts here, but
// start() refuses to run until this has succeeded once.
bool WorkerThread::init(int type, JobPoolContainer* pool, uint32_t threadNumber) {
    if ((type != kDownloadWorker && type != kSerializerWorker) || pool == nullptr) {
        DLE_ERROR("WorkerThread::init : invalid paramters");
        return false;
    }
    type_ = type;
    pool_ = pool;
    threadNumber_ = threadNumber;
    initialized_ = true;
    return true;
}

bool WorkerThread::start() {
    if (!initialized_) {
        DLE_ERROR("Thread is not initialized, so it cannot run");
        return false;
    }
    // Assigning a new std::thread over a joinable one would call std::terminate, so the running
    // thread is stopped and joined first.
    if (thread_.joinable()) {
        DLE_TRACE("thread (%d) is already running. Closing it first", static_cast<int>(threadNumber_));
        terminate();
    }
    // Every thread starts paused: threadProc only idles until run() sets kThreadRunning.
    state_ = kThreadPaused;
    // The std::thread constructor throws std::system_error when no thread can be created, and the
    // state is then put back to stopped.
    try {
        thread_ = std::thread([this] { threadProc(); });
    } catch (const std::system_error& error) {
        DLE_ERROR("failed to create a new thread. Fatal Error. %d", error.code().value());
        state_ = kThreadStopped;
        return false;
    }
    return true;
}

bool WorkerThread::pause() {
    int32_t current = state_.load();
    if (!initialized_ || current == kThreadStopped || current == kThreadStopping) {
        DLE_TRACE("thread is either stopped or not initialized");
        return false;
    }
    // The state is written under mutex_, the lock threadProc holds while popping and marking a
    // job. So either the loop sees the new state and puts the job back, or current_ is already set
    // and pauseJob reaches it.
    MutexLock lock(mutex_);
    // Only a request is made here: the loop itself turns it into kThreadPaused, and only between
    // jobs, so a thread reported paused is not inside a job's run.
    state_ = kThreadPauseRequested;
    DLE_TRACE("pausing the thread (%d)", static_cast<int>(threadNumber_));
    if (current_ != nullptr) current_->pauseJob();
    // A serializer blocked in waitForChange would otherwise notice the new state only after
    // idlePollMs.
    wakeIfWaiting();
    return true;
}

bool WorkerThread::run() {
    int32_t current = state_.load();
    if (!initialized_ || current == kThreadStopped || current == kThreadStopping) {
        DLE_INFO("thread is either stopped or not initialized");
        return false;
    }
    MutexLock lock(mutex_);
    state_ = kThreadRunning;
    DLE_TRACE("running the thread (%d)", static_cast<int>(threadNumber_));
    if (current_ != nullptr) current_->resumeJob();
    wakeIfWaiting();
    return true;
}

// The thread is not joined here; terminate() does that.
bool WorkerThread::stop() {
    if (!initialized_ || state_ == kThreadStopped) return true;
    MutexLock lock(mutex_);
    state_ = kThreadStopping;
    if (current_ != nullptr) current_->stopJob();
    wakeIfWaiting();
    return true;
}

void WorkerThread::cancelCurrentJob() {
    MutexLock lock(mutex_);
    // Holding the lock keeps threadProc from clearing current_ and moving the job on while it is
    // being terminated.
    if (current_ != nullptr) current_->terminate();
}

// The job is asked to stop, and the wait polls every 10 ms. After terminateForceMs the job is
// terminated once, and after terminateGiveUpMs the thread is joined whatever the job's state.
bool WorkerThread::terminate() {
    if (!initialized_) return true;
    {
        MutexLock lock(mutex_);
        if (state_ != kThreadStopped) state_ = kThreadStopping;
        if (current_ != nullptr) current_->stopJob();
    }
    wakeIfWaiting();
    const EngineTimings& timings = engineTimings();
    const uint32_t step = 10;
    bool forced = false;
    // waited counts only the 10 ms sleeps, not the time spent taking the lock, so the real wait
    // can run longer than the timings say.
    for (uint32_t waited = 0;; waited += step) {
        {
            MutexLock lock(mutex_);
            if (current_ == nullptr || current_->state() == kJobStopped || current_->state() == kJobFinished) break;
            if (!forced && waited >= timings.terminateForceMs) {
                DLE_INFO("forcing the job (%d) to terminate.", static_cast<int>(current_->jobId()));
                current_->terminate();
                forced = true;
            }
            if (waited >= timings.terminateGiveUpMs) {
                DLE_INFO("job (%d) is still not terminated. Closing the thread handle now",
                         static_cast<int>(current_->jobId()));
                break;
            }
        }
        sleepMs(step);
    }
    // join blocks until threadProc leaves its loop, which happens at its next state check once the
    // job's run has returned.
    if (thread_.joinable()) {
        DLE_TRACE("trying to close the thread handle (%d)", static_cast<int>(threadNumber_));
        thread_.join();
    }
    state_ = kThreadStopped;
    return true;
}

void WorkerThread::wakeIfWaiting() {
    // Only the serializer blocks on its queue; download workers poll by sleeping and need no wake.
    if (type_ == kSerializerWorker && pool_ != nullptr) pool_->queue(kSerializationQueue).wake();
}

void WorkerThread::requeue(JobPtr job) {
    // A failed serialization piece goes back to the serializer's own queue so pieces stay in order.
    int queue = type_ == kSerializerWorker ? kSerializationQueue : kDownloadQueue;
    // At the front, the job is the next one popped from that queue, ahead of jobs queued after it.
    pool_->enqueueJobAtFront(std::move(job), queue);
}

void WorkerThread::threadProc() {
    const EngineTimings& timings = engineTimings();
    int queue = type_ == kSerializerWorker ? kSerializationQueue : kDownloadQueue;
    // The worker's connections, kept from one job to the next: a segment after the first goes out
    // on the connection the one before left open. Only this thread's jobs use them, one at a time.
    std::unique_ptr<platform::HttpConnectionCache> connections;
    if (type_ == kDownloadWorker) connections = std::make_unique<platform::HttpConnectionCache>();
    // The serializer sleeps until a piece comes or its state changes, so a piece waits for nobody
    // and an idle engine does not wake it; download workers poll.
    auto idle = [&](uint64_t seen) {
        if (type_ == kSerializerWorker) {
            pool_->queue(queue).waitForChange(seen, std::chrono::milliseconds(timings.idlePollMs));
        } else {
            sleepMs(timings.idlePollMs);
        }
    };
    for (;;) {
        // Read before the state and the pop: a change after them ends the serializer's wait at once.
        const uint64_t seen = pool_->queue(queue).changes();
        int32_t current = state_.load();
        if (current == kThreadStopping || current == kThreadStopped) break;
        if (current == kThreadPauseRequested) {
            // compare_exchange leaves a run() or stop() that landed after the load in place,
            // instead of overwriting it with kThreadPaused.
            state_.compare_exchange_strong(current, kThreadPaused);
            continue;
        }
        if (current == kThreadPaused) {
            idle(seen);
            continue;
        }
        JobPtr job;
        {
            MutexLock lock(mutex_);
            job = pool_->popNextJob(queue);
            // The state may have changed since the load. In that case a popped job goes back to
            // the front of its queue rather than running on a thread that is pausing or stopping.
            if (job && state_ != kThreadRunning) {
                pool_->enqueueJobAtFront(std::move(job), queue);
                continue;
            }
            if (job) {
                current_ = job.get();
                // Marked running under the lock, so a pause or stop from now on reaches the job.
                job->setState(kJobRunning);
            }
        }
        if (!job) {
            idle(seen);
            continue;
        }
        job->useConnections(connections.get());
        // The job runs outside mutex_, so pause, run, stop and cancel can reach it meanwhile
        // through current_.
        int result = job->run(threadNumber_);
        {
            MutexLock lock(mutex_);
            // Cleared under the lock before the result is handled, so no later pause or cancel
            // reaches a job that is being reset, dropped or requeued.
            current_ = nullptr;
        }
        // Out of reach of other threads now: nothing else can end an exchange on these connections.
        job->useConnections(nullptr);
        switch (result) {
            case kJobDone: job.reset(); break;
            case kJobFailed:
                // A failed job is reset and dropped only if it is in kJobError; otherwise it is
                // retried at the front. The serializer also sleeps serializerRetrySleepMs, so a
                // piece that keeps failing is not retried in a tight loop.
                job->reset();
                if (job->state() == kJobError) {
                    DLE_INFO("WorkerThread::ThreadProc Current job is in Error State which is not recoverable");
                    job.reset();
                } else {
                    requeue(std::move(job));
                    if (type_ == kSerializerWorker) sleepMs(timings.serializerRetrySleepMs);
                }
                break;
            case kJobPaused:
                // A backoff pause also pauses this thread, which then takes no job until run() is
                // called. The exchange succeeds only from kThreadRunning, so a stop or pause
                // requested meanwhile is kept.
                if (job->state() == kJobBackoffPaused) {
                    int32_t running = kThreadRunning;
                    state_.compare_exchange_strong(running, kThreadPaused);
                }
                requeue(std::move(job));
                break;
            default: requeue(std::move(job)); break;
        }
    }
}

// Any existing threads are closed first. Threads are keyed 0 to count-1, each started paused and
// inactive after threadStartSpacingMs. Any failure closes every thread made so far and returns
// false.
bool WorkerThreadPool::createThreads(uint32_t count, JobPoolContainer* pool) {
    closeAll();
    for (uint32_t i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(engineTimings().threadStartSpacingMs));
        auto thread = std::make_unique<WorkerThread>();
        if (!thread->init(kDownloadWorker, pool, i) || !thread->start()) {
            DLE_ERROR("Failed to create a new worker thead .");
            closeAll();
            return false;
        }
        MutexLock lock(mutex_);
        threads_[i] = Entry{std::move(thread), false};
    }
    MutexLock lock(mutex_);
    initialized_ = true;
    return true;
}

void WorkerThreadPool::closeAll() {
    std::map<uint32_t, Entry> closing;
    {
        MutexLock lock(mutex_);
        for (auto& [number, entry] : threads_) entry.thread->stop();
        // Swapping the map out empties the pool at once, so activate, deactivate and state queries
        // made during the joins find no threads.
        closing.swap(threads_);
        activeCount_ = 0;
        initialized_ = false;
    }
    // Joined outside the pool lock: a job being stopped never needs it, and the controller may.
    for (auto& [number, entry] : closing) entry.thread->terminate();
}

// The pool lock is held while waiting, so no thread can be set running before every one reports
// paused or stopped. Active flags are left as they were, so resumeActive brings back the same set.
void WorkerThreadPool::pauseAll() {
    MutexLock lock(mutex_);
    for (auto& [number, entry] : threads_) entry.thread->pause();
    for (;;) {
        bool allPaused = true;
        for (auto& [number, entry] : threads_) {
            int32_t state = entry.thread->state();
            if (state != kThreadPaused && state != kThreadStopped) allPaused = false;
        }
        if (allPaused) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void WorkerThreadPool::activateNextThread() {
    DLE_TRACE("inside activate next thread api");
    MutexLock lock(mutex_);
    // std::map iterates in key order, so the lowest-numbered inactive thread is chosen. With all
    // threads active, nothing changes.
    for (auto& [number, entry] : threads_) {
        if (!entry.active) {
            DLE_TRACE("activating a thread - %d", static_cast<int>(number));
            entry.thread->run();
            entry.active = true;
            ++activeCount_;
            return;
        }
    }
}

void WorkerThreadPool::deactivateThread() {
    MutexLock lock(mutex_);
    // Scanning from the highest number makes activation and deactivation work like a stack. For
    // example, with threads 0 to 3 and 0 and 1 active, activation picks 2 and the next
    // deactivation pauses 2 again.
    for (auto it = threads_.rbegin(); it != threads_.rend(); ++it) {
        if (it->second.active) {
            DLE_TRACE("deactivating a thread - %d", static_cast<int>(it->first));
            it->second.thread->pause();
            it->second.active = false;
            --activeCount_;
            return;
        }
    }
}

void WorkerThreadPool::resumeActive() {
    MutexLock lock(mutex_);
    for (auto& [number, entry] : threads_)
        if (entry.active) entry.thread->run();
}

void WorkerThreadPool::runAll() {
    MutexLock lock(mutex_);
    for (auto& [number, entry] : threads_) {
        entry.thread->run();
        entry.active = true;
    }
    // Every thread is now counted as active, whatever its count was before.
    activeCount_ = static_cast<uint32_t>(threads_.size());
    DLE_INFO("thread count is %d and active thread count is %d", static_cast<int>(threads_.size()),
             static_cast<int>(activeCount_.load()));
}

void WorkerThreadPool::cancelThreadJob(uint32_t threadNumber) {
    MutexLock lock(mutex_);
    auto it = threads_.find(threadNumber);
    if (it != threads_.end()) it->second.thread->cancelCurrentJob();
}

int32_t WorkerThreadPool::threadState(uint32_t threadNumber) {
    MutexLock lock(mutex_);
    auto it = threads_.find(threadNumber);
    // A number with no thread is reported as stopped rather than as an error.
    return it == threads_.end() ? kThreadStopped : it->second.thread->state();
}
