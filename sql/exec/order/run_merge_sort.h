// A stable sort that uses the order its input already has: it finds the
// ascending runs (and strictly descending ones, reversed), lengthens short
// ones by insertion, and merges neighbours until one run is left. Input
// already in order costs one comparison per element; word lists, logs and
// keys that arrive grouped are often nearly so. Input that starts out of
// order goes to std::stable_sort. Meant for comparisons that are dear
// (through a collation), where each one saved counts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tabulon::sql {

template <typename T, typename Less>
void run_merge_sort(std::vector<T> &items, Less less) {
  constexpr size_t kMinRun = 24;
  constexpr size_t kLook = 4096;
  const size_t n = items.size();
  if (n < 2) return;
  // Merging runs pays only when the input is mostly in order; its start
  // decides, and otherwise the library's merge sort does better.
  const size_t look = std::min(n, kLook);
  size_t inOrder = 0;
  for (size_t i = 1; i < look; ++i) inOrder += less(items[i], items[i - 1]) ? 0 : 1;
  if (inOrder * 8 < (look - 1) * 7) {
    std::stable_sort(items.begin(), items.end(), less);
    return;
  }
  // Where each run starts, and the end.
  std::vector<size_t> starts;
  for (size_t start = 0; start < n;) {
    size_t end = start + 1;
    if (end < n && less(items[end], items[start])) {
      // Strictly descending (so no equal pair changes order): reversed.
      while (end < n && less(items[end], items[end - 1])) ++end;
      std::reverse(items.begin() + static_cast<std::ptrdiff_t>(start),
                   items.begin() + static_cast<std::ptrdiff_t>(end));
    } else {
      while (end < n && !less(items[end], items[end - 1])) ++end;
    }
    // Too short to be worth a merge of its own: insert the next ones, each
    // after the equal ones before it (binary search, so that comparisons
    // stay few).
    const size_t want = std::min(n, start + kMinRun);
    for (; end < want; ++end) {
      const auto first = items.begin() + static_cast<std::ptrdiff_t>(start);
      const auto last = items.begin() + static_cast<std::ptrdiff_t>(end);
      std::rotate(std::upper_bound(first, last, items[end], less), last, last + 1);
    }
    starts.push_back(start);
    start = end;
  }
  starts.push_back(n);
  std::vector<T> buffer(n);
  std::vector<T> *from = &items, *to = &buffer;
  while (starts.size() > 2) {
    std::vector<size_t> merged;
    size_t r = 0;
    for (; r + 2 < starts.size(); r += 2) {
      // std::merge takes from the first range on ties: stable.
      std::merge(from->begin() + static_cast<std::ptrdiff_t>(starts[r]),
                 from->begin() + static_cast<std::ptrdiff_t>(starts[r + 1]),
                 from->begin() + static_cast<std::ptrdiff_t>(starts[r + 1]),
                 from->begin() + static_cast<std::ptrdiff_t>(starts[r + 2]),
                 to->begin() + static_cast<std::ptrdiff_t>(starts[r]), less);
      merged.push_back(starts[r]);
    }
    if (r + 1 < starts.size()) {  // an odd run left over: carried as it is
      std::copy(from->begin() + static_cast<std::ptrdiff_t>(starts[r]),
                from->begin() + static_cast<std::ptrdiff_t>(starts[r + 1]),
                to->begin() + static_cast<std::ptrdiff_t>(starts[r]));
      merged.push_back(starts[r]);
    }
    merged.push_back(n);
    starts.swap(merged);
    std::swap(from, to);
  }
  if (from != &items) items.swap(buffer);
}

}  // namespace tabulon::sql
