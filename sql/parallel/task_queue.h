// A queue of tasks that the workers of a pool take in order, the caller's
// thread helping while it waits. Every pooled operator hands its work to the
// workers through one of these.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>

#include "sql/parallel/worker_pool.h"

namespace tabulon::sql {

// A queue of tasks that the workers of a pool take in order; background
// tasks only when no other waits.
class TaskQueue {
 public:
  // The pool's workers serve this queue until it is closed.
  explicit TaskQueue(WorkerPool &pool) : pool_(pool) {
    pool_.start([this](size_t w) { serve(w); });
  }
  // Tasks not yet taken still run; then the workers are idle.
  ~TaskQueue() {
    close();
    pool_.wait();
  }
  TaskQueue(const TaskQueue &) = delete;
  TaskQueue &operator=(const TaskQueue &) = delete;

  size_t workers() const { return pool_.size(); }
  void push(std::function<void(size_t worker)> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    work_.notify_one();
  }
  // A task that may wait: a worker takes it only when no push()ed task
  // waits, and await() runs it only when asked to, so that the caller goes
  // on with what only it can do (reading the source) meanwhile.
  void push_background(std::function<void(size_t worker)> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      background_.push_back(std::move(task));
    }
    work_.notify_one();
  }
  // Sets a flag that await() waits for.
  void finished(bool &flag) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      flag = true;
    }
    done_.notify_all();
  }
  // Waits for a flag that finished() sets, meanwhile running waiting tasks
  // on the calling thread, as worker SIZE_MAX: only the caller pushes tasks,
  // so once none waits the flag only needs waiting for.
  // With background, background tasks are run too.
  void await(const bool &flag, bool background = false) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      std::function<void(size_t)> task;
      if (flag || !take(task, background)) break;
      lock.unlock();
      task(SIZE_MAX);
      lock.lock();
    }
    done_.wait(lock, [&] { return flag; });
  }
  // Waits for a flag that finished() sets, running no task meanwhile.
  void wait(const bool &flag) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return flag; });
  }
  // fn(task, worker) for every task below n, spread over the workers; returns
  // when all have. A task that runs out of memory makes this throw it, after
  // the others are done.
  void run_all(size_t n, const std::function<void(size_t task, size_t worker)> &fn) {
    std::unique_ptr<bool[]> done(new bool[n]());
    std::atomic<bool> failed{false};
    for (size_t t = 0; t < n; ++t) {
      push([&, t](size_t w) {
        try {
          fn(t, w);
        } catch (const std::bad_alloc &) {
          failed = true;
        }
        finished(done[t]);
      });
    }
    for (size_t t = 0; t < n; ++t) await(done[t]);
    if (failed) throw std::bad_alloc();
  }

 private:
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    work_.notify_all();
  }
  // The next task, under the mutex: a push()ed one first.
  bool take(std::function<void(size_t)> &task, bool background) {
    std::deque<std::function<void(size_t)>> *from =
        !tasks_.empty() ? &tasks_ : (background && !background_.empty() ? &background_ : nullptr);
    if (!from) return false;
    task = std::move(from->front());
    from->pop_front();
    return true;
  }
  void serve(size_t worker) {
    for (;;) {
      std::function<void(size_t)> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [&] { return closed_ || !tasks_.empty() || !background_.empty(); });
        if (!take(task, true)) return;
      }
      task(worker);
    }
  }

  WorkerPool &pool_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<std::function<void(size_t)>> tasks_;
  std::deque<std::function<void(size_t)>> background_;
  bool closed_ = false;
};

}  // namespace tabulon::sql
