// The op types that code outside their own op family tells apart by name:
// the control ops, the alias they pass predicates through, the division's
// reciprocal step, and the constant and tensor array the graph import
// treats apart. Each family sets its ops' type from the name
// here (set_type(kept_text<optype::kSwitch>())) and enters its model types
// into the factory under it; the sequencer and the other readers compare an
// op's type with the same name. So a type renamed here is renamed for its
// ops and their readers at once.
//
// (A model type's name is also a row of the catalogue's factory table,
// where the model's spelling is kept: a family entering a name the table
// lacks stops the op module from loading.)
#pragma once

#include "quarlix/ops/core/op_text.h"

namespace quarlix::optype {

// Conditionals: a Switch, one of its two output ports (a companion the
// Switch's expansion makes per port), a Merge, and the branch flag spliced
// after each of a Merge's inputs.
inline constexpr TextLiteral kSwitch{"Switch"};
inline constexpr TextLiteral kSwitch_1{"Switch_1"};
inline constexpr TextLiteral kMerge{"Merge"};
inline constexpr TextLiteral kMerge_1{"Merge_1"};

// While loops: a value entering and leaving a loop's frame, the back edge,
// the loop's predicate, and the wait a run-time Switch is preceded by.
inline constexpr TextLiteral kEnter{"Enter"};
inline constexpr TextLiteral kExit{"Exit"};
inline constexpr TextLiteral kNextIteration{"NextIteration"};
inline constexpr TextLiteral kLoopCond{"LoopCond"};
inline constexpr TextLiteral kLoopWait{"LoopWait"};

// Plain aliases a predicate is passed through.
inline constexpr TextLiteral kIdentity{"Identity"};
inline constexpr TextLiteral kStopGradient{"StopGradient"};

// A constant (the import keeps its control inputs only after a Switch) and
// a tensor array (the import gives its flow port a companion).
inline constexpr TextLiteral kConst{"Const"};
inline constexpr TextLiteral kTensorArrayV3{"TensorArrayV3"};

// The first step of a division by a scalar divisor: the MCU step that
// takes the divisor's reciprocal.
inline constexpr TextLiteral kDiv_1{"Div_1"};

}  // namespace quarlix::optype
