"""Element types and constant tensors as numpy arrays."""

import numpy as np

from .errors import RefError


DT_FLOAT, DT_DOUBLE, DT_INT32, DT_UINT8, DT_INT16, DT_INT8, DT_STRING = 1, 2, 3, 4, 5, 6, 7
DT_INT64, DT_BOOL, DT_UINT16, DT_HALF, DT_RESOURCE, DT_UINT32, DT_UINT64 = 9, 10, 17, 19, 20, 22, 23

NP_TYPES = {
    DT_FLOAT: np.float32, DT_DOUBLE: np.float64, DT_INT32: np.int32, DT_UINT8: np.uint8,
    DT_INT16: np.int16, DT_INT8: np.int8, DT_STRING: np.object_, DT_INT64: np.int64, DT_BOOL: np.bool_,
    DT_UINT16: np.uint16, DT_HALF: np.float16, DT_UINT32: np.uint32, DT_UINT64: np.uint64,
}


def np_type(dt, what="element type"):
    dt = dt % 100 if dt > 100 else dt  # reference types carry their base type
    if dt not in NP_TYPES:
        raise RefError("%s %d has no reference semantics" % (what, dt))
    return np.dtype(NP_TYPES[dt])


def decode_tensor(tp):
    """A TensorProto as a numpy array."""
    dtype = np_type(tp.dtype)
    shape = tuple(int(d.size) for d in tp.tensor_shape.dim)
    if any(d < 0 for d in shape):
        raise RefError("a constant tensor has an unknown dimension")
    n = int(np.prod(shape, dtype=np.int64))
    if tp.tensor_content:
        if dtype == np.object_:
            raise RefError("string tensors in tensor_content are not supported")
        raw = tp.tensor_content
        if len(raw) != n * dtype.itemsize:
            raise RefError("tensor_content holds %d bytes, the shape needs %d" % (len(raw), n * dtype.itemsize))
        return np.frombuffer(raw, dtype=dtype.newbyteorder("<")).astype(dtype).reshape(shape)
    base = tp.dtype % 100 if tp.dtype > 100 else tp.dtype
    if base == DT_FLOAT:
        vals = np.array(tp.float_val, dtype=np.float32)
    elif base == DT_DOUBLE:
        vals = np.array(tp.double_val, dtype=np.float64)
    elif base in (DT_INT32, DT_INT16, DT_INT8, DT_UINT8, DT_UINT16):
        vals = np.array(list(tp.int_val), dtype=np.int64).astype(dtype)
    elif base == DT_INT64:
        vals = np.array(list(tp.int64_val), dtype=np.int64)
    elif base == DT_BOOL:
        vals = np.array(list(tp.bool_val), dtype=np.bool_)
    elif base == DT_HALF:
        vals = np.array(list(tp.half_val), dtype=np.int64).astype(np.uint16).view(np.float16)
    elif base == DT_UINT32:
        vals = np.array(list(tp.uint32_val), dtype=np.uint32)
    elif base == DT_UINT64:
        vals = np.array(list(tp.uint64_val), dtype=np.uint64)
    elif base == DT_STRING:
        vals = np.array(list(tp.string_val), dtype=np.object_)
    else:
        raise RefError("tensor of element type %d has no reference semantics" % tp.dtype)
    if vals.size > n:
        raise RefError("a constant tensor holds %d values for %d elements" % (vals.size, n))
    if vals.size == 0:
        out = np.zeros(n, dtype=dtype) if dtype != np.object_ else np.full(n, b"", dtype=np.object_)
    elif vals.size < n:  # the last value fills the rest
        out = np.concatenate([vals, np.full(n - vals.size, vals[-1], dtype=dtype)])
    else:
        out = vals
    return out.astype(dtype).reshape(shape)
