// Random graphs of conditionals and loops for the sequencer tests (the
// layout's and the gates').
#pragma once

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "graph.h"

namespace qtest {

// The choices of the random graph makers: a number below n, a chance in a
// hundred, a fresh name.
class RandomPicks {
 protected:
  explicit RandomPicks(uint32_t seed) : _rng(seed) {}
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(_rng); }
  bool chance(int pct) { return pick(100) < pct; }
  std::string fresh(const char* prefix) { return prefix + std::to_string(_next++); }

  std::mt19937 _rng;
  int _next = 0;
};

// Random graphs of conditionals, mostly in block form: shared and nested
// predicates, empty ports, Switches with a LoopWait, several Switches in one
// block, ops that read across blocks, and lists put out of order. With
// `loops`, while loops too, as TensorFlow lays them out (their Enters, head
// Merges, condition, Switches, body, back edges, Exits), in conditionals
// and in each other's bodies.
// It never makes: a division's reciprocal step, a Merge's port, a LoopWait
// without an input, a loop without a LoopCond, loops nested more than two
// deep or conditionals more than three deep.
class RandomConditionals : RandomPicks {
 public:
  explicit RandomConditionals(uint32_t seed, bool loops = false) : RandomPicks(seed), _loops(loops) {}

  std::vector<OpDesc> make() {
    _ops.clear();
    _back.clear();
    _next = 0;
    _ops.push_back({"X", "Test", {}});
    const int preds = 1 + pick(3);
    _preds.clear();
    for (int p = 0; p < preds; ++p) {
      _preds.push_back("P" + std::to_string(p));
      _ops.push_back({_preds.back(), "Test", {}});
    }
    // A predicate carried through an Identity is the same predicate.
    if (chance(30)) _ops.push_back({"PI", "Identity", {_preds[0]}}), _preds.push_back("PI");
    std::vector<std::string> vals{"X"};
    seq(0, vals, 2 + pick(6));
    disturb();
    return _ops;
  }

 private:
  const std::string& any(const std::vector<std::string>& v) { return v[static_cast<std::size_t>(pick(static_cast<int>(v.size())))]; }

  // Ops in block form that may read `vals`; the last value made.
  std::string seq(int depth, std::vector<std::string>& vals, int len) {
    std::string last = vals.back();
    for (int k = 0; k < len; ++k) {
      if (_loops && depth < 2 && chance(depth == 0 ? 35 : 8)) {
        last = loop(depth, vals);
      } else if (depth < 3 && chance(depth == 0 ? 40 : 15)) {
        last = cond(depth, vals);
      } else {
        std::vector<std::string> in{any(vals)};
        if (chance(30)) in.push_back(any(vals));
        // A port of any block: an op on two predicates, or on both ports.
        // (Rarer with loops, whose graphs are larger.)
        const auto& ports = _ports_of[pick(2)];
        if (chance(_loops ? 1 : 8) && !ports.empty()) {
          auto it = ports.begin();
          std::advance(it, pick(static_cast<int>(ports.size())));
          if (!it->second.empty()) in.push_back(any(it->second));
        }
        if (!_ever.empty() && chance(_loops ? 1 : 5)) in.push_back(any(_ever));  // may read across blocks
        last = fresh("o");
        _ops.push_back({last, "Test", in});
      }
      vals.push_back(last);
      _ever.push_back(last);
    }
    return last;
  }

  std::string cond(int depth, std::vector<std::string>& vals) {
    const std::size_t first = _ops.size();
    const std::string merge = cond_ops(depth, vals);
    // Now and then a block in another order its producers allow.
    if (chance(_loops ? 8 : 25)) shuffle(first, _ops.size());
    return merge;
  }

  std::string cond_ops(int depth, std::vector<std::string>& vals) {
    // In a loop, a predicate worked out there.
    const std::string pred = _in_loop != 0 ? any(vals) : any(_preds);
    const int switches = chance(30) ? 2 : 1;
    std::vector<std::string> ports[2];
    for (int s = 0; s < switches; ++s) {
      const std::string sw = fresh("S");
      std::vector<std::string> in{any(vals), pred};
      if (chance(30)) {
        const std::string wait = fresh("W");
        _ops.push_back({wait, "LoopWait", {any(vals)}});
        in.push_back(wait);
      }
      _ops.push_back({sw, "Switch", in});
      for (int k = 0; k < 2; ++k) {
        if (chance(5)) continue;  // a port nothing made
        ports[k].push_back(fresh("T"));
        _ops.push_back({ports[k].back(), "Switch_1", {sw}});
      }
    }
    std::string ends[2];
    for (int k = 0; k < 2; ++k) {
      if (ports[k].empty()) {
        ends[k].clear();
        continue;
      }
      // A branch's ops read its port first; further in, outer values too.
      std::vector<std::string> in_branch{any(ports[k])};
      if (chance(20)) in_branch.insert(in_branch.begin(), any(vals));
      // The same port of an earlier block on the predicate: the two blocks
      // are one.
      std::vector<std::string>& earlier = _ports_of[k][pred];
      if (!earlier.empty() && chance(15)) in_branch.insert(in_branch.begin(), any(earlier));
      earlier.insert(earlier.end(), ports[k].begin(), ports[k].end());
      const int len = chance(20) ? 0 : 1 + pick(3);
      ends[k] = len == 0 ? in_branch.back() : seq(depth + 1, in_branch, len);
      if (len != 0 && chance(10)) seq(depth + 1, in_branch, 1);  // a value nothing reads on
    }
    if (ends[0].empty() && ends[1].empty()) return vals.back();
    const std::string merge = fresh("M");
    if (ends[0].empty() || ends[1].empty() || chance(5))
      _ops.push_back({merge, "Merge", {ends[0].empty() ? ends[1] : ends[0], any(vals)}});
    else
      _ops.push_back({merge, "Merge", {ends[0], ends[1]}});
    return merge;
  }

  // A while loop on values of `vals`; the value it hands out.
  std::string loop(int depth, std::vector<std::string>& vals) {
    const std::size_t first = _ops.size();
    const int vars = 1 + pick(2);
    std::vector<std::string> enters, merges, nexts, switches, ports[2], body;
    for (int v = 0; v < vars; ++v) {
      enters.push_back(fresh("E"));
      _ops.push_back({enters.back(), "Enter", {any(vals)}});
    }
    // A value taken in as it is, read by the body.
    std::string taken;
    if (chance(40)) {
      taken = fresh("E");
      _ops.push_back({taken, "Enter", {any(vals)}});
    }
    for (int v = 0; v < vars; ++v) {
      merges.push_back(fresh("M"));
      nexts.push_back(fresh("N"));
      _back.insert(nexts.back());
      _ops.push_back({merges.back(), "Merge", {enters[static_cast<std::size_t>(v)], nexts.back()}});
    }
    // The condition, now and then with a conditional of its own.
    std::vector<std::string> in_cond{any(merges)};
    std::string c = chance(15) ? cond(depth + 1, in_cond) : in_cond.back();
    if (chance(50) || c == in_cond.front()) {
      const std::string less = fresh("c");
      _ops.push_back({less, "Test", {c, any(merges)}});
      c = less;
    }
    const std::string loop_cond = fresh("L");
    _ops.push_back({loop_cond, "LoopCond", {c}});
    for (int v = 0; v < vars; ++v) {
      switches.push_back(fresh("S"));
      std::vector<std::string> in{merges[static_cast<std::size_t>(v)], loop_cond};
      if (chance(15)) {
        const std::string wait = fresh("W");
        _ops.push_back({wait, "LoopWait", {any(merges)}});
        in.push_back(wait);
      }
      _ops.push_back({switches.back(), "Switch", in});
      for (int k = 0; k < 2; ++k) {
        ports[k].push_back(fresh("T"));
        _ops.push_back({ports[k].back(), "Switch_1", {switches.back()}});
      }
    }
    for (int v = 0; v < vars; ++v) {
      body.push_back(fresh("I"));
      _ops.push_back({body.back(), "Identity", {ports[1][static_cast<std::size_t>(v)]}});
    }
    // The body: plain ops, conditionals, loops.
    ++_in_loop;
    if (!taken.empty()) {
      body.push_back(fresh("o"));
      _ops.push_back({body.back(), "Test", {body[static_cast<std::size_t>(pick(vars))], taken}});
    }
    seq(depth + 1, body, 1 + pick(4));
    --_in_loop;
    // Now and then an op on the port the loop is left by.
    if (chance(10)) _ops.push_back({fresh("o"), "Test", {any(ports[0])}});
    for (int v = 0; v < vars; ++v) {
      const std::string& from = v == 0 || chance(50) ? body.back() : any(body);
      _ops.push_back({nexts[static_cast<std::size_t>(v)], "NextIteration", {from}});
    }
    std::string out;
    for (int v = 0; v < vars; ++v) {
      if (v != 0 && chance(30)) continue;  // a variable the loop hands out nothing of
      const std::string exit = fresh("X");
      _ops.push_back({exit, "Exit", {ports[0][static_cast<std::size_t>(v)]}});
      if (out.empty()) out = exit;
    }
    // Now and then a loop in another order its producers allow.
    if (chance(5)) shuffle(first, _ops.size());
    return out;
  }

  // The ops from `first` to `end` in a random order their producers among
  // them allow (a loop's back edges aside).
  void shuffle(std::size_t first, std::size_t end) {
    std::set<std::string> inside;
    for (std::size_t i = first; i < end; ++i) inside.insert(_ops[i].name);
    std::vector<OpDesc> left(_ops.begin() + static_cast<std::ptrdiff_t>(first), _ops.begin() + static_cast<std::ptrdiff_t>(end));
    std::set<std::string> placed;
    for (std::size_t at = first; at < end; ++at) {
      std::vector<std::size_t> ready;
      for (std::size_t i = 0; i < left.size(); ++i)
        if (std::all_of(left[i].inputs.begin(), left[i].inputs.end(),
                        [&](const std::string& in) { return !inside.count(in) || placed.count(in) || _back.count(in); }))
          ready.push_back(i);
      const std::size_t i = ready[static_cast<std::size_t>(pick(static_cast<int>(ready.size())))];
      placed.insert(left[i].name);
      _ops[at] = left[i];
      left.erase(left.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  // Out of block form now and then: one op moved, two swapped, or the whole
  // list in another order its producers allow.
  void disturb() {
    const int how = pick(10);
    const auto n = static_cast<int>(_ops.size());
    if (how == 0) {
      const int from = pick(n);
      const int to = pick(n);
      OpDesc op = _ops[static_cast<std::size_t>(from)];
      _ops.erase(_ops.begin() + from);
      _ops.insert(_ops.begin() + to, op);
    } else if (how == 1) {
      std::swap(_ops[static_cast<std::size_t>(pick(n))], _ops[static_cast<std::size_t>(pick(n))]);
    } else if (how == 2) {
      shuffle(0, _ops.size());
    }
  }

  bool _loops;
  int _in_loop = 0;  // loops whose body is being made
  std::vector<OpDesc> _ops;
  std::set<std::string> _back;  // the back edges (NextIterations)
  std::vector<std::string> _preds;
  std::vector<std::string> _ever;
  std::map<std::string, std::vector<std::string>> _ports_of[2];
};

}  // namespace qtest
