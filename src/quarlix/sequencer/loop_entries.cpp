// Where TensorFlow runs the variables of a while loop (check_loop_entries).
//
// The program runs a loop of several variables when all of its head Merges'
// entries run (gate_maps.cpp, merge_gates). TensorFlow runs each variable on its
// own: a variable that starts from a value outside the conditional branch
// the loop's other variables start in runs there too, with its loop's
// predicate, and its Exit gives a value where that branch is not taken (as
// long as its next values do not read the other variables). Two such
// values can be told apart from what the program computes: at a
// conditional's Merge, which then gets a value from both of its inputs and
// passes on whichever comes first, and at a model output, which TensorFlow
// gives where the program writes nothing. Both are refused here, where an
// output reads them.
//
// Where TensorFlow runs each op is worked out as the gates are, from the
// ops' own inputs, but for a loop's head Merge: it runs when its own entry
// or its back edge gives a value.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "quarlix/config/config_outputs.h"
#include "quarlix/core/errors.h"
#include "quarlix/ops/families/control/control_ops.h"
#include "quarlix/sequencer/ops_connect.h"
#include "quarlix/sequencer/passes.h"

namespace quarlix {

using namespace sequencer_detail;

void OpsConnectManager::check_loop_entries() const {
  // Only a loop whose variables start under different gates runs its
  // variables apart from each other.
  bool apart = false;
  for (std::size_t h = 0; h < _head_groups.size() && !apart; ++h) {
    std::vector<GateMap> entries;
    for (uint32_t p : _head_groups[h]) {
      OpConnectDecoration& head = item(p);
      for (std::size_t k = 0; k < head.input_ops().size(); ++k) {
        if (!head.input_ops()[k] || is_back_edge(head, k)) continue;
        entries.push_back(without_exit(input(head, k)));
        std::sort(entries.back().begin(), entries.back().end());
      }
    }
    apart = std::any_of(entries.begin(), entries.end(), [&](const GateMap& e) { return e != entries.front(); });
  }
  if (!apart) return;

  const std::size_t n = size();
  std::vector<GateMap> runs(n);
  std::vector<char> known(n, 0);
  GateMap g;
  GateMap either;
  // What reading `in` gives its reader: where `in` runs, an Exit's without
  // its loop's predicate.
  auto reads = [&](OpConnectDecoration& in, GateMap& out) {
    add_ports(out, runs[in.pos()], exit_predicate(in));
  };
  const OpText& no_exe = kept_text<exemark::kNoExe>();
  for (std::size_t pass = 0;; ++pass) {
    if (pass > 2 * n + 4) throw CompileError("[BUG] sequencer: the runs of loop variables do not settle");
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      OpConnectDecoration& op = item(i);
      g.clear();
      if (is(op, Kind::SwitchPort) && op.raw_op() && op.raw_op()->_exe_info == no_exe) {
        // A branch a constant predicate never takes runs nowhere; what reads
        // it follows from the rules here. (The program marks more ops as
        // never run than TensorFlow leaves out: an Exit takes the mark of its
        // loop's last Enter, which may read the branch not taken while the
        // Exit's own variable starts from a constant.)
        g.emplace_back(&op, 3u);
      } else if (is(op, Kind::LoopWait)) {
        // It hands over to its Switch and carries no value.
        g = op.gates();
      } else if (is(op, Kind::Merge)) {
        // Either input that gives a value (one not worked out yet gives
        // none so far).
        bool any = false;
        bool exact = true;
        OpConnectDecoration* dead = nullptr;
        for (OpDecorationBase* in_base : op.input_ops()) {
          if (!in_base) continue;
          OpConnectDecoration& in = as_conn(in_base);
          if (!known[in.pos()]) continue;
          GateMap mine;
          reads(in, mine);
          if (never(mine)) {
            dead = &in;
            continue;
          }
          if (!any) {
            g = std::move(mine);
          } else {
            either_of(g, mine, exact, either);
            g.swap(either);
          }
          any = true;
        }
        if (!any && !dead) continue;
        if (!any) reads(*dead, g);
      } else {
        // Any other op runs when all of its inputs give values (one not
        // worked out yet gives none so far).
        bool all = true;
        for (OpDecorationBase* in_base : op.input_ops()) {
          if (!in_base || is(*in_base, Kind::LoopWait)) continue;
          all = all && known[as_conn(in_base).pos()];
          reads(as_conn(in_base), g);
        }
        if (!all) continue;
        if (is(op, Kind::SwitchPort) && !op.input_ops().empty() && op.input_ops()[0] &&
            is(*op.input_ops()[0], Kind::Switch)) {
          OpConnectDecoration& sw = as_conn(op.input_ops()[0]);
          const DecList& ports = sw.output_ops();
          const auto port = std::find(ports.begin(), ports.end(), &op) - ports.begin();
          if (port < 2 && sw.input_ops().size() > 1 && sw.input_ops()[1])
            add_ports(g, GateMap{{&predicate_value(input(sw, 1)), port == 0 ? 1u : 2u}}, nullptr);
        }
      }
      std::sort(g.begin(), g.end());
      if (!known[i] || g != runs[i]) {
        runs[i] = g;
        known[i] = 1;
        changed = true;
      }
    }
    if (!changed) break;
  }

  // Whether TensorFlow runs `op` where the program does not.
  auto beyond = [&](OpConnectDecoration& op) {
    return known[op.pos()] && !never(runs[op.pos()]) && !needs_all_of(runs[op.pos()], op.gates());
  };
  // The ops `from` reads, nearest first, through those `follow` accepts;
  // the first one `found` accepts, or null.
  auto back = [&](OpConnectDecoration& from, auto&& follow, auto&& found) -> OpConnectDecoration* {
    std::vector<char> seen(n, 0);
    std::vector<OpConnectDecoration*> todo{&from};
    seen[from.pos()] = 1;
    for (std::size_t next = 0; next < todo.size(); ++next) {
      OpConnectDecoration* cur = todo[next];
      if (found(*cur)) return cur;
      for (OpDecorationBase* in_base : cur->input_ops()) {
        if (!in_base || is(*in_base, Kind::LoopWait)) continue;
        OpConnectDecoration& in = as_conn(in_base);
        if (seen[in.pos()] || !follow(in)) continue;
        seen[in.pos()] = 1;
        todo.push_back(&in);
      }
    }
    return nullptr;
  };
  // The head Merge of a loop that makes `op` run beyond the program (found
  // back through the inputs that run beyond it), or null.
  // (A variable that takes such a variable's value runs beyond the program
  // too: the one named is a variable of that loop whose own entry does.)
  auto cause = [&](OpConnectDecoration& op) -> OpConnectDecoration* {
    OpConnectDecoration* head = back(op, beyond, [&](OpConnectDecoration& c) {
      return is_loop_head(c) && !_head_group_of.empty() && _head_group_of[c.pos()] != 0 && beyond(c);
    });
    if (!head) return nullptr;
    OpConnectDecoration* origin = back(*head, beyond, [&](OpConnectDecoration& c) {
      if (!is_loop_head(c) || _head_group_of[c.pos()] != _head_group_of[head->pos()]) return false;
      for (std::size_t k = 0; k < c.input_ops().size(); ++k) {
        if (!c.input_ops()[k] || is_back_edge(c, k)) continue;
        GateMap entry;
        reads(input(c, k), entry);
        if (!needs_all_of(entry, c.gates())) return true;
      }
      return false;
    });
    return origin ? origin : head;
  };
  // Why: the head Merge and the Switch whose branch holds the rest of its
  // loop but not that variable (the nearest one its loop's entries read).
  auto why = [&](OpConnectDecoration& head) {
    std::vector<const OpConnectDecoration*> lacking;
    for (const auto& [p, bits] : head.gates())
      if (gate_of(runs[head.pos()], p) != bits) lacking.push_back(p);
    const OpConnectDecoration* sw = nullptr;
    for (uint32_t h : _head_groups[_head_group_of[head.pos()] - 1]) {
      for (std::size_t k = 0; k < item(h).input_ops().size() && !sw; ++k) {
        if (!item(h).input_ops()[k] || is_back_edge(item(h), k)) continue;
        sw = back(input(item(h), k), [](OpConnectDecoration&) { return true; }, [&](OpConnectDecoration& c) {
          return is(c, Kind::Switch) && c.input_ops().size() > 1 && c.input_ops()[1] &&
                 std::find(lacking.begin(), lacking.end(), &predicate_value(input(c, 1))) != lacking.end();
        });
      }
    }
    if (!sw && !lacking.empty()) sw = switch_on(lacking.front());
    return "while loop variable " + head.name() + " starts outside the branch of " +
           (sw ? "Switch " + sw->name() : std::string("a Switch")) +
           " that holds the rest of its loop, and TensorFlow runs it either way";
  };

  // What the outputs read, near or far: a Merge no output reads has no
  // value anybody sees, whichever input TensorFlow passes on.
  const std::unordered_set<std::string> outputs = configured_output_names();
  std::vector<char> read(n, 0);
  std::vector<OpConnectDecoration*> todo;
  for (std::size_t i = 0; i < n; ++i)
    if (outputs.count(item(i).name())) {
      read[i] = 1;
      todo.push_back(&item(i));
    }
  while (!todo.empty()) {
    OpConnectDecoration* cur = todo.back();
    todo.pop_back();
    for (OpDecorationBase* in_base : cur->input_ops()) {
      if (!in_base || read[as_conn(in_base).pos()]) continue;
      read[as_conn(in_base).pos()] = 1;
      todo.push_back(&as_conn(in_base));
    }
  }

  for (uint32_t i : _merges) {
    OpConnectDecoration& merge = at(i);
    if (!read[merge.pos()] || merge.input_ops().size() != 2 || !is_acyclic_merge(merge) || !merge.input_ops()[0] ||
        !merge.input_ops()[1])
      continue;
    OpConnectDecoration& in0 = input(merge, 0);
    OpConnectDecoration& in1 = input(merge, 1);
    if (!known[in0.pos()] || !known[in1.pos()]) continue;
    GateMap r0, r1;
    reads(in0, r0);
    reads(in1, r1);
    if (never(r0) || never(r1) || other_ports(r0, r1)) continue;
    for (OpConnectDecoration* in : {&in0, &in1}) {
      if (!beyond(*in)) continue;
      if (OpConnectDecoration* head = cause(*in))
        throw CompileError("[ERROR] Merge " + merge.name() + " joins two inputs that may both run: " + why(*head));
    }
  }
  for (std::size_t i = 0; i < n && !outputs.empty(); ++i) {
    OpConnectDecoration& op = item(i);
    if (!outputs.count(op.name()) || !beyond(op)) continue;
    if (OpConnectDecoration* head = cause(op))
      throw CompileError("[ERROR] output op " + op.name() + " runs in TensorFlow where the program does not: " +
                         why(*head));
  }
}

}  // namespace quarlix
