"""Small GraphDefs built in Python for the reference tests."""

import importlib
import os

import numpy as np

import tfref

tfref._proto_modules()
graph_pb2 = importlib.import_module("tensorflow.core.framework.graph_pb2")
attr_pb2 = importlib.import_module("tensorflow.core.framework.attr_value_pb2")
tensor_pb2 = importlib.import_module("tensorflow.core.framework.tensor_pb2")

SOURCE_DIR = os.environ.get("QUARLIX_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TESTDATA_DIR = os.environ.get("QUARLIX_TESTDATA_DIR") or os.path.join(SOURCE_DIR, "..", "shared", "testdata")

DT_OF = {np.dtype(v): k for k, v in tfref.NP_TYPES.items() if v is not np.object_}


class Type(int):
    """An attribute value that is an element type."""


F32, I32, I64, U8, I8, BOOL = (Type(t) for t in (tfref.DT_FLOAT, tfref.DT_INT32, tfref.DT_INT64, tfref.DT_UINT8,
                                                  tfref.DT_INT8, tfref.DT_BOOL))


class Shape(list):
    """An attribute value that is a shape; None for an unknown rank."""


def tensor(value, dtype=None):
    a = np.asarray(value, dtype=dtype)
    tp = tensor_pb2.TensorProto(dtype=DT_OF[a.dtype])
    for d in a.shape:
        tp.tensor_shape.dim.add(size=d)
    tp.tensor_content = a.astype(a.dtype.newbyteorder("<")).tobytes()
    return tp


def attr(value):
    if isinstance(value, Type):
        return attr_pb2.AttrValue(type=int(value))
    if isinstance(value, Shape):
        av = attr_pb2.AttrValue()
        if value == [None]:
            av.shape.unknown_rank = True
        for d in value:
            if d is not None:
                av.shape.dim.add(size=d)
        av.shape.SetInParent()
        return av
    if isinstance(value, bool):
        return attr_pb2.AttrValue(b=value)
    if isinstance(value, int):
        return attr_pb2.AttrValue(i=value)
    if isinstance(value, float):
        return attr_pb2.AttrValue(f=value)
    if isinstance(value, str):
        return attr_pb2.AttrValue(s=value.encode())
    if isinstance(value, list):
        return attr_pb2.AttrValue(list=attr_pb2.AttrValue.ListValue(i=value))
    if isinstance(value, np.ndarray):
        return attr_pb2.AttrValue(tensor=tensor(value))
    raise TypeError(value)


class G:
    """A GraphDef under construction: g.add("name", "Op", inputs, attr=...)."""

    def __init__(self):
        self.g = graph_pb2.GraphDef()

    def add(self, name, op, inputs=(), **attrs):
        nd = self.g.node.add(name=name, op=op)
        nd.input.extend(inputs)
        for k, v in attrs.items():
            nd.attr[k].CopyFrom(attr(v))
        return name

    def const(self, name, value, dtype=None):
        a = np.asarray(value, dtype=dtype)
        return self.add(name, "Const", dtype=Type(DT_OF[a.dtype]), value=a)

    def input(self, name, dtype=F32):
        return self.add(name, "Placeholder", dtype=dtype)

    def graph(self):
        # Through the binary form, as the tools read models.
        return tfref.Graph.from_bytes(self.g.SerializeToString())

    def run(self, feeds, fetches):
        return tfref.evaluate(self.graph(), feeds, fetches)


def fixture(name):
    with open(os.path.join(SOURCE_DIR, "tests", "fixtures", name + ".pbtxt")) as f:
        return tfref.Graph(tfref.graph_from_text(f.read()))
