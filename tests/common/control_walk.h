// Runs a compiled program the way the device follows it: from the first
// group's start, command after command along the decoded links. A run-time
// Switch's command continues at the first or the second word of its op
// record, by a predicate value the caller supplies; a LoopWait's command at
// its exit word. The walk records which ops' commands ran, so a test can
// compare them with the ops TensorFlow executes for the same predicate values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode.h"

namespace qtest {

// The decoded content of a container written with DEBUG_INFO_ENABLE: the op
// names come from its group listing.
struct Program {
  nlohmann::json head;
  std::vector<qxfile::Command> npu;
  qxfile::OpStream ops;
  std::vector<uint8_t> cpu;
  std::map<int32_t, std::string> names;  // op id -> op name
  int32_t entry = -1;                    // the first group's start

  const qxfile::Command* command_at(int32_t offset) const;
  const qxfile::OpRecord* record_of_command(int32_t offset) const;
  const qxfile::OpRecord& by_id(int32_t op_id) const;
  const std::string& name_of(int32_t op_id) const;
  // The records of one op type, in program order.
  std::vector<const qxfile::OpRecord*> of_type(int32_t type_id) const;
  // Whether an op of that name (a graph node, not a companion, flag or
  // LoopWait) wrote a command.
  bool has_command(const std::string& node) const;
};

// Reads a container file; throws std::runtime_error when it is malformed or
// carries no group listing.
Program read_program(const std::string& container_path);

// The predicate value of the `visit`-th decision (counted from 0) of the
// run-time Switch named `switch_name`.
using Decide = std::function<bool(const std::string& switch_name, int visit)>;

struct Step {
  int32_t op_id = 0;
  int32_t type_id = 0;
  std::string name;
};

struct Walk {
  std::vector<Step> steps;  // one per op whose first command ran, in order
  std::vector<int32_t> commands;  // the offset of every command that ran, in order
  std::string error;        // empty when the walk reached a command without a next one
  std::vector<std::string> switches;  // the run-time Switches decided, in order

  // The graph nodes whose commands ran, in order: companions, branch flags,
  // LoopWaits and copies left out, the commands of one node (its expansion
  // steps, its ":k" companions) counted once while they run one after another.
  std::vector<std::string> nodes() const;
};

// Walks `program` from its entry. Stops with an error after `max_commands`
// commands, at a link to where no command starts, or at a Switch whose word
// leads nowhere. A command linked to itself that is no Switch or LoopWait
// holds the device there: the walk ends.
Walk walk(const Program& program, const Decide& decide, int max_commands = 20000);

// Decides every run-time Switch alike: `value` each time.
Decide always(bool value);
// Decides every run-time Switch true for its first `iterations` decisions,
// then false: a loop that runs its body that many times.
Decide iterations(int iterations);

// The nodes of `tf_ops` (in TensorFlow's order) that wrote a command: what a
// walk should show.
std::vector<std::string> with_commands(const Program& program, const std::vector<std::string>& tf_ops);

}  // namespace qtest
