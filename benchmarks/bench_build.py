"""Trace build and buffer memory, over one million buffered records.

Each measurement runs in a fresh interpreter (``--worker``), so that its
resident-size figures start from a clean process:

1. the recorded workload is run under velk with a constant serializer until
   one million records are buffered (the resident size is read before and
   after: buffer memory per record against the encoded record size);
2. the peak resident size is reset (``/proc/self/clear_refs``) and
   ``build_trace()`` is timed; the new peak above the pre-recording size is
   the build's peak memory (the buffered records and the document are both
   alive at that moment, so the target is their sum plus 5%);
3. the records are cut out of the document and ``b"".join`` of the list is
   timed in the same process: the baseline throughput of building the same
   bytes from Python objects.

tracemalloc cannot see native allocations, hence /proc/self/status.

Run alone: ``python benchmarks/bench_build.py [--reps 3] [--records 1000000]``.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from typing import Any, Dict, List

import _common as c

HERE = os.path.dirname(os.path.abspath(__file__))


def _record_slices(document: bytes) -> List[bytes]:
    """The records of the document's frames_of_interest, as bytes objects."""
    import msgpack

    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False, max_buffer_size=len(document) + 1)
    unpacker.feed(document)
    records: List[bytes] = []
    for _ in range(unpacker.read_map_header()):
        key = unpacker.unpack()
        if key != "frames_of_interest":
            unpacker.skip()
            continue
        for _ in range(unpacker.read_array_header()):
            start = unpacker.tell()
            unpacker.skip()
            records.append(document[start : unpacker.tell()])
    return records


def worker(records: int, serialized_size: int) -> Dict[str, Any]:
    """One measurement in this (fresh) process."""
    import gc

    import velk._velk  # noqa: F401
    import velk.version  # noqa: F401  (read by the build)
    import velk.git  # noqa: F401

    # A serialized value of serialized_size bytes: a bin 8 (or fixed nil).
    value = b"\xc0" if serialized_size <= 1 else b"\xc4" + bytes([serialized_size - 2]) + b"x" * (serialized_size - 2)
    work = c.load_workload(c.RECORDED_SOURCE, c.USER_FILE)
    calls = records // 2 - 1  # work(n) makes 2 * (n + 1) records
    with c.plugin_registry(0), c.constant_serializer(value):
        # Warm-up: registration, the thread cache, a small build.
        warm = c.Companion()
        c.time_velk(work, 10, warm)
        warm.native_profiler.build_trace()
        del warm
        gc.collect()
        gc.disable()

        companion = c.Companion()
        rss_before_fill = c.status_kib("VmRSS")
        fill_ns = c.time_velk(work, calls, companion)
        rss_after_fill = c.status_kib("VmRSS")

        peak_reset = c.reset_peak_rss()
        rss_before_build = c.status_kib("VmRSS")
        t0 = time.perf_counter_ns()
        document = companion.native_profiler.build_trace()
        build_ns = time.perf_counter_ns() - t0
        hwm_after_build = c.status_kib("VmHWM")

    slices = _record_slices(document)
    record_bytes = sum(len(piece) for piece in slices)
    t0 = time.perf_counter_ns()
    joined = b"".join(slices)
    join_ns = time.perf_counter_ns() - t0
    assert len(joined) == record_bytes
    return {
        "records": len(slices),
        "record_bytes": record_bytes,
        "document_bytes": len(document),
        "fill_ns": fill_ns,
        "build_ns": build_ns,
        "join_ns": join_ns,
        "buffer_rss_bytes": (rss_after_fill - rss_before_fill) * 1024,
        "build_peak_bytes": (hwm_after_build - rss_before_fill) * 1024,
        "build_peak_over_start_bytes": (hwm_after_build - rss_before_build) * 1024,
        "peak_reset": peak_reset,
    }


def measure(reps: int = 3, records: int = 1_000_000, serialized_size: int = 1) -> Dict[str, float]:
    """Medians over ``reps`` fresh worker processes."""
    runs = []
    for _ in range(reps):
        output = subprocess.run(
            [sys.executable, os.path.join(HERE, "bench_build.py"), "--worker", "--records", str(records),
             "--serialized-size", str(serialized_size)],
            check=True, stdout=subprocess.PIPE, text=True,
        ).stdout
        runs.append(json.loads(output))
    first = runs[0]
    mb = 1e6

    def med(key_function) -> float:
        return c.median([key_function(run) for run in runs])

    return {
        "records": first["records"],
        "record_bytes": first["record_bytes"],
        "document_bytes": first["document_bytes"],
        "bytes_per_record": first["record_bytes"] / first["records"],
        "fill_ns_per_record": med(lambda r: r["fill_ns"] / r["records"]),
        "build_mb_s": med(lambda r: r["document_bytes"] / mb / (r["build_ns"] / 1e9)),
        "join_mb_s": med(lambda r: r["record_bytes"] / mb / (r["join_ns"] / 1e9)),
        "build_over_join": med(
            lambda r: (r["document_bytes"] / r["build_ns"]) / (r["record_bytes"] / r["join_ns"])
        ),
        "build_peak_bytes": med(lambda r: r["build_peak_bytes"]),
        "build_peak_ratio": med(lambda r: r["build_peak_bytes"] / (r["record_bytes"] + r["document_bytes"])),
        "buffer_bytes_per_record": med(lambda r: r["buffer_rss_bytes"] / r["records"]),
        "buffer_ratio": med(lambda r: r["buffer_rss_bytes"] / r["record_bytes"]),
        "peak_reset": all(run["peak_reset"] for run in runs),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--serialized-size", type=int, default=1)
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(worker(args.records, args.serialized_size)))
    else:
        print(json.dumps(measure(args.reps, args.records, args.serialized_size), indent=2))


if __name__ == "__main__":
    main()
