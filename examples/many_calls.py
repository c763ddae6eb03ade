"""Ten million calls of one small function: twenty million events to record.

The long-recording benchmark (``benchmarks/bench_big.py``) runs it under
``python -m velk run`` and untraced, and compares their peak resident
sizes; the stored trace must hold every call and return.

Usage: ``python examples/many_calls.py [--calls N]`` (default 10,000,000).
"""
from __future__ import annotations

import sys


def tick(value: int, step: int) -> int:
    following = value + step
    return following


def main(calls: int) -> int:
    total = 0
    for _ in range(calls):
        total = tick(total, 1)
    return total


if __name__ == "__main__":
    arguments = sys.argv[1:]
    count = int(arguments[1]) if arguments[:1] == ["--calls"] and len(arguments) > 1 else 10_000_000
    print("{} calls, total {}".format(count, main(count)))
