// A pool of worker connections for statements that run on several threads.
// Each worker is a connection of its own, with the module loaded through its
// entry point and the shell's built-ins registered, and a thread that only
// ever runs that connection's callbacks: the module needs no more than that
// one connection's calls come one at a time.
//
// The main connection may load collations between statements; a worker
// replays them, in the order they were made, before it next takes part, so
// that its collators equal the main connection's.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sql/collation/collation_catalog.h"
#include "engine/connection.h"

namespace tabulon::sql {

class WorkerPool {
 public:
  // n workers over the module at module_path; null with *error when one
  // cannot be opened.
  static std::unique_ptr<WorkerPool> open(size_t n, const std::string &module_path,
                                          std::string *error);
  ~WorkerPool();  // stops the threads, then closes the connections
  WorkerPool(const WorkerPool &) = delete;
  WorkerPool &operator=(const WorkerPool &) = delete;

  size_t size() const { return workers_.size(); }
  Connection &connection(size_t w) { return workers_[w]->conn; }

  // Loads on every worker the collations of catalog not replayed yet. Call
  // while no job runs. False with *error when a worker refused one.
  bool replay(const CollationCatalog &catalog, std::string *error);

  // Runs job(w) once on each worker's thread; wait() returns when all have.
  void start(std::function<void(size_t)> job);
  void wait();
  // Runs fn on worker w's thread and waits for it (tests arm per-thread
  // faults this way).
  void run_on(size_t w, const std::function<void()> &fn);

 private:
  struct Worker {
    Connection conn;
    size_t replayed = 0;  // entries of the catalog's history loaded here
    std::thread thread;
    std::function<void()> task;  // set while the worker has one to run
  };
  WorkerPool() = default;
  void loop(Worker &w);

  std::vector<std::unique_ptr<Worker>> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;  // a task was given, or the pool stops
  std::condition_variable idle_;  // a task returned
  size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace tabulon::sql
