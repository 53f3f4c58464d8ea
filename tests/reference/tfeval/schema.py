"""The Python modules of our message schema (proto/), which protoc generates
at build time, and GraphDef messages read with them."""

import atexit
import importlib
import os
import shutil
import subprocess
import sys
import tempfile

from .errors import RefError

PROTO_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "proto"))


_pb = None


def _proto_modules(python_dir=None):
    """The generated graph_pb2 module: from `python_dir`, $QUARLIX_PYTHON_DIR,
    or generated now with protoc into a temporary folder."""
    global _pb
    if _pb is not None:
        return _pb
    candidates = [d for d in (python_dir, os.environ.get("QUARLIX_PYTHON_DIR")) if d]
    for d in candidates:
        if os.path.exists(os.path.join(d, "tensorflow", "core", "framework", "graph_pb2.py")):
            sys.path.insert(0, d)
            break
    else:
        out = tempfile.mkdtemp(prefix="tfref_proto_")
        atexit.register(shutil.rmtree, out, True)
        protos = []
        for root, _, files in os.walk(PROTO_DIR):
            protos += [os.path.relpath(os.path.join(root, f), PROTO_DIR) for f in files if f.endswith(".proto")]
        try:
            subprocess.run(["protoc", "--python_out=" + out, "-I", PROTO_DIR] + sorted(protos), check=True,
                           capture_output=True)
        except (OSError, subprocess.CalledProcessError) as e:
            raise RefError("cannot generate the schema's Python modules with protoc: %s" % e)
        sys.path.insert(0, out)
    _pb = importlib.import_module("tensorflow.core.framework.graph_pb2")
    return _pb


def parse_graph(data, python_dir=None):
    """A GraphDef message from binary bytes."""
    pb = _proto_modules(python_dir)
    g = pb.GraphDef()
    try:
        g.ParseFromString(data)
    except Exception as e:  # the message is malformed
        raise RefError("the model is not a binary GraphDef: %s" % e)
    return g


def graph_from_text(text, python_dir=None):
    """A GraphDef message from its text form (for tests)."""
    pb = _proto_modules(python_dir)
    from google.protobuf import text_format
    return text_format.Parse(text, pb.GraphDef())
