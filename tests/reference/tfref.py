"""An independent evaluator of TensorFlow GraphDefs with numpy.

It computes what TensorFlow computes for the op types the compiler accepts,
so the tests can compare a compiled program's outputs with the model's. It
shares nothing with the compiler but the message schema (proto/), whose
Python modules protoc generates at build time.

This module is the entry the tests and the numeric check import; the parts
live in tfeval/: schema (the generated modules, GraphDef messages), tensors
(element types, constants), nodes, ops (what each op type computes),
checkpoint (the tensors a checkpoint holds), graph (nodes by name, variables
frozen to their checkpoint values) and executor (a run of the graph).

Semantics followed (TensorFlow 1.x, CPU kernels):
- element types are kept: integer arithmetic wraps in its width, float32
  arithmetic rounds to float32 after every op (sums and products of many
  terms are accumulated in float64 and rounded once: TensorFlow's own order
  of accumulation is not specified, so no single order is "the" answer);
- integer Div truncates toward zero (C division); division of integers by
  zero is an error;
- broadcasting is numpy's, which is TensorFlow's;
- control flow: a Switch sends its data to one port and a dead value to the
  other; an op with a dead input is dead; a Merge forwards its first live
  input; Enter/Exit/NextIteration move values between loop frames and
  iterations; dead values never cross a NextIteration; a loop runs until its
  LoopCond is false.
- A predicate of Switch or LoopCond must be a scalar in TensorFlow; a
  predicate with more elements is read at its first element, as the
  device does.
"""

import os
import sys

# (the parts are found beside this file, whichever folder imports it)
if os.path.dirname(os.path.abspath(__file__)) not in sys.path:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tfeval.errors import RefError, TwoValuesAtMerge  # noqa: E402,F401
from tfeval.schema import PROTO_DIR, _proto_modules, parse_graph, graph_from_text  # noqa: E402,F401
from tfeval.tensors import (DT_FLOAT, DT_DOUBLE, DT_INT32, DT_UINT8, DT_INT16, DT_INT8, DT_STRING, DT_INT64,
                            DT_BOOL, DT_UINT16, DT_HALF, DT_RESOURCE, DT_UINT32, DT_UINT64, NP_TYPES, np_type,
                            decode_tensor)  # noqa: E402,F401
from tfeval.nodes import Node, DEAD, TensorArray  # noqa: E402,F401
from tfeval.ops import (op_identity, op_const, op_reshape, op_expand_dims, op_squeeze, op_transpose, cast,
                        op_cast, op_shape, op_rank, op_fill, op_range, op_conv2d, op_maxpool, op_matmul, op_pad,
                        op_bias_add, op_add_n, op_relu, op_neg, op_square, op_reciprocal, op_pow, op_softmax,
                        op_mean, op_slice, strided_slice, op_strided_slice, op_concat, op_concat_v2, op_split,
                        op_unpack, op_pack, op_gather, op_loop_cond, op_tensor_array, op_ta_write, op_ta_read,
                        op_ta_scatter, op_ta_gather, op_ta_size, OPS, op_logical_not, FLOW_OPS, STATEFUL_OPS,
                        N_OUTPUTS)  # noqa: E402,F401
from tfeval.checkpoint import (TABLE_MAGIC, TABLE_FOOTER, BLOCK_TRAILER, table_entries, checkpoint_prefix,
                               read_checkpoint)  # noqa: E402,F401
from tfeval.graph import VARIABLE_OPS, read_graph_def, freeze, Graph, split_output_name  # noqa: E402,F401
from tfeval.executor import Evaluation, evaluate  # noqa: E402,F401
