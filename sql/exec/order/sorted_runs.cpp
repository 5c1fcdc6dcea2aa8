/*
 * Sorts runs of held rows and merges them, moving row indices while the rows stay in place.
 * sort_run makes one run; splitters picks sampled rows that divide the merged order, cut_runs
 * turns one of them into a position in each run, and merge_slice_into feeds the ranges between two
 * neighbouring cuts to a RunMerger. Sorting, cutting and merging must agree that ties go to the
 * earlier run, then the lower index, or slices would repeat or lose rows.
 */
#include "sql/exec/order/sorted_runs.h"

#include <algorithm>
#include <numeric>

#include "sql/exec/order/run_merge_sort.h"

namespace tabulon::sql {

void sort_run(const std::vector<RunPart> &parts, size_t width, RowOrder &order, SortedRun &run) {
  // Counted in a pass of its own because the keys will point into forms: a buffer that grew while
  // being filled would leave earlier keys dangling.
  size_t n = 0, units = 0;
  for (const RunPart &part : parts) {
    n += part.n;
    for (size_t i = 0; i < part.n; ++i) units += order.units_for(part.rows + i * width);
  }
  // Each row's place, index and first key, side by side, sorted by a
  // permutation of their positions.
  std::unique_ptr<char16_t[]> forms(new char16_t[units + 1]);
  std::unique_ptr<const Held *[]> rows(new const Held *[n]);
  std::unique_ptr<uint32_t[]> indices(new uint32_t[n]);
  std::unique_ptr<FirstKey[]> keys(new FirstKey[n]);
  std::unique_ptr<uint64_t[]> prefixes(new uint64_t[n]);
  char16_t *out = forms.get();
  size_t at = 0;
  for (const RunPart &part : parts) {
    for (size_t i = 0; i < part.n; ++i, ++at) {
      rows[at] = part.rows + i * width;
      indices[at] = part.first + static_cast<uint32_t>(i);
      const size_t need = order.units_for(rows[at]);
      keys[at] = order.first_key(rows[at], out);
      prefixes[at] = order.prefix_of(keys[at]);
      // Advances by the units written, which may be fewer than reserved: "é" reserves 2 and uses
      // 1. When need is 0 the key's bytes may still be the length of an unconverted text, so they
      // must not move out.
      out += need == 0 ? 0 : keys[at].bytes / 2;
    }
  }
  std::vector<uint32_t> local(n);
  std::iota(local.begin(), local.end(), 0u);
  // local starts in input order and the sort is stable, so equal rows keep that order.
  run_merge_sort(local,
                 [&](uint32_t x, uint32_t y) {
                   return order.compare(keys[x], prefixes[x], rows[x], keys[y], prefixes[y], rows[y]) < 0;
                 });
  run.rows.reset(new uint32_t[n]);
  run.size = n;
  // Positions within the run become row indices here: position 3 of a first part that starts at
  // row 100 is row 103.
  for (size_t i = 0; i < n; ++i) run.rows[i] = indices[local[i]];
}

RunMerger::RunMerger(const HeldRows &rows, RowOrder &order, std::vector<RunRange> ranges)
    : rows_(rows), order_(order), ranges_(std::move(ranges)) {
  const size_t n = ranges_.size();
  heads_.resize(n);
  prefixes_.resize(n);
  units_.resize(n);
  while (leaves_ < n) leaves_ <<= 1;
  // With 3 runs leaves_ is 4: the runs take nodes 4 to 6, node 7 stays kNone and loses every
  // match, and node 1 holds the overall winner. With a single run, node 1 is its leaf.
  tree_.assign(2 * leaves_, kNone);
  for (size_t r = 0; r < n; ++r) {
    // An empty range has no row to load as a head, so its leaf stays kNone.
    if (ranges_[r].at == ranges_[r].end) continue;
    load_head(r);
    tree_[leaves_ + r] = r;
  }
  for (size_t i = leaves_ - 1; i >= 1; --i) tree_[i] = winner(tree_[2 * i], tree_[2 * i + 1]);
}

void RunMerger::load_head(size_t r) {
  const RunRange &range = ranges_[r];
  // A run's rows lie scattered over the held blocks: ask for the row two
  // ahead, and for the text of the one after this (asked for a step ago),
  // so that each is in cache by the time it heads the run.
  if (range.end - range.at > 2) __builtin_prefetch(rows_.row(range.at[2]));
  if (range.end - range.at > 1) {
    const Held *after = rows_.row(range.at[1]);
    for (size_t c = 0; c < rows_.width(); ++c) {
      if (after[c].type == ValueType::Text) __builtin_prefetch(after[c].text);
    }
  }
  const Held *row = rows_.row(*range.at);
  std::u16string &units = units_[r];
  const size_t need = order_.units_for(row);
  // Each run has its own buffer, as heads_[r] points into it until the run's next head is loaded.
  // Doubling keeps slowly lengthening texts from reallocating at every step.
  if (units.size() < need) units.resize(std::max(need, 2 * units.size()));
  heads_[r] = order_.first_key(row, units.data());
  prefixes_[r] = order_.prefix_of(heads_[r]);
}

size_t RunMerger::winner(size_t a, size_t b) {
  if (a == kNone) return b;
  if (b == kNone) return a;
  const int c = order_.compare(heads_[a], prefixes_[a], rows_.row(*ranges_[a].at), heads_[b], prefixes_[b],
                               rows_.row(*ranges_[b].at));
  return c < 0 || (c == 0 && a < b) ? a : b;
}

bool RunMerger::next(uint32_t *row) {
  const size_t r = tree_.size() > 1 ? tree_[1] : kNone;
  if (r == kNone) return false;
  *row = *ranges_[r].at++;
  if (ranges_[r].at == ranges_[r].end) {
    tree_[leaves_ + r] = kNone;
  } else {
    load_head(r);
  }
  // Only matches that run r took part in can change. With 8 leaves, run 5 is node 13, and nodes 6,
  // 3 and 1 are decided again.
  for (size_t i = (leaves_ + r) / 2; i >= 1; i /= 2) tree_[i] = winner(tree_[2 * i], tree_[2 * i + 1]);
  return true;
}

std::vector<size_t> cut_runs(const HeldRows &rows, const std::vector<SortedRun> &runs, size_t s, size_t i,
                             RowOrder &order) {
  const Held *key = rows.row(runs[s].rows[i]);
  // UINT32_MAX stands for the splitter's row, letting the binary searches compare it with a run's
  // indices; no held row may have that index.
  auto less = [&](uint32_t a, uint32_t b) {
    return order.compare_rows(a == UINT32_MAX ? key : rows.row(a), b == UINT32_MAX ? key : rows.row(b)) < 0;
  };
  std::vector<size_t> cut(runs.size());
  for (size_t r = 0; r < runs.size(); ++r) {
    const uint32_t *begin = runs[r].rows.get(), *end = begin + runs[r].size;
    if (r == s) {
      // Taken directly, since a search could land elsewhere among equal rows of the same run.
      cut[r] = i;
    } else if (r < s) {  // an equal row of an earlier run comes first
      // For a splitter of 5 and a run 3 5 5 7, an earlier run is cut at 3 and a later one at 1.
      cut[r] = static_cast<size_t>(std::upper_bound(begin, end, UINT32_MAX, less) - begin);
    } else {
      cut[r] = static_cast<size_t>(std::lower_bound(begin, end, UINT32_MAX, less) - begin);
    }
  }
  return cut;
}

std::vector<RunPlace> splitters(const HeldRows &rows, const std::vector<SortedRun> &runs, size_t slices,
                                RowOrder &order) {
  // Each sample stands for the rows of its run around it, as many on either
  // side: the middles of equal parts, so that the last part of every run
  // counts as much as the first.
  std::vector<RunPlace> samples;
  constexpr size_t kSamplesPerSlice = 16;
  const size_t nRuns = std::max<size_t>(1, runs.size());
  // Rounded up, and at least 2 a run: 4 slices over 10 runs want 64 samples, so 7 from each.
  const size_t perRun = std::max<size_t>(2, (kSamplesPerSlice * slices + nRuns - 1) / nRuns);
  for (size_t r = 0; r < runs.size(); ++r) {
    const size_t n = std::min(perRun, runs[r].size);
    // A run of 100 rows with n = 4 is sampled at 12, 37, 62 and 87. An empty run gives n = 0 and
    // never reaches the division.
    for (size_t k = 0; k < n; ++k) samples.push_back({r, (2 * k + 1) * runs[r].size / (2 * n)});
  }
  std::sort(samples.begin(), samples.end(), [&](const RunPlace &a, const RunPlace &b) {
    const int c = order.compare_rows(rows.row(runs[a.run].rows[a.index]), rows.row(runs[b.run].rows[b.index]));
    if (c != 0) return c < 0;
    // The same tie rule as the merge, so the splitters ascend in merged order and no slice starts
    // after its end.
    return a.run != b.run ? a.run < b.run : a.index < b.index;
  });
  std::vector<RunPlace> cuts;
  slices = std::max<size_t>(1, std::min(slices, samples.size()));
  // Evenly spaced samples: 64 of them and 4 slices give samples 16, 32 and 48.
  for (size_t p = 1; p < slices; ++p) cuts.push_back(samples[p * samples.size() / slices]);
  return cuts;
}

void merge_slice_into(const HeldRows &rows, const std::vector<SortedRun> &runs,
                      const std::vector<RunPlace> &splitters, size_t p, RowOrder &order,
                      std::vector<uint32_t> &out) {
  std::vector<size_t> from(runs.size(), 0), to(runs.size());
  // Slice p starts at the splitter where slice p - 1 ends, so slices merged independently meet
  // exactly.
  if (p > 0) from = cut_runs(rows, runs, splitters[p - 1].run, splitters[p - 1].index, order);
  if (p < splitters.size()) {
    to = cut_runs(rows, runs, splitters[p].run, splitters[p].index, order);
  } else {
    for (size_t r = 0; r < runs.size(); ++r) to[r] = runs[r].size;
  }
  std::vector<RunRange> ranges;
  size_t total = 0;
  for (size_t r = 0; r < runs.size(); ++r) {
    const uint32_t *run = runs[r].rows.get();
    ranges.push_back({run + from[r], run + to[r]});
    total += to[r] - from[r];
  }
  out.reserve(out.size() + total);
  RunMerger merger(rows, order, std::move(ranges));
  for (uint32_t row; merger.next(&row);) out.push_back(row);
}

}  // namespace tabulon::sql
