"""Recursion close to the interpreter's limit, and beyond it."""
import sys


def depth_sum(depth):
    if depth == 0:
        return 0
    return depth + depth_sum(depth - 1)


def endless(depth):
    return endless(depth + 1)


limit = sys.getrecursionlimit()
print(depth_sum(limit - 60))
for attempt in range(3):
    try:
        endless(0)
    except RecursionError:
        print("recursion error", attempt)
print(depth_sum(limit - 60))
