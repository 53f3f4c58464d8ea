"""The random graph compiler (tools/random-models) loaded as a module, for
the tests of it, with the folders they run in."""

import importlib.machinery
import importlib.util
import os

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("QUARLIX_SOURCE_DIR") or os.path.normpath(os.path.join(HERE, "..", ".."))
BIN_DIR = os.environ.get("QUARLIX_BIN_DIR", "")


def load_tool():
    path = os.path.join(SOURCE_DIR, "tools", "random-models")
    loader = importlib.machinery.SourceFileLoader("random_models", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("random_models", loader))
    loader.exec_module(module)
    return module


rm = load_tool()


class Args:
    """The settings of a Runner, as the command line gives them."""
    timeout = 120
    numcheck = True
    qxrun = None
    pbtxt2pb = None
    quarlix = os.path.join(BIN_DIR, "quarlix")
