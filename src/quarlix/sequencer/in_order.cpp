// Every op's next op in list order (choose_in_order, step 1 of
// _analyze_sequence): the first later op that does not run apart from it,
// none when there is none (the program ends after the op).
//
// Whether two ops run apart depends on their gate maps alone: two ops
// without gates never do, nor do two of one map; an op that never runs is
// apart from every op, and an op without gates only from one that never
// runs; any other two are apart when one needs one port of a predicate and
// the other the other port. So a scan steps over each run of ops of one map
// at once. Where the op it meets needs port c of a predicate whose other
// port the scanning op needs, every op of the stretch of ops from there on
// that need port c of that predicate runs apart from the scanning op as
// well: a branch, or a loop's body with the loops and conditionals nested
// in it. Once a scan has crossed many runs, those stretches are found for
// the whole list (PortStretches) and the scans step over a stretch at once.
// And where the scan of an op of map g took the op at position a, every op
// of map g before a takes a too (the ops between all run apart from g).
// Sanitizer builds check every choice against runs_apart_from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarlix/core/errors.h"
#include "quarlix/core/sanitizers.h"
#include "quarlix/sequencer/ops_connect.h"
#include "quarlix/sequencer/passes.h"

namespace quarlix {

using namespace sequencer_detail;

namespace {

// The stretches of a list's ops that need one port of one predicate: per
// predicate and port, the maximal runs of positions whose ops' maps need
// that port (ascending; an op that never runs may be among them).
class PortStretches {
 public:
  // `run_end`: per position, where the run of ops of its map ends.
  PortStretches(const OpsConnectManager& list, const uint32_t* run_end);
  // Where the stretch that holds position `at` ends for port `bits` (1 or
  // 2) of `pred`, which the op at `at` needs.
  uint32_t end(const OpConnectDecoration* pred, unsigned bits, uint32_t at) const;

 private:
  static std::size_t key(const OpConnectDecoration* pred, unsigned bits) { return 2 * pred->pos() + (bits - 1u); }
  // The stretches of key k are _stretches[_first[k]] up to _first[k + 1],
  // each [begin, end).
  std::vector<uint32_t> _first;
  std::vector<std::pair<uint32_t, uint32_t>> _stretches;
};

PortStretches::PortStretches(const OpsConnectManager& list, const uint32_t* run_end) {
  const std::size_t n = list.size();
  constexpr uint32_t kNone = UINT32_MAX;
  // Found run by run, each key's last stretch grown while its runs follow
  // each other: (key, stretch) in the order they start.
  std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> found;
  std::vector<uint32_t> last(2 * n, kNone);
  for (uint32_t i = 0; i < n; i = run_end[i]) {
    for (const auto& [pred, bits] : list.item(i).gates()) {
      if (bits == 3u) continue;
      const auto k = static_cast<uint32_t>(key(pred, bits));
      if (last[k] != kNone && found[last[k]].second.second == i) {
        found[last[k]].second.second = run_end[i];
      } else {
        last[k] = static_cast<uint32_t>(found.size());
        found.push_back({k, {i, run_end[i]}});
      }
    }
  }
  // By key, each key's in the order they start.
  _first.assign(2 * n + 1, 0);
  for (const auto& f : found) ++_first[f.first + 1];
  for (std::size_t k = 0; k < 2 * n; ++k) _first[k + 1] += _first[k];
  _stretches.resize(found.size());
  std::vector<uint32_t> next(_first.begin(), _first.end() - 1);
  for (const auto& [k, stretch] : found) _stretches[next[k]++] = stretch;
}

uint32_t PortStretches::end(const OpConnectDecoration* pred, unsigned bits, uint32_t at) const {
  const std::size_t k = key(pred, bits);
  const auto* const begin = _stretches.data() + _first[k];
  const auto* const end = _stretches.data() + _first[k + 1];
  // The last stretch that begins at or before `at`.
  const auto* it = std::upper_bound(begin, end, at, [](uint32_t pos, const auto& s) { return pos < s.first; });
  if (it == begin || (--it)->second <= at)
    throw CompileError("[BUG] sequencer: no stretch of ports holds position " + std::to_string(at));
  return it->second;
}

// The scans of choose_in_order: the ports of the map being scanned for, by
// the position of their predicate, so that whether a map needs another
// port of one of its predicates costs a look per entry.
class InOrderScan {
 public:
  explicit InOrderScan(const OpsConnectManager& list)
      : _list(list), _marked_by(list.size(), 0), _marked_port(list.size(), 0) {}

  // Marks the ports of map `g` (unless they are marked already).
  void mark(uint32_t g) {
    if (_marked == g) return;
    _marked = g;
    for (const auto& [p, bits] : _list.gate_map(g)) {
      _marked_by[p->pos()] = g;
      _marked_port[p->pos()] = static_cast<uint8_t>(bits);
    }
  }
  // The first entry of map `h` that needs the other port of a predicate
  // than the marked map (null: none); its port into `bits`.
  const OpConnectDecoration* other_port(uint32_t h, unsigned& bits) const {
    for (const auto& [p, b] : _list.gate_map(h)) {
      const std::size_t q = p->pos();
      if (_marked_by[q] == _marked && ((_marked_port[q] == 1u && b == 2u) || (_marked_port[q] == 2u && b == 1u))) {
        bits = b;
        return p;
      }
    }
    return nullptr;
  }

 private:
  const OpsConnectManager& _list;
  std::vector<uint32_t> _marked_by;
  std::vector<uint8_t> _marked_port;
  uint32_t _marked = 0;
};

// A scan that has stepped over this many runs (and stretches) has the
// stretches found, when they are not yet.
constexpr int kStepsBeforeStretches = 16;

#ifdef QUARLIX_CHECK_CACHES
// Fails with "[BUG] ..." unless `j` (size(): none) is the first op after
// position `i` of `list` that does not run apart from the op there.
void check_in_order_choice(const OpsConnectManager& list, std::size_t i, std::size_t j) {
  const OpConnectDecoration& op = list.item(i);
  std::size_t k = i + 1;
  while (k < list.size() && op.runs_apart_from(list.item(k))) ++k;
  if (k == j) return;
  auto text = [&](std::size_t at) { return at < list.size() ? "op " + list.item(at).name() : std::string("the end"); };
  throw CompileError("[BUG] sequencer: op " + op.name() + " hands on in order to " + text(j) +
                     ", where runs_apart_from takes " + text(k));
}
#endif

}  // namespace

void OpsConnectManager::choose_in_order() {
  const std::size_t n = size();
  const char* const never = _gate_never.data();
  // Per position, where the run of its map ends (written from the end back
  // before any is read).
  auto run_end = std::make_unique_for_overwrite<uint32_t[]>(n);
  for (std::size_t i = n; i-- > 0;)
    run_end[i] = i + 1 < n && item(i + 1)._gates == item(i)._gates ? run_end[i + 1] : static_cast<uint32_t>(i + 1);
  // Per map, the position of its last scan's op (0: none yet).
  std::vector<uint32_t> scanned_to(_gate_at.size(), 0);
  InOrderScan scan(*this);
  std::optional<PortStretches> stretches;
  for (std::size_t i = 0; i < n; ++i) {
    OpConnectDecoration& op = item(i);
    if (is(op, Kind::Switch)) {
      op.set_next_exec_op(&op);
      continue;
    }
    const uint32_t g = op._gates;
    std::size_t j = i + 1;
    if (never[g]) {
      j = n;
    } else if (i < scanned_to[g]) {
      j = scanned_to[g];
    } else {
      for (int steps = 0; j < n; ++steps) {
        const uint32_t h = item(j)._gates;
        if (h == g) break;
        if (never[h]) {
          j = run_end[j];
          continue;
        }
        if (g == 0 || h == 0) break;
        scan.mark(g);
        unsigned bits = 0;
        const OpConnectDecoration* pred = scan.other_port(h, bits);
        if (!pred) break;
        if (!stretches && steps >= kStepsBeforeStretches) stretches.emplace(*this, run_end.get());
        j = stretches ? stretches->end(pred, bits, static_cast<uint32_t>(j)) : run_end[j];
      }
      scanned_to[g] = static_cast<uint32_t>(j);
    }
#ifdef QUARLIX_CHECK_CACHES
    check_in_order_choice(*this, i, j);
#endif
    op._next = j < n ? static_cast<uint32_t>(j) : OpConnectDecoration::kNone;
    op._in_order = 1u;
  }
}

}  // namespace quarlix
