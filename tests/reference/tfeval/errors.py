"""What the reference raises when it cannot evaluate a graph."""




class RefError(Exception):
    """The graph cannot be evaluated (unknown op type, bad attribute, TensorFlow
    would refuse it, ...)."""
