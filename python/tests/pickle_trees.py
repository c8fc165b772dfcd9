"""Random argument trees of the kinds the pickle emitter writes: None, bools, ints across
every integer opcode's edges, floats, strs of every length class, dependency placeholders,
slices, and tuples and lists of these."""

import types


def placeholder(key):
    ns = types.SimpleNamespace()
    ns.__molvex_future_key__ = key
    return ns


def random_tree(rng, placeholder_key, depth=0):
    """`placeholder_key(rng)` gives the key of each placeholder made; None makes a tree of
    plain values only, with no placeholders and no slices."""
    leaves = [
        lambda: None,
        lambda: rng.random() < 0.5,
        lambda: rng.choice([0, 255, 256, 65535, 65536, -1, 2**31 - 1, -(2**31), 2**31, -(2**31) - 1, 2**63 - 1,
                            -(2**63), rng.randint(-(2**63), 2**63 - 1), rng.randint(-300, 70000)]),
        lambda: rng.choice([0.0, -0.0, 1.5, float("inf"), -1e300, rng.uniform(-1e9, 1e9)]),
        lambda: "".join(rng.choice("ab\u00e9\u03bc\U0001f600'\"\\") for _ in range(rng.choice([0, 3, 255, 256, 300]))),
    ]
    if placeholder_key is not None:
        leaves += [
            lambda: placeholder(placeholder_key(rng)),
            lambda: slice(*(rng.choice([None, rng.randint(-5, 5), 2**40]) for _ in range(3))),
        ]
    if depth < 5 and rng.random() < 0.35:
        items = [random_tree(rng, placeholder_key, depth + 1) for _ in range(rng.choice([0, 1, 2, 3, 4, 9]))]
        return tuple(items) if rng.random() < 0.5 else items
    return rng.choice(leaves)()
