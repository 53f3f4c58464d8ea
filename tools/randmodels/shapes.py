"""Random values and shapes, and the shape rules (broadcasting, strided
slices) the generator tracks so that TensorFlow would accept its graphs."""

from .graph import FLOAT, INT, prod


def rand_floats(rng, n, lo=-2.0, hi=2.0, away_from_zero=False):
    out = []
    for _ in range(n):
        v = round(rng.uniform(lo, hi), 3)
        if away_from_zero and abs(v) < 0.5:
            v = 0.5 if v >= 0 else -0.5
        out.append(v)
    return out


def rand_values(rng, n, dtype, nonzero=False):
    if dtype == FLOAT:
        return rand_floats(rng, n, away_from_zero=nonzero)
    if dtype == INT:
        vals = [rng.randint(-5, 5) for _ in range(n)]
        return [v if v or not nonzero else 1 for v in vals]
    return [rng.random() < 0.5 for _ in range(n)]


def const_values(rng, n, dtype, nonzero=False):
    """Values for a constant: usually all listed, sometimes one value that
    TensorFlow repeats for every element."""
    if n > 1 and rng.random() < 0.15:
        return rand_values(rng, 1, dtype, nonzero)
    return rand_values(rng, n, dtype, nonzero)


def rand_shape(rng, rank=None, max_elems=256):
    if rank is None:
        rank = rng.choice([1, 2, 2, 3, 4, 4, 4])
    while True:
        shape = [rng.choice([1, 2, 3, 4, 5, 6, 8]) for _ in range(rank)]
        if prod(shape) <= max_elems:
            return shape


def broadcast(a, b):
    r = max(len(a), len(b))
    a, b = [1] * (r - len(a)) + a, [1] * (r - len(b)) + b
    out = []
    for x, y in zip(a, b):
        if x != y and x != 1 and y != 1:
            return None
        out.append(max(x, y))
    return out


def partner_shape(rng, shape, grow=True):
    """A shape that broadcasts with `shape`; with grow false the result keeps
    `shape` exactly."""
    form = rng.random()
    if form < 0.3:
        return list(shape)
    if form < 0.45:
        return []
    k = rng.randint(0, len(shape))
    out = []
    for d in shape[len(shape) - k:]:
        if d == 1 and grow and rng.random() < 0.3:
            out.append(rng.choice([2, 3]))
        else:
            out.append(d if rng.random() < 0.6 else 1)
    if grow and rng.random() < 0.1 and len(shape) < 4 and prod(shape) < 64:
        out = [rng.choice([2, 3])] + [1] * (len(shape) - k) + out
    return out


def factorise(rng, n, rank):
    """A random shape of `rank` dimensions with `n` elements."""
    dims = [1] * rank
    m = n
    p = 2
    factors = []
    while m > 1:
        while m % p == 0:
            factors.append(p)
            m //= p
        p += 1
    for f in factors:
        dims[rng.randrange(rank)] *= f
    return dims


def strided_slice_shape(shape, begin, end, strides, bm, em, elm, nam, sam):
    """The result shape TensorFlow gives a StridedSlice, or None when it
    would refuse the slice."""
    rank = len(shape)
    n = len(begin)
    seen, after = False, 0
    for i in range(n):
        if seen and (nam >> i) & 1:
            after += 1
        if (elm >> i) & 1:
            if seen:
                return None  # one ellipsis at most
            seen = True
    if not seen:
        elm |= 1 << n
        begin, end, strides = begin + [0], end + [0], strides + [1]
        n += 1
    out = []
    full = 0
    for i in range(n):
        if (elm >> i) & 1:
            nxt = min(rank - (n - i) + 1 + after, rank)
            while full < nxt:
                out.append(shape[full])
                full += 1
            continue
        if (nam >> i) & 1:
            out.append(1)
            continue
        if full >= rank:
            return None
        d = shape[full]
        full += 1
        s = strides[i]
        if s == 0:
            return None
        if (sam >> i) & 1:
            b = begin[i] + d if begin[i] < 0 else begin[i]
            if not 0 <= b < d or s < 0:
                return None
            continue
        lo, hi = (0, d) if s > 0 else (-1, d - 1)

        def canon(x, masked, is_begin):
            if masked:
                if s > 0:
                    return 0 if is_begin else d
                return d - 1 if is_begin else -1
            x = x + d if x < 0 else x
            return max(lo, min(hi, x))

        b = canon(begin[i], (bm >> i) & 1, True)
        e = canon(end[i], (em >> i) & 1, False)
        if (s > 0 and e > b) or (s < 0 and e < b):
            size = (abs(e - b) + abs(s) - 1) // abs(s)
        else:
            size = 0
        out.append(size)
    if full < rank:
        out.extend(shape[full:])
    return out
