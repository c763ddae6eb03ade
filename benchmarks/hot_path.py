"""One run of a benchmark workload under one hook, for instruction counting.

``tools/profile_hot_path.sh`` runs this under ``valgrind --tool=callgrind``
once per mode and compares the instruction counts: every mode does the same
set-up, so the difference between two modes, divided by the events, is what
one event costs beyond the other mode.

Modes:
  bare             the recorded workload without a hook
  noop             the recorded workload under the do-nothing C hook
  dropped          the call-heavy workload under a library file name, velk
  dropped-noop     the same workload under the do-nothing C hook
  dropped-bare     the same workload without a hook
  dropped-cprofile the same workload under cProfile
  cprofile         the recorded workload under cProfile
  recorded         the recorded workload under velk, constant serializer
  recorded-serializer  the same with the companion serializer
  monitoring-recorded  the recorded workload under velk's monitoring
                   backend, constant serializer (3.12+)
  monitoring-dropped   the call-heavy library workload under the monitoring
                   backend, after an untimed work(1) that disables every
                   location (3.12+)

velk runs with the 20-name plugin registry in every mode.

Usage: ``python benchmarks/hot_path.py MODE [CALLS]``.
"""
from __future__ import annotations

import sys

import _common as c

MODES = (
    "bare", "noop", "cprofile", "dropped", "dropped-noop", "dropped-bare", "dropped-cprofile", "recorded",
    "recorded-serializer", "monitoring-recorded", "monitoring-dropped",
)


def main() -> None:
    mode = sys.argv[1]
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000
    if mode not in MODES:
        raise SystemExit("mode must be one of " + ", ".join(MODES))
    import velk._velk  # noqa: F401
    import velk.serialize  # noqa: F401
    import velk.version  # noqa: F401
    import velk.git  # noqa: F401
    import cProfile  # noqa: F401

    if mode.startswith("monitoring") and not c.MONITORING:
        raise SystemExit("mode {} needs Python 3.12 or later".format(mode))
    dropped = mode.startswith("dropped") or mode == "monitoring-dropped"
    source, filename = (c.DROPPED_SOURCE, c.LIBRARY_FILE) if dropped else (c.RECORDED_SOURCE, c.USER_FILE)
    work = c.load_workload(source, filename)
    with c.plugin_registry(20), c.constant_serializer():
        # The same set-up in every mode: a registration and a short recording.
        warm = c.Companion()
        c.time_velk(c.load_workload(c.RECORDED_SOURCE, c.USER_FILE), 10, warm)
        warm.native_profiler.build_trace()
        del warm
        if c.MONITORING:
            # The monitoring backend's one-time costs (the tool id, the
            # callbacks) too, so that they cancel out between any two modes.
            warm = c.Companion()
            c.time_monitoring(c.load_workload(c.RECORDED_SOURCE, c.USER_FILE), 10, warm)
            warm.native_profiler.build_trace()
            del warm
    with c.plugin_registry(20):
        if mode in ("bare", "dropped-bare"):
            c.time_bare(work, calls)
        elif mode in ("noop", "dropped-noop"):
            c.time_noop(work, calls)
        elif mode in ("cprofile", "dropped-cprofile"):
            c.time_cprofile(work, calls)
        elif mode == "recorded-serializer":
            c.time_velk(work, calls, c.Companion())
        elif mode == "monitoring-dropped":
            c.time_monitoring(work, calls, c.Companion(), warmup=1)
        elif mode == "monitoring-recorded":
            with c.constant_serializer():
                c.time_monitoring(work, calls, c.Companion())
        else:
            with c.constant_serializer():
                c.time_velk(work, calls, c.Companion())
    print("{} events".format(c.events_of(calls)))


if __name__ == "__main__":
    main()
