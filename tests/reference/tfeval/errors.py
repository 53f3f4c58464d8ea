"""What the reference raises when it cannot evaluate a graph."""




class RefError(Exception):
    """The graph cannot be evaluated (unknown op type, bad attribute, TensorFlow
    would refuse it, ...)."""


class TwoValuesAtMerge(RefError):
    """A Merge gets a value on two of its inputs in one run: TensorFlow passes
    on whichever comes first, so the model has no one value there (a graph
    tf.cond never builds, which a compiler must refuse)."""
