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
// in it. Once the scans have done about as much work as finding those
// stretches for the whole list takes, they are found (PortStretches) and
// the scans step over a stretch at once.
// And where the scan of an op of map g took the op at position a, every op
// of map g before a takes a too (the ops between all run apart from g).
// Sanitizer builds check every choice against runs_apart_from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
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
  // Per key (a predicate's position and port), 1 + the number of the port
  // among those found (0: no op needs it).
  std::vector<uint32_t> _number;
  // The stretches of port number m are _stretches[_first[m]] up to
  // _first[m + 1], each [begin, end).
  std::vector<uint32_t> _first;
  std::vector<std::pair<uint32_t, uint32_t>> _stretches;
};

PortStretches::PortStretches(const OpsConnectManager& list, const uint32_t* run_end) : _number(2 * list.size(), 0) {
  const std::size_t n = list.size();
  // Found run by run, each port's last stretch grown while its runs follow
  // each other: (number, stretch) in the order they start, and per number
  // the place of its last one there.
  std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> found;
  struct Last {
    uint32_t at, end;  // its place in `found` and where it ends so far
  };
  std::vector<Last> last;
  for (uint32_t i = 0; i < n; i = run_end[i]) {
    for (const auto& [pred, bits] : list.item(i).gates()) {
      if (bits == 3u) continue;
      uint32_t& number = _number[key(pred, bits)];
      if (number == 0) {
        last.push_back({});
        number = static_cast<uint32_t>(last.size());
      } else if (last[number - 1].end == i) {
        last[number - 1].end = run_end[i];
        continue;
      } else {
        found[last[number - 1].at].second.second = last[number - 1].end;
      }
      last[number - 1] = {static_cast<uint32_t>(found.size()), run_end[i]};
      found.push_back({number - 1, {i, run_end[i]}});
    }
  }
  for (const Last& l : last) found[l.at].second.second = l.end;
  // By number, each port's in the order they start.
  _first.assign(last.size() + 1, 0);
  for (const auto& f : found) ++_first[f.first + 1];
  for (std::size_t m = 0; m < last.size(); ++m) _first[m + 1] += _first[m];
  _stretches.resize(found.size());
  std::vector<uint32_t> next(_first.begin(), _first.end() - 1);
  for (const auto& [m, stretch] : found) _stretches[next[m]++] = stretch;
}

uint32_t PortStretches::end(const OpConnectDecoration* pred, unsigned bits, uint32_t at) const {
  const uint32_t number = _number[key(pred, bits)];
  const auto* const begin = _stretches.data() + (number ? _first[number - 1] : 0);
  const auto* const end = _stretches.data() + (number ? _first[number] : 0);
  // The last stretch that begins at or before `at`.
  const auto* it = std::upper_bound(begin, end, at, [](uint32_t pos, const auto& s) { return pos < s.first; });
  if (it == begin || (--it)->second <= at)
    throw CompileError("[BUG] sequencer: no stretch of ports holds position " + std::to_string(at));
  return it->second;
}

// Maps this short are read entry by entry rather than marked first.
constexpr std::size_t kShortMap = 8;

// The scans of choose_in_order, over the runs of ops of one map of a list
// (`run_end`: per position, where the run of its map ends; `never`: per
// map, whether it never runs).
class InOrderScan {
 public:
  InOrderScan(const OpsConnectManager& list, const uint32_t* run_end, const char* never)
      : _list(list), _run_end(run_end), _never(never), _to_find(list.size()) {}

  // The first position from `j` on whose op does not run apart from an op
  // of map `g`, which runs (the list's size: none).
  std::size_t first_with(uint32_t g, std::size_t j) {
    const std::size_t n = _list.size();
    while (j < n) {
      const uint32_t h = _list.item(j).gates_number();
      if (h == g) break;
      if (_never[h]) {
        j = _run_end[j];
        continue;
      }
      if (g == 0 || h == 0) break;
      const std::size_t past = step_over(g, h, j);
      if (past == j) break;
      j = past;
    }
    return j;
  }

 private:
  // Where the ops from position `j` (of map `h`) on that run apart from
  // map `g` for one of its predicates end: past the run, or the whole
  // stretch, at `j`; `j` itself when the op at `j` runs with g.
  [[gnu::noinline]] std::size_t step_over(uint32_t g, uint32_t h, std::size_t j) {
    unsigned bits = 0;
    const OpConnectDecoration* pred = other_port(g, h, bits);
    if (!pred) return j;
    _looked += 4;
    if (!_stretches && worth_finding()) _stretches = std::make_unique<PortStretches>(_list, _run_end);
    return _stretches ? _stretches->end(pred, bits, static_cast<uint32_t>(j)) : _run_end[j];
  }
  // Marks the ports of map `g` by the position of their predicate (unless
  // they are marked already): whether a map needs another port of one of
  // g's predicates costs a look per entry.
  void mark(uint32_t g) {
    if (_marked == g) return;
    _marked = g;
    if (!_marks) _marks = std::make_unique<uint32_t[]>(_list.size());
    for (const auto& [p, bits] : _list.gate_map(g)) _marks[p->pos()] = g << 2 | bits;
  }
  // The first entry of map `h` that needs the other port of a predicate
  // than map `g` (null: none); its port into `bits`. A short g is read
  // entry by entry, a long one marked first.
  const OpConnectDecoration* other_port(uint32_t g, uint32_t h, unsigned& bits) {
    const GateMap& map = _list.gate_map(h);
    if (const GateMap& mine = _list.gate_map(g); mine.size() <= kShortMap) {
      _looked += map.size();
      for (const auto& [p, b] : map)
        for (const auto& [q, c] : mine)
          if (p == q && b != 3u && c == 3u - b) {
            bits = b;
            return p;
          }
      return nullptr;
    }
    mark(g);
    const uint32_t marked = _marked << 2;
    for (std::size_t e = 0; e < map.size(); ++e) {
      // (An entry of both ports wants port 0, which no mark holds.)
      const auto& [p, b] = map[e];
      if (_marks[p->pos()] == (marked | (3u - b))) {
        _looked += e + 1;
        bits = b;
        return p;
      }
    }
    _looked += map.size();
    return nullptr;
  }
  // The stretches are found once the scans have done about as much work as
  // finding them takes (a step over a run weighs as much as a few entries
  // of maps looked at, an entry of a map found more than one looked at):
  // so they never cost much more than the scans they save. (What finding
  // them takes is counted once the scans have done a little.)
  bool worth_finding() {
    if (_looked <= _to_find) return false;
    if (_counted) return true;
    _counted = true;
    for (std::size_t i = 0; i < _list.size(); i = _run_end[i]) _to_find += 4 + 2 * _list.item(i).gates().size();
    return _looked > _to_find;
  }

  const OpsConnectManager& _list;
  const uint32_t* _run_end;
  const char* _never;
  // Per position: the number of the map that marked it and its port there
  // (map << 2 | port; made when first marked. The maps are numbered below
  // 2^30, as choose_in_order checks).
  std::unique_ptr<uint32_t[]> _marks;
  uint32_t _marked = 0;
  std::unique_ptr<PortStretches> _stretches;
  // The entries of maps the scans looked at and what finding the
  // stretches takes, in such entries.
  std::size_t _looked = 0, _to_find = 0;
  bool _counted = false;
};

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
  if (_gate_at.size() >= (std::size_t{1} << 30))
    throw CompileError("[BUG] sequencer: more gate maps than the in-order scan can mark");
  const char* const never = _gate_never.data();
  // Per position, where the run of its map ends (written from the end back
  // before any is read).
  auto run_end = std::make_unique_for_overwrite<uint32_t[]>(n);
  for (std::size_t i = n; i-- > 0;)
    run_end[i] = i + 1 < n && item(i + 1)._gates == item(i)._gates ? run_end[i + 1] : static_cast<uint32_t>(i + 1);
  // Per map, the position of its last scan's op (0: none yet).
  std::vector<uint32_t> scanned_to(_gate_at.size(), 0);
  InOrderScan scan(*this, run_end.get(), never);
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
      j = scan.first_with(g, j);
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
