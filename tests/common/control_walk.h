// Runs a compiled program the way the device follows it: from the first
// group's start, command after command along the decoded links. A run-time
// Switch's command continues at the first or the second word of its op
// record, by the value of its predicate; a LoopWait's command at its exit
// word; a hand-over step (Div_1, Softmax_2) at the command right after it in
// the stream, which must be the kind it hands its value to. The walk
// records which ops' commands ran, so a test can compare them with the ops
// TensorFlow executes for the same predicate values.
//
// A predicate is the op its Switch reads, followed back through Identity,
// Enter, LoopCond and StopGradient ops and through the ports of Switches that
// pass the predicate's own value: every Switch on one predicate sees one
// value per run of the predicate's op. The walk fails when a Switch decides
// before its predicate's op ran, or an op runs before an op it reads.
//
// It follows the data as well: it records which run of which op last wrote
// each byte (an op writes the bytes its record names: region, offset and
// the size of its shape). An op reads the data of each of its inputs: the
// bytes the input's record names, which for an alias or a view are its
// target's or a part of them. That data must still be what the op that
// wrote it left there in its latest run (the op found from the input through
// alias targets, views, Switches and their ports; for constants and model
// inputs, what the program started with): the walk fails when another op has
// written any of those bytes since (a step that works in place on that op's
// data, aliasing it, such as Softmax_4, only finishes its value). A Merge
// copies the data of the input whose branch flag ran; TensorFlow's Merge
// takes the value that input had when its flag ran, and the walk fails when
// any byte of it was written in between (as when one loop variable's head
// Merge overwrites the value another variable's back edge, or a view of it,
// still has to read).
//
// Control inputs ("^x") are no data: an op reads only its first
// `data_inputs` inputs when the program knows that count (mark them with
// mark_control_inputs); without it every input counts as data. A Switch
// reads only its predicate; Merges, branch flags, LoopWaits, Switch ports and
// tensor arrays are not checked this way (the flags' Merges are), nor are
// inputs whose writer cannot be told from the listing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode.h"

namespace tensorflow {
class GraphDef;
}

namespace qtest {

// The decoded content of a container written with DEBUG_INFO_ENABLE: the op
// names come from its group listing.
struct Program {
  nlohmann::json head;
  std::vector<qxfile::Command> npu;
  qxfile::OpStream ops;
  std::vector<uint8_t> cpu;
  std::map<int32_t, std::string> names;  // op id -> op name
  std::map<int32_t, std::string> types;  // op id -> op type
  std::map<int32_t, std::vector<int32_t>> inputs;  // op id -> its inputs' op ids
  std::map<int32_t, int32_t> refs;       // op id -> the op whose data it names (its alias target)
  std::map<int32_t, bool> prepared;      // op id -> whether the compiler prepared its value
  // op id -> how many of its first inputs it reads as data (the control
  // inputs come after them); an op not named here reads all of its inputs.
  std::map<int32_t, std::size_t> data_inputs;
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
  // Whether the op with that id wrote a command.
  bool writes_command(int32_t op_id) const;
  // The op whose value the Switch with that id decides by (see above).
  int32_t predicate_of(int32_t switch_id) const;
};

// Reads a container file; throws std::runtime_error when it is malformed or
// carries no group listing.
Program read_program(const std::string& container_path);

// Marks the control inputs of every node of `graph` that has some: the
// ops of those names read only their data inputs.
void mark_control_inputs(Program& program, const tensorflow::GraphDef& graph);

// The value of the predicate op named `predicate` in its `run`-th run
// (counted from 0; an op that writes no command runs once).
using Decide = std::function<bool(const std::string& predicate, int run)>;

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
  std::vector<std::string> flags;     // the branch flags of Merges that ran, in order

  // The graph nodes whose commands ran, in order: companions, branch flags,
  // LoopWaits and copies left out, the commands of one node (its expansion
  // steps, its ":k" companions) counted once while they run one after another.
  std::vector<std::string> nodes() const;
};

// Walks `program` from its entry. Stops with an error after `max_commands`
// commands, at a link to where no command starts, at a Switch whose word
// leads nowhere or whose predicate's op has not run, at an op that runs
// before an op it reads (a Merge: before all of its branch flags), or at a
// Merge that finds the flags of no input or of two inputs set since it last
// ran, or that reads a value written again since its input's flag ran, or at
// an op that reads an input's data written again since its writer ran. A
// command linked to itself that is no Switch or LoopWait holds the device
// there: the walk ends.
Walk walk(const Program& program, const Decide& decide, int max_commands = 20000);

// Every predicate `value` in every run.
Decide always(bool value);
// Every predicate true in its first `iterations` runs, then false: a loop
// that runs its body that many times.
Decide iterations(int iterations);
// Each predicate by its name, the same in every run; a predicate not named
// fails the test.
Decide by_name(const std::map<std::string, bool>& values);

// The nodes of `tf_ops` (in TensorFlow's order) that wrote a command: what a
// walk should show.
std::vector<std::string> with_commands(const Program& program, const std::vector<std::string>& tf_ops);

}  // namespace qtest
