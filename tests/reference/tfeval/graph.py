"""A graph's nodes by name: from a binary GraphDef, or from a graph (GraphDef
or MetaGraphDef, binary or text) whose variables are frozen to their
checkpoint values."""

import importlib

import numpy as np

from .checkpoint import read_checkpoint
from .errors import RefError
from .nodes import Node
from .schema import _proto_modules, parse_graph
from .tensors import np_type


VARIABLE_OPS = ("VariableV2", "Variable", "VarHandleOp")


def read_graph_def(path, python_dir=None):
    """A GraphDef from a binary or text GraphDef file, or the graph of a
    MetaGraphDef (a name ending in ".meta", binary or text)."""
    pb = _proto_modules(python_dir)
    from google.protobuf import text_format
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise RefError("cannot read the graph %s: %s" % (path, e))
    if path.endswith(".meta"):
        meta_pb2 = importlib.import_module("tensorflow.core.protobuf.meta_graph_pb2")
        message, pick = meta_pb2.MetaGraphDef(), lambda m: m.graph_def
    else:
        message, pick = pb.GraphDef(), lambda m: m
    try:
        message.ParseFromString(data)
        return pick(message)
    except Exception:  # not binary: try the text form
        pass
    try:
        return pick(text_format.Parse(data.decode("utf-8"), message))
    except (UnicodeDecodeError, text_format.ParseError) as e:
        raise RefError("%s is neither a binary nor a text %s: %s" % (path, type(message).__name__, e))


def freeze(graph_def, tensors):
    """The graph with every variable replaced by a constant holding its
    checkpoint value, and every read of a resource variable by an Identity
    (in place; the variables the graph has but does not use may be absent
    from the checkpoint)."""
    frozen = {}
    for nd in graph_def.node:
        if nd.op not in VARIABLE_OPS:
            continue
        name = nd.name
        if name not in tensors and nd.op == "VarHandleOp" and "shared_name" in nd.attr:
            name = nd.attr["shared_name"].s.decode("utf-8", "replace")
        if name not in tensors:
            continue
        value = tensors[name]
        dtype = int(nd.attr["dtype"].type)
        dtype = dtype % 100 if dtype > 100 else dtype
        if np.dtype(np_type(dtype)) != value.dtype:
            raise RefError("variable %s is %s in the graph and %s in the checkpoint" % (nd.name, np_type(dtype),
                                                                                      value.dtype))
        nd.op = "Const"
        nd.ClearField("attr")
        nd.attr["dtype"].type = dtype
        t = nd.attr["value"].tensor
        t.dtype = dtype
        for d in value.shape:
            t.tensor_shape.dim.add().size = d
        t.tensor_content = value.astype(value.dtype.newbyteorder("<")).tobytes()
        frozen[nd.name] = dtype
    for nd in graph_def.node:
        if nd.op == "ReadVariableOp" and nd.input and nd.input[0] in frozen:
            nd.op = "Identity"
            nd.attr["T"].type = frozen[nd.input[0]]
    return graph_def


# ---------------------------------------------------------------- the graph

class Graph:
    """The nodes of a GraphDef by name, in file order."""

    def __init__(self, graph_def):
        self.nodes = {}
        for nd in graph_def.node:
            if nd.name in self.nodes:
                raise RefError("two nodes are called %s" % nd.name)
            self.nodes[nd.name] = Node(nd)

    @classmethod
    def from_bytes(cls, data, python_dir=None):
        return cls(parse_graph(data, python_dir))

    @classmethod
    def from_file(cls, path, python_dir=None):
        with open(path, "rb") as f:
            return cls.from_bytes(f.read(), python_dir)

    @classmethod
    def from_checkpoint(cls, graph_path, checkpoint, python_dir=None):
        """A graph (GraphDef or MetaGraphDef file) with its variables'
        values from a checkpoint (prefix, or a folder with a state file)."""
        return cls(freeze(read_graph_def(graph_path, python_dir), read_checkpoint(checkpoint, python_dir)))

    def node(self, name):
        if name not in self.nodes:
            raise RefError("no node is called %s" % name)
        return self.nodes[name]

    def needed(self, fetch_names):
        """Names of the nodes the fetched ones depend on, themselves included."""
        seen = set()
        todo = list(fetch_names)
        while todo:
            name = todo.pop()
            if name in seen:
                continue
            node = self.node(name)
            seen.add(name)
            todo += [p for p, _ in node.inputs] + node.controls
        return seen


def split_output_name(text):
    """ "name:port" -> (name, port); a plain name is port 0."""
    name, sep, port = text.rpartition(":")
    if sep and port.isdigit():
        return name, int(port)
    return text, 0
