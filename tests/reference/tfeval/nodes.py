"""A graph node with its attributes, the dead value of an untaken branch, and
the state behind a tensor array handle."""

import numpy as np

from .errors import RefError
from .tensors import np_type


class Node:
    __slots__ = ("name", "op", "inputs", "controls", "attr")

    def __init__(self, nd):
        self.name = nd.name
        self.op = nd.op
        self.inputs = []    # (producer, port)
        self.controls = []  # producer names
        for text in nd.input:
            if text.startswith("^"):
                self.controls.append(text[1:])
                continue
            name, sep, port = text.rpartition(":")
            if sep and port.isdigit():
                self.inputs.append((name, int(port)))
            else:
                self.inputs.append((text, 0))
        self.attr = nd.attr

    def has(self, key):
        return key in self.attr

    def _get(self, key, default, read):
        if key not in self.attr:
            if default is None:
                raise RefError("node %s: attribute %s is missing" % (self.name, key))
            return default
        return read(self.attr[key])

    def i(self, key, default=None):
        return self._get(key, default, lambda a: int(a.i))

    def b(self, key, default=False):
        return bool(self.attr[key].b) if key in self.attr else default

    def s(self, key, default=""):
        return self.attr[key].s.decode("utf-8", "replace") if key in self.attr else default

    def ints(self, key, default=None):
        return list(self._get(key, default, lambda a: [int(v) for v in a.list.i]))

    def type(self, key, default=None):
        return self._get(key, default, lambda a: int(a.type))

    def fail(self, text):
        raise RefError("%s %s: %s" % (self.op, self.name, text))


class _Dead:
    def __repr__(self):
        return "DEAD"


DEAD = _Dead()


class TensorArray:
    """The state behind a TensorArrayV3 handle."""

    def __init__(self, node, size):
        self.node = node
        self.dtype = np_type(node.type("dtype"))
        self.dynamic = node.b("dynamic_size")
        self.clear_after_read = node.b("clear_after_read", True)
        self.identical_shapes = node.b("identical_element_shapes")
        self.elem_shape = None
        if node.has("element_shape"):
            sh = node.attr["element_shape"].shape
            if not sh.unknown_rank and all(d.size >= 0 for d in sh.dim):
                self.elem_shape = tuple(int(d.size) for d in sh.dim)
        self.items = [None] * size
        self.read_done = [False] * size

    def _index(self, index, growing=False):
        index = int(index)
        if index < 0:
            self.node.fail("tensor array index %d is negative" % index)
        if index >= len(self.items):
            if not (growing and self.dynamic):
                self.node.fail("tensor array index %d is outside its size %d" % (index, len(self.items)))
            self.items += [None] * (index + 1 - len(self.items))
            self.read_done += [False] * (index + 1 - len(self.read_done))
        return index

    def write(self, index, value):
        index = self._index(index, growing=True)
        if self.items[index] is not None or self.read_done[index]:
            self.node.fail("tensor array element %d is written twice" % index)
        value = np.asarray(value).astype(self.dtype)
        if self.elem_shape is not None and value.shape != self.elem_shape:
            self.node.fail("tensor array element of shape %s, expected %s" % (list(value.shape), list(self.elem_shape)))
        self.items[index] = value
        if self.identical_shapes:  # every element has the shape of the first written
            self.elem_shape = value.shape

    def _shape_for_unwritten(self):
        if self.elem_shape is None:
            self.node.fail("reads an element never written, and the element shape is not known")
        return self.elem_shape

    def read(self, index):
        index = self._index(index)
        if self.read_done[index]:
            self.node.fail("tensor array element %d is read twice (clear_after_read)" % index)
        v = self.items[index]
        if v is None:
            v = np.zeros(self._shape_for_unwritten(), dtype=self.dtype)
        elif self.clear_after_read:
            self.items[index] = None
            self.read_done[index] = True
        return v
