"""Checkpoints read as the tensors they hold."""

import importlib
import os

import numpy as np

from .errors import RefError
from .schema import _proto_modules
from .tensors import np_type


# A checkpoint with prefix P is P.index, a sorted string table (the leveldb
# table format, blocks without compression) mapping "" to a BundleHeaderProto
# and each variable's name to a BundleEntryProto, and the data files
# P.data-SSSSS-of-NNNNN holding the tensors' bytes (little-endian,
# row-major). The compiler's freezer checks the checksums before it writes a
# program; here they are not checked again.

TABLE_MAGIC = 0xDB4775248B80FB57
TABLE_FOOTER = 48
BLOCK_TRAILER = 5  # compression type, masked CRC-32C


def _varint(buf, pos, what):
    value, shift = 0, 0
    while True:
        if pos >= len(buf) or shift > 63:
            raise RefError("%s: a number runs past its block" % what)
        byte = buf[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value, pos
        shift += 7


def _block(data, handle, what):
    offset, size = handle
    if offset + size + BLOCK_TRAILER > len(data):
        raise RefError("%s: a block lies outside the file" % what)
    if data[offset + size] != 0:
        raise RefError("%s: a block is compressed (type %d)" % (what, data[offset + size]))
    return data[offset:offset + size]


def _block_entries(block, what):
    """The (key, value) pairs of one table block, in order."""
    if len(block) < 4:
        raise RefError("%s: a block is too short" % what)
    restarts = int.from_bytes(block[-4:], "little")
    end = len(block) - 4 - 4 * restarts
    if restarts < 1 or end < 0:
        raise RefError("%s: a block's restart array is malformed" % what)
    pos, key, out = 0, b"", []
    while pos < end:
        shared, pos = _varint(block, pos, what)
        fresh, pos = _varint(block, pos, what)
        vlen, pos = _varint(block, pos, what)
        if shared > len(key) or pos + fresh + vlen > end:
            raise RefError("%s: a block entry is malformed" % what)
        key = key[:shared] + block[pos:pos + fresh]
        pos += fresh
        out.append((key, block[pos:pos + vlen]))
        pos += vlen
    return out


def _handle(buf, pos, what):
    offset, pos = _varint(buf, pos, what)
    size, pos = _varint(buf, pos, what)
    return (offset, size), pos


def table_entries(data, what="table"):
    """Every (key, value) of a sorted string table file, in key order."""
    if len(data) < TABLE_FOOTER or int.from_bytes(data[-8:], "little") != TABLE_MAGIC:
        raise RefError("%s is not a sorted string table" % what)
    footer = data[-TABLE_FOOTER:]
    _, pos = _handle(footer, 0, what)  # the meta index, unused
    index, _ = _handle(footer, pos, what)
    out = []
    for _, value in _block_entries(_block(data, index, what), what):
        out += _block_entries(_block(data, _handle(value, 0, what)[0], what), what)
    return out


def checkpoint_prefix(path):
    """The prefix of the checkpoint `path` names: itself, or, for a folder,
    the latest checkpoint its "checkpoint" state file names."""
    if not os.path.isdir(path):
        return path
    _proto_modules()
    state_pb2 = importlib.import_module("tensorflow.core.protobuf.checkpoint_state_pb2")
    from google.protobuf import text_format
    state = state_pb2.CheckpointState()
    try:
        with open(os.path.join(path, "checkpoint"), encoding="utf-8") as f:
            text_format.Parse(f.read(), state)
    except (OSError, text_format.ParseError) as e:
        raise RefError("the checkpoint folder %s has no readable state file: %s" % (path, e))
    if not state.model_checkpoint_path:
        raise RefError("the state file of %s names no checkpoint" % path)
    return os.path.join(path, state.model_checkpoint_path)


def read_checkpoint(path, python_dir=None):
    """The tensors of a checkpoint: name -> numpy array."""
    _proto_modules(python_dir)
    bundle_pb2 = importlib.import_module("tensorflow.core.protobuf.tensor_bundle_pb2")
    prefix = checkpoint_prefix(path)
    try:
        with open(prefix + ".index", "rb") as f:
            entries = table_entries(f.read(), prefix + ".index")
    except OSError as e:
        raise RefError("cannot read the checkpoint %s: %s" % (prefix, e))
    if not entries or entries[0][0] != b"":
        raise RefError("the checkpoint %s has no header entry" % prefix)
    header = bundle_pb2.BundleHeaderProto()
    header.ParseFromString(entries[0][1])
    if header.endianness != 0:
        raise RefError("the checkpoint %s is big-endian" % prefix)
    shards = {}
    tensors = {}
    for key, value in entries[1:]:
        name = key.decode("utf-8", "replace")
        entry = bundle_pb2.BundleEntryProto()
        entry.ParseFromString(value)
        if entry.slices:
            raise RefError("checkpoint tensor %s is stored in slices" % name)
        dtype = np_type(entry.dtype, "checkpoint element type")
        if dtype == np.object_:
            raise RefError("checkpoint tensor %s holds strings" % name)
        shape = tuple(int(d.size) for d in entry.shape.dim)
        count = int(np.prod(shape, dtype=np.int64))
        if entry.size != count * dtype.itemsize or not 0 <= entry.shard_id < max(header.num_shards, 1):
            raise RefError("checkpoint tensor %s: its entry does not fit its shape" % name)
        if entry.shard_id not in shards:
            data = "%s.data-%05d-of-%05d" % (prefix, entry.shard_id, header.num_shards)
            try:
                with open(data, "rb") as f:
                    shards[entry.shard_id] = f.read()
            except OSError as e:
                raise RefError("cannot read the checkpoint data %s: %s" % (data, e))
        raw = shards[entry.shard_id][entry.offset:entry.offset + entry.size]
        if len(raw) != entry.size:
            raise RefError("checkpoint tensor %s lies outside its data file" % name)
        tensors[name] = np.frombuffer(raw, dtype=dtype.newbyteorder("<")).astype(dtype).reshape(shape)
    return tensors
