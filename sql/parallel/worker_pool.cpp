#include "sql/parallel/worker_pool.h"

#include <pthread.h>
#include <signal.h>

#include <unicode/uregex.h>

#include "sql/function/builtins.h"

namespace tabulon::sql {
namespace {

// ICU builds its regular expressions' shared sets (an empty text among
// them) on the first match in the process, once, behind an atomic flag of
// its own. Done by a worker, the other threads then copy that text with no
// synchronization ThreadSanitizer can see (ICU is not instrumented), and it
// reports a race. One match here, before any worker starts, makes the
// initialization happen before all of them.
void warm_up_icu() {
  UErrorCode status = U_ZERO_ERROR;
  const UChar pattern[] = {u'a', 0};
  URegularExpression *re = uregex_open(pattern, -1, 0, nullptr, &status);
  if (!re) return;
  uregex_setText(re, pattern, -1, &status);
  uregex_matches(re, 0, &status);
  uregex_close(re);
}

}  // namespace

std::unique_ptr<WorkerPool> WorkerPool::open(size_t n, const std::string &module_path,
                                             std::string *error) {
  std::unique_ptr<WorkerPool> pool(new WorkerPool());
  for (size_t i = 0; i < n; ++i) {
    auto w = std::make_unique<Worker>();
    const int rc = w->conn.load_module(module_path, error);
    if (rc != HOST_OK) {
      if (error->empty()) *error = "worker connection: the module's entry point answered " + std::to_string(rc);
      return nullptr;
    }
    if (!register_all_builtins(w->conn, error)) return nullptr;
    pool->workers_.push_back(std::move(w));
  }
  warm_up_icu();
  // The workers start with the signals that end or stop a statement held
  // off (a thread inherits its maker's mask): those go to the main thread
  // alone, which can then hold them off where it must (temp_file.cpp).
  sigset_t ending, before;
  sigemptyset(&ending);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending, sig);
  pthread_sigmask(SIG_BLOCK, &ending, &before);
  for (auto &w : pool->workers_) {
    Worker *worker = w.get();
    worker->thread = std::thread([p = pool.get(), worker] { p->loop(*worker); });
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return pool;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto &w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
  for (auto &w : workers_) w->conn.close();
}

void WorkerPool::loop(Worker &w) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || w.task; });
    if (!w.task) return;  // stopping, nothing left to run
    std::function<void()> task = std::move(w.task);
    w.task = nullptr;
    lock.unlock();
    task();
    lock.lock();
    --running_;
    idle_.notify_all();
  }
}

bool WorkerPool::replay(const CollationCatalog &catalog, std::string *error) {
  const std::vector<CollationInfo> &history = catalog.history();
  for (auto &w : workers_) {
    for (; w->replayed < history.size(); ++w->replayed) {
      const CollationInfo &c = history[w->replayed];
      std::vector<Value> args = {Value::text(c.locale), Value::text(c.name)};
      if (!c.strength.empty()) args.push_back(Value::text(c.strength));
      const CallResult r = w->conn.call("icu_load_collation", args);
      if (r.is_error()) {
        *error = "worker connection: icu_load_collation('" + c.locale + "', '" + c.name + "'): " + r.error;
        return false;
      }
    }
  }
  return true;
}

void WorkerPool::start(std::function<void(size_t)> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < workers_.size(); ++i) {
      workers_[i]->task = [job, i] { job(i); };
      ++running_;
    }
  }
  wake_.notify_all();
}

void WorkerPool::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

void WorkerPool::run_on(size_t w, const std::function<void()> &fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers_[w]->task = fn;
    ++running_;
  }
  wake_.notify_all();
  wait();
}

}  // namespace tabulon::sql
