// Sorting on a pool of worker connections (the caller's thread helping): runs sorted stably each on a
// worker, then merged in slices that sampled keys cut at the same place of
// the merged order, each slice on a worker. A tie goes to the earlier run,
// so runs of consecutive input give the order a stable sort of the whole
// would. The comparison takes the worker it runs on, so that each compares
// through its own connection's collators; SIZE_MAX stands for the caller's
// thread and connection.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "sql/parallel/task_queue.h"

namespace tabulon::sql {

// Cmp: int(size_t worker, const T &, const T &).
template <typename T, typename Cmp>
void sort_runs(std::vector<std::vector<T>> &runs, TaskQueue &tasks, const Cmp &cmp) {
  tasks.run_all(runs.size(), [&](size_t r, size_t w) {
    std::stable_sort(runs[r].begin(), runs[r].end(), [&](const T &a, const T &b) { return cmp(w, a, b) < 0; });
  });
}

namespace merging {

// An element's place in the merged order: its key, then its run, then its
// index in the run.
struct Place {
  size_t run;
  size_t index;
};

// Where the splitter s cuts each run: the elements before it in the merged
// order.
template <typename T, typename Cmp>
std::vector<size_t> cuts_at(const std::vector<std::vector<T>> &runs, const Place &s, const Cmp &cmp) {
  const T &key = runs[s.run][s.index];
  auto less = [&](const T &a, const T &b) { return cmp(SIZE_MAX, a, b) < 0; };
  std::vector<size_t> cut(runs.size());
  for (size_t r = 0; r < runs.size(); ++r) {
    const auto &run = runs[r];
    if (r == s.run) {
      cut[r] = s.index;
    } else if (r < s.run) {  // an equal key of an earlier run comes first
      cut[r] = static_cast<size_t>(std::upper_bound(run.begin(), run.end(), key, less) - run.begin());
    } else {
      cut[r] = static_cast<size_t>(std::lower_bound(run.begin(), run.end(), key, less) - run.begin());
    }
  }
  return cut;
}

// A tournament over the runs' heads: each output costs one comparison per
// level of the tree. Of equal heads the earlier run wins.
template <typename T, typename Cmp>
void merge_slice(const std::vector<std::vector<T>> &runs, std::vector<size_t> at, const std::vector<size_t> &end,
                 size_t worker, const Cmp &cmp, T *out) {
  constexpr size_t kNone = SIZE_MAX;
  size_t leaves = 1;
  while (leaves < runs.size()) leaves <<= 1;
  auto winner = [&](size_t a, size_t b) {
    if (a == kNone) return b;
    if (b == kNone) return a;
    const int c = cmp(worker, runs[a][at[a]], runs[b][at[b]]);
    return c < 0 || (c == 0 && a < b) ? a : b;
  };
  std::vector<size_t> tree(2 * leaves, kNone);
  for (size_t r = 0; r < runs.size(); ++r) tree[leaves + r] = at[r] < end[r] ? r : kNone;
  for (size_t i = leaves - 1; i >= 1; --i) tree[i] = winner(tree[2 * i], tree[2 * i + 1]);
  for (size_t r = tree[1]; r != kNone; r = tree[1]) {
    *out++ = runs[r][at[r]++];
    tree[leaves + r] = at[r] < end[r] ? r : kNone;
    for (size_t i = (leaves + r) / 2; i >= 1; i /= 2) tree[i] = winner(tree[2 * i], tree[2 * i + 1]);
  }
}

}  // namespace merging

// The sorted runs merged into one sequence.
template <typename T, typename Cmp>
std::vector<T> merge_runs(const std::vector<std::vector<T>> &runs, TaskQueue &tasks, const Cmp &cmp) {
  using merging::Place;
  size_t total = 0;
  for (const auto &run : runs) total += run.size();
  std::vector<T> out(total);
  std::vector<Place> samples;
  constexpr size_t kSamples = 64;  // per run
  for (size_t r = 0; r < runs.size(); ++r) {
    const size_t n = std::min(kSamples, runs[r].size());
    for (size_t i = 0; i < n; ++i) samples.push_back({r, i * runs[r].size() / n});
  }
  std::sort(samples.begin(), samples.end(), [&](const Place &a, const Place &b) {
    const int c = cmp(SIZE_MAX, runs[a.run][a.index], runs[b.run][b.index]);
    if (c != 0) return c < 0;
    return a.run != b.run ? a.run < b.run : a.index < b.index;
  });
  const size_t slices = std::max<size_t>(1, std::min(tasks.workers(), samples.size()));
  std::vector<std::vector<size_t>> cuts;
  cuts.push_back(std::vector<size_t>(runs.size(), 0));
  for (size_t p = 1; p < slices; ++p) {
    cuts.push_back(merging::cuts_at(runs, samples[p * samples.size() / slices], cmp));
  }
  std::vector<size_t> ends(runs.size());
  for (size_t r = 0; r < runs.size(); ++r) ends[r] = runs[r].size();
  cuts.push_back(ends);
  std::vector<size_t> starts(slices + 1, 0);
  for (size_t p = 0; p < slices; ++p) {
    starts[p + 1] = starts[p];
    for (size_t r = 0; r < runs.size(); ++r) starts[p + 1] += cuts[p + 1][r] - cuts[p][r];
  }
  tasks.run_all(slices, [&](size_t p, size_t w) {
    merging::merge_slice(runs, cuts[p], cuts[p + 1], w, cmp, out.data() + starts[p]);
  });
  return out;
}

// A stable sort of v through the workers: consecutive runs, one per worker.
template <typename T, typename Cmp>
void parallel_stable_sort(std::vector<T> &v, TaskQueue &tasks, const Cmp &cmp) {
  const size_t nRuns = std::max<size_t>(1, std::min(tasks.workers(), v.size() / 1024));
  std::vector<std::vector<T>> runs(nRuns);
  for (size_t r = 0; r < nRuns; ++r) {
    runs[r].assign(v.begin() + static_cast<std::ptrdiff_t>(v.size() * r / nRuns),
                   v.begin() + static_cast<std::ptrdiff_t>(v.size() * (r + 1) / nRuns));
  }
  std::vector<T>().swap(v);
  sort_runs(runs, tasks, cmp);
  v = merge_runs(runs, tasks, cmp);
}

}  // namespace tabulon::sql
