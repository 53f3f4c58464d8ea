// Whether every head Merge of a while loop reads its next value before
// another head Merge of the loop overwrites it (loop_values.h).
//
// A loop of thousands of variables is looked at in time near its size: the
// bytes of every Merge and back edge are worked out once, and which Merge
// that runs first overwrites a back edge's bytes is found by one sweep over
// the extents, not pair by pair. Sanitizer builds check every loop's answer
// against the look pair by pair.
#include "quarlix/sequencer/loop_values.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarlix/config/config.h"
#include "quarlix/core/errors.h"
#include "quarlix/core/sanitizers.h"
#include "quarlix/sequencer/passes.h"
#include "quarlix/support/shape.h"

namespace quarlix {

namespace {

using namespace sequencer_detail;
using Loop = OpsConnectManager::Loop;

// The bytes an op's data takes: its region, first byte and end.
struct Extent {
  int64_t region = 0;
  int64_t begin = 0;
  int64_t end = 0;
  bool overlaps(const Extent& other) const {
    return region == other.region && begin < other.end && other.begin < end;
  }
};

// The bytes `op` names (through its alias targets), or none when its data
// has no CPU address or no shape.
std::optional<Extent> extent_of(const OpsBase& op) {
  const int64_t begin = op.cpu_addr();
  const std::optional<Shape>& shape = op.shape();
  if (begin < 0 || !shape) return std::nullopt;
  return Extent{op.cpu_addr_type(), begin, begin + numerics::get_shape_bytes(*shape, Config::FLOAT_SIZE, op.name())};
}

// Whether a Switch that reads `merge` as its data decides by `pred`.
bool decided_by(const OpsConnectManager& list, const OpConnectDecoration& merge, const OpConnectDecoration* pred) {
  for (OpDecorationBase* c : merge.output_ops()) {
    if (!c || !is(*c, Kind::Switch) || c->input_ops().size() < 2 || c->input_ops()[0] != &merge ||
        !c->input_ops()[1])
      continue;
    if (&list.predicate_value(as_conn(c->input_ops()[1])) == pred) return true;
  }
  return false;
}

// The back edge (a NextIteration) a head Merge takes its next value from,
// read through its branch flag; null when it never runs.
const OpConnectDecoration* back_edge(const OpsConnectManager& list, OpConnectDecoration& merge) {
  for (std::size_t k = 0; k < merge.input_ops().size(); ++k) {
    if (!merge.input_ops()[k] || !list.is_back_edge(merge, k)) continue;
    OpConnectDecoration* in = &input(merge, k);
    if (is(*in, Kind::MergePort)) in = &input(*in, 0);
    return in->never_runs() ? nullptr : in;
  }
  return nullptr;
}

// The ops of the loop's head by the place of their first command.
std::unordered_map<int64_t, const OpConnectDecoration*> by_command(const OpsConnectManager& list, const Loop& loop) {
  std::unordered_map<int64_t, const OpConnectDecoration*> ops;
  for (uint32_t p : loop.head) {
    const OpsBase& op = *list.item(p).raw_op();
    if (op.npu_addr() >= 0) ops.emplace(op.npu_addr(), &list.item(p));
  }
  return ops;
}

// `heads` (the loop's head Merges, in list order) in the order the linked
// commands run them from the first one: each op's last command leads to the
// first command of the next; the walk stays among the ops of the loop's
// head. A head Merge is found among `heads` by its position.
std::vector<const OpConnectDecoration*> run_order(const OpsConnectManager& list, const Loop& loop,
                                                  const std::vector<const OpConnectDecoration*>& heads) {
  const std::unordered_map<int64_t, const OpConnectDecoration*> commands = by_command(list, loop);
  std::vector<char> taken(heads.size(), 0);
  std::vector<const OpConnectDecoration*> order{heads.front()};
  taken[0] = 1;
  const OpConnectDecoration* cur = heads.front();
  for (std::size_t steps = 0; steps < loop.head.size() && order.size() < heads.size(); ++steps) {
    const auto next = commands.find(cur->raw_op()->_next_cmd_offset);
    if (next == commands.end()) break;
    cur = next->second;
    const auto at = std::lower_bound(heads.begin(), heads.end(), cur->pos(),
                                     [](const OpConnectDecoration* h, std::size_t pos) { return h->pos() < pos; });
    if (at == heads.end() || *at != cur) continue;
    const auto k = static_cast<std::size_t>(at - heads.begin());
    if (!taken[k]) {
      taken[k] = 1;
      order.push_back(cur);
    }
  }
  for (std::size_t k = 0; k < heads.size(); ++k)
    if (!taken[k]) order.push_back(heads[k]);
  return order;
}

std::exception_ptr refusal(const OpConnectDecoration& merge, const OpConnectDecoration& next,
                           const OpConnectDecoration& earlier) {
  return std::make_exception_ptr(
      CompileError("[ERROR] Merge " + merge.name() + " of a while loop takes its next value " + next.name() +
                   " from data that Merge " + earlier.name() +
                   " of the same loop overwrites before it in each pass: the loop's variables cannot "
                   "all take their next values"));
}

constexpr std::size_t kNoOne = std::numeric_limits<std::size_t>::max();

// An extent and the number it goes by.
struct Numbered {
  Extent extent;
  std::size_t number = 0;
};

// For every extent of `reads`: the lowest number among the extents of
// `written` that it overlaps (kNoOne: none), by one sweep per region. In
// a region, the reads are taken in the order of their ends, each after the
// writes that begin before it ends; of those, the ones that end after it
// begins overlap it: a tree over the writes' ends, largest first, keeps
// the lowest number of every prefix of them.
std::vector<std::size_t> lowest_overlapping(std::vector<Numbered> written, const std::vector<Numbered>& reads) {
  std::vector<std::size_t> lowest(reads.size(), kNoOne);
  std::sort(written.begin(), written.end(), [](const Numbered& a, const Numbered& b) {
    return a.extent.region != b.extent.region ? a.extent.region < b.extent.region : a.extent.begin < b.extent.begin;
  });
  std::vector<std::size_t> queries(reads.size());
  for (std::size_t q = 0; q < queries.size(); ++q) queries[q] = q;
  std::sort(queries.begin(), queries.end(), [&](std::size_t a, std::size_t b) {
    const Extent& x = reads[a].extent;
    const Extent& y = reads[b].extent;
    return x.region != y.region ? x.region < y.region : x.end < y.end;
  });
  std::vector<int64_t> ends;
  std::vector<std::size_t> tree;
  std::size_t w = 0;
  for (std::size_t q = 0; q < queries.size();) {
    const int64_t region = reads[queries[q]].extent.region;
    while (w < written.size() && written[w].extent.region < region) ++w;
    std::size_t w_end = w;
    while (w_end < written.size() && written[w_end].extent.region == region) ++w_end;
    ends.clear();
    for (std::size_t k = w; k < w_end; ++k) ends.push_back(written[k].extent.end);
    std::sort(ends.begin(), ends.end(), std::greater<>());
    tree.assign(ends.size() + 1, kNoOne);
    for (; q < queries.size() && reads[queries[q]].extent.region == region; ++q) {
      const Extent& read = reads[queries[q]].extent;
      for (; w < w_end && written[w].extent.begin < read.end; ++w) {
        const auto rank = static_cast<std::size_t>(
            std::lower_bound(ends.begin(), ends.end(), written[w].extent.end, std::greater<>()) - ends.begin());
        for (std::size_t t = rank + 1; t < tree.size(); t += t & (~t + 1))
          tree[t] = std::min(tree[t], written[w].number);
      }
      // The writes that end after the read begins: the first `count` ends.
      const auto count = static_cast<std::size_t>(
          std::lower_bound(ends.begin(), ends.end(), read.begin, std::greater<>()) - ends.begin());
      std::size_t found = kNoOne;
      for (std::size_t t = count; t > 0; t -= t & (~t + 1)) found = std::min(found, tree[t]);
      lowest[queries[q]] = found;
    }
    w = w_end;
  }
  return lowest;
}

// The look at one loop whose head Merges run in `order`: the error it fails
// with, or null. A size that cannot be worked out fails where the look
// pair by pair would first need it.
std::exception_ptr first_clash(const OpsConnectManager& list, const std::vector<const OpConnectDecoration*>& order) {
  const std::size_t n = order.size();
  // The back edges' bytes, in run order, up to one whose size fails (that
  // one fails the look after the back edges before it are looked at).
  std::vector<const OpConnectDecoration*> next_of(n, nullptr);
  std::vector<Numbered> reads;
  std::exception_ptr read_error;
  for (std::size_t j = 1; j < n; ++j) {
    const OpConnectDecoration* next = back_edge(list, list.item(order[j]->pos()));
    if (!next) continue;
    try {
      if (const std::optional<Extent> read = extent_of(*next->raw_op())) {
        next_of[j] = next;
        reads.push_back({*read, j});
      }
    } catch (...) {
      read_error = std::current_exception();
      break;
    }
  }
  if (reads.empty()) return read_error;
  // The Merges' bytes, up to one whose size fails.
  std::vector<Numbered> written;
  std::size_t write_fails = n;
  std::exception_ptr write_error;
  for (std::size_t i = 0; i < reads.back().number; ++i) {
    try {
      if (const std::optional<Extent> e = extent_of(*order[i]->raw_op())) written.push_back({*e, i});
    } catch (...) {
      write_fails = i;
      write_error = std::current_exception();
      break;
    }
  }
  const std::vector<std::size_t> lowest = lowest_overlapping(std::move(written), reads);
  for (std::size_t r = 0; r < reads.size(); ++r) {
    const std::size_t j = reads[r].number;
    if (lowest[r] < j) return refusal(*order[j], *next_of[j], *order[lowest[r]]);
    if (write_fails < j) return write_error;
  }
  return read_error;
}

#ifdef QUARLIX_CHECK_CACHES
// The look at one loop as it is defined, in full: the heads' order by
// scans, and every back edge against every Merge that runs before it.
std::vector<const OpConnectDecoration*> run_order_by_scans(const OpsConnectManager& list, const Loop& loop,
                                                           const std::vector<const OpConnectDecoration*>& heads) {
  const std::unordered_map<int64_t, const OpConnectDecoration*> commands = by_command(list, loop);
  std::vector<const OpConnectDecoration*> order{heads.front()};
  const OpConnectDecoration* cur = heads.front();
  for (std::size_t steps = 0; steps < loop.head.size() && order.size() < heads.size(); ++steps) {
    const auto next = commands.find(cur->raw_op()->_next_cmd_offset);
    if (next == commands.end()) break;
    cur = next->second;
    if (std::find(heads.begin(), heads.end(), cur) != heads.end() &&
        std::find(order.begin(), order.end(), cur) == order.end())
      order.push_back(cur);
  }
  for (const OpConnectDecoration* h : heads)
    if (std::find(order.begin(), order.end(), h) == order.end()) order.push_back(h);
  return order;
}

std::exception_ptr first_clash_by_pairs(const OpsConnectManager& list,
                                        const std::vector<const OpConnectDecoration*>& order) {
  try {
    for (std::size_t j = 1; j < order.size(); ++j) {
      const OpConnectDecoration* next = back_edge(list, list.item(order[j]->pos()));
      if (!next) continue;
      const std::optional<Extent> read = extent_of(*next->raw_op());
      if (!read) continue;
      for (std::size_t i = 0; i < j; ++i) {
        const std::optional<Extent> written = extent_of(*order[i]->raw_op());
        if (written && read->overlaps(*written)) return refusal(*order[j], *next, *order[i]);
      }
    }
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

std::string text_of(const std::exception_ptr& e) {
  if (!e) return "nothing";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an exception of another type";
  }
}

void check_against_pairs(const OpsConnectManager& list, const Loop& loop,
                         const std::vector<const OpConnectDecoration*>& heads,
                         const std::vector<const OpConnectDecoration*>& order, const std::exception_ptr& found) {
  if (run_order_by_scans(list, loop, heads) != order)
    throw CompileError("[BUG] sequencer: the head Merges of the loop of " + heads.front()->name() +
                       " are taken in another order than the scans take them");
  const std::exception_ptr expected = first_clash_by_pairs(list, order);
  if (text_of(expected) != text_of(found))
    throw CompileError("[BUG] sequencer: the look at the loop of " + heads.front()->name() + " finds " +
                       text_of(found) + ", the look pair by pair " + text_of(expected));
}
#endif

}  // namespace

void check_loop_variable_reads(const OpsConnectManager& list) {
  for (const Loop& loop : list.loops()) {
    std::vector<const OpConnectDecoration*> heads;
    for (uint32_t p : loop.head) {
      OpConnectDecoration& op = list.item(p);
      if (list.is_loop_head(op) && !op.never_runs() && decided_by(list, op, loop.pred)) heads.push_back(&op);
    }
    if (heads.size() < 2) continue;
    const std::vector<const OpConnectDecoration*> order = run_order(list, loop, heads);
    const std::exception_ptr clash = first_clash(list, order);
#ifdef QUARLIX_CHECK_CACHES
    check_against_pairs(list, loop, heads, order, clash);
#endif
    if (clash) std::rethrow_exception(clash);
  }
}

}  // namespace quarlix
