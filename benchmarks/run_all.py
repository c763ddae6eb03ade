"""Runs every benchmark on the running interpreter and prints the tables.

Every figure is measured in this run and printed beside, or as a ratio
to, a baseline measured in the same run: VizTracer and cProfile on the
same workloads, the do-nothing C hook, the untraced program, ``b"".join``,
the encoded size. The tables end with the targets, each MET or NOT MET.

Usage: ``python benchmarks/run_all.py [--reps 7] [--process-reps 3]
[--build-reps 3] [--records 1000000] [--big-events 2000000] [--saving-reps 5]
[--saving-tests 1000] [--saving-traces 10000] [--saving-records 1000000]
[--json FILE]``.
``--big-events 20000000`` runs the long recording at its full size (about
a minute and, today, several GB). ``tools/bench.sh`` (``make bench``) runs
it in a release build per interpreter.
"""
from __future__ import annotations

import argparse
import json
import platform
import sys
import time
from typing import Any, Callable, Dict, List, Tuple

import _common as c
import bench_after_trace
import bench_big
import bench_build
import bench_dropped
import bench_library
import bench_memory
import bench_parser
import bench_peers
import bench_program
import bench_recorded
import bench_asgi
import bench_redaction
import bench_saving

MB = 1e6


def _ns(value: float) -> str:
    return "{:.1f}".format(value)


def _x(value: float) -> str:
    return "{:.2f}x".format(value)


def _x3(value: float) -> str:
    # Three decimals in the target rows: 1.104 must not print as a met 1.10.
    return "{:.3f}x".format(value)


def _status(ok: bool) -> str:
    return "MET" if ok else "NOT MET"


# What a row of the monitoring backend prints before 3.12.
NO_MONITORING = "n/a (3.12+ only)"


def _or_na(value: Any, show: Callable[[Any], str]) -> str:
    return NO_MONITORING if value is None else show(value)


def _size(events: int) -> str:
    return "{:g}M".format(events / 1e6) if events >= 1e6 else "{:,}".format(events)


def peer_targets(results: Dict[str, Any]) -> List[Tuple[str, str, str]]:
    """(target, measured, MET / NOT MET) for the targets against the peers."""
    rows = []
    for name, workload in results["peers"].items():
        ratios = workload["ratios"]
        full = ratios["velk_full/viztracer_args"]
        light = ratios["velk_lightweight/viztracer_args"]
        light_full = ratios["velk_lightweight/velk_full"]
        rows.append(("recorded event ({}), full: <= 0.5x VizTracer args+retval".format(name), _x3(full),
                     _status(full <= 0.5)))
        rows.append(("recorded event ({}), lightweight: <= 0.25x VizTracer args+retval".format(name), _x3(light),
                     _status(light <= 0.25)))
        rows.append(("recorded event ({}), lightweight: <= 0.5x full".format(name), _x3(light_full),
                     _status(light_full <= 0.5)))
        monitoring = ratios["velk_monitoring/velk_full"]
        rows.append(("recorded event ({}), full: monitoring backend <= 1.0x profile hook (3.12+)".format(name),
                     "-" if monitoring is None else _x3(monitoring), NO_MONITORING if monitoring is None else _status(monitoring <= 1.0)))
    # The per-event targets of this round of work, beside the long-term ones above.
    step, realistic = results["peers"]["step"]["ratios"], results["peers"]["realistic"]["ratios"]
    for name, ratios, full_limit, light_limit in (("step", step, 0.8, 0.9), ("realistic", realistic, 0.7, 0.7)):
        full = ratios["velk_full/viztracer_args"]
        light_full = ratios["velk_lightweight/velk_full"]
        rows.append(("recorded event ({}), full: <= {}x VizTracer args+retval".format(name, full_limit), _x3(full),
                     _status(full <= full_limit)))
        rows.append(("recorded event ({}), lightweight: <= {}x full".format(name, light_limit), _x3(light_full),
                     _status(light_full <= light_limit)))
    parser = results["parser"]
    rows.append(("parser program: velk run <= {}x untraced (CPU), trace complete".format(parser["limit"]),
                 "{} ({})".format(_x3(parser["cpu_ratio"]), "complete" if parser["complete"] else "INCOMPLETE"),
                 _status(parser["met"])))
    big = results["big"]
    if big["events"] == bench_big.QUICK_EVENTS:
        rows.append(("1M-call program: peak RSS <= untraced + 100 MB, trace complete",
                     "+{:.0f} MB, {}".format(big["extra_mb"], "complete" if big["complete"] else "INCOMPLETE"),
                     _status(big["complete"] and big["extra_mb"] <= 100)))
    program = results["program"]["velk_over_viztracer_args"]["cpu"]
    rows.append(("whole program: velk run <= 0.5x viztracer --log_func_args --log_func_retval (CPU)", _x3(program),
                 _status(program <= 0.5 and not results["program"]["problems"])))
    memory = results["memory"]
    velk_bytes = memory["velk_full"]["rss_bytes_per_event"]
    viz_bytes = memory["viztracer_args"]["rss_bytes_per_event"]
    rows.append(("memory: bytes per recorded event <= VizTracer args+retval",
                 "{:.0f} vs {:.0f} B ({})".format(velk_bytes, viz_bytes, _x3(velk_bytes / viz_bytes)),
                 _status(velk_bytes <= viz_bytes)))
    big = results["big"]
    size = "" if big["events"] >= bench_big.FULL_EVENTS else " (run at {} events: --big-events 20000000)".format(
        _size(big["events"]))
    rows.append(("20M-event program: peak RSS <= untraced + {} MB, trace complete{}".format(big["limit_mb"], size),
                 "+{:.0f} MB, {}{}".format(big["extra_mb"], "complete" if big["complete"] else "INCOMPLETE",
                                           ", velk run FAILED" if big["velk"]["status"] != 0 else ""),
                 _status(big["met"])))
    library = results["library"]["velk_run_ratio"]
    rows.append(("library-heavy program: velk run <= 1.2x untraced (CPU)", _x3(library),
                 _status(library <= 1.2 and not results["library"]["problems"])))
    backends = results["library"]["backends"]
    monitoring = backends["monitoring"]["ratio"] if backends is not None else None
    rows.append(("library-heavy program: velk run --backend=monitoring <= 1.2x untraced (CPU, 3.12+)",
                 "-" if monitoring is None else _x3(monitoring),
                 NO_MONITORING if monitoring is None
                 else _status(monitoring <= 1.2 and not results["library"]["problems"])))
    return rows


def own_targets(results: Dict[str, Any]) -> List[Tuple[str, str, str]]:
    """(target, measured, MET / NOT MET / n/a) for velk's own paths."""
    version = sys.version_info[:2]
    dropped, recorded, build = results["dropped"], results["recorded"], results["build"]
    rows = []
    velk_over_noop = dropped["velk"] / dropped["noop"]
    rows.append((
        "dropped events: velk <= 1.5x noop hook (3.11+)",
        _x3(velk_over_noop),
        _status(velk_over_noop <= 1.5) if version >= (3, 11) else "n/a (3.11+ only)",
    ))
    velk_over_cprofile = dropped["velk"] / dropped["cprofile"]
    rows.append(("dropped events: velk <= 0.5x cProfile", _x3(velk_over_cprofile), _status(velk_over_cprofile <= 0.5)))
    plugins_ratio = dropped["velk_plugins"] / dropped["velk"]
    rows.append(("dropped events: 20 plugins <= 1.1x none", _x3(plugins_ratio), _status(plugins_ratio <= 1.1)))
    monitoring = dropped["monitoring"] / dropped["cprofile"] if dropped["monitoring"] is not None else None
    rows.append((
        "dropped events: monitoring backend, locations disabled, <= 0.1x cProfile (3.12+)",
        "-" if monitoring is None else _x3(monitoring),
        NO_MONITORING if monitoring is None else _status(monitoring <= 0.1),
    ))
    recorded_ratio = recorded["velk_constant"] / recorded["cprofile"]
    rows.append((
        "recorded events, constant serializer: <= 10x cProfile (3.11)",
        _x3(recorded_ratio),
        _status(recorded_ratio <= 10) if version == (3, 11) else "n/a (3.11 only)",
    ))
    monitoring = recorded["monitoring_ratios"]["constant"] if recorded["monitoring_ratios"] is not None else None
    rows.append((
        "recorded events, constant serializer: monitoring backend <= 1.0x profile hook (3.12+)",
        "-" if monitoring is None else _x3(monitoring),
        NO_MONITORING if monitoring is None else _status(monitoring <= 1.0),
    ))
    for backend, ratios in results["after_trace"].items():
        worst = max(ratios.values())
        rows.append((
            "after a trace ({}): plain calls <= 1.1x before, main thread and pool worker".format(backend),
            "{} / {}".format(_x3(ratios["main"]), _x3(ratios["pool"])),
            _status(worst <= 1.1),
        ))
    rows.append((
        "build: >= 0.5x b''.join throughput",
        _x3(build["build_over_join"]),
        _status(build["build_over_join"] >= 0.5),
    ))
    rows.append((
        "build: peak <= records + document + 5%",
        _x3(build["build_peak_ratio"]) + " of records + document",
        _status(build["build_peak_ratio"] <= 1.05),
    ))
    rows.append((
        "buffer memory <= 1.1x encoded size",
        _x3(build["buffer_ratio"]),
        _status(build["buffer_ratio"] <= 1.1),
    ))
    for target, measured, met in bench_saving.targets(results["saving"]):
        rows.append((target, measured, _status(met)))
    return rows


def _mb(value: float) -> str:
    return "{:.0f}".format(value)


def _s(value: float) -> str:
    return "{:.2f}".format(value)


def peers_report(results: Dict[str, Any]) -> List[str]:
    out = []
    for index, (name, workload) in enumerate(results["peers"].items(), start=1):
        full = workload["velk_full"]
        out.append("(1{}) recorded events against the peers, workload '{}': {}; {} events; bare run {} ns/event".format(
            "abcdefgh"[index - 1], name, workload["description"], workload["events"], _ns(workload["bare"])))
        rows = []
        for config, label in bench_peers.CONFIGS.items():
            value = workload[config]
            if value is None:
                rows.append([label, NO_MONITORING, "-", "-"])
                continue
            rows.append([label, _ns(value), _x(value / workload["viztracer_args"]), _x(value / full)])
        out.append(c.table(["recorder", "overhead ns/event", "/ VizTracer args+retval", "/ velk full"], rows))
        ratios = workload["ratios"]
        out.append("medians of the per-repetition ratios: velk full / VizTracer args+retval {}; "
                   "velk lightweight / VizTracer args+retval {}; velk lightweight / velk full {}; "
                   "velk monitoring backend / velk full (profile hook) {}".format(
                       _x(ratios["velk_full/viztracer_args"]), _x(ratios["velk_lightweight/viztracer_args"]),
                       _x(ratios["velk_lightweight/velk_full"]), _or_na(ratios["velk_monitoring/velk_full"], _x)))
        out.append("")

    memory = results["memory"]
    viz = memory["viztracer_args"]["rss_bytes_per_event"]
    out.append("(2) memory per recorded event while recording: workload 'realistic', {} events, "
               "one fresh process per tool, median of {}".format(memory["events"], memory["reps"]))
    rows = []
    for tool, label in bench_memory.TOOLS.items():
        entry = memory[tool]
        encoded = entry.get("document_bytes_per_event")
        rows.append([label, "{:.0f}".format(entry["rss_bytes_per_event"]),
                     "{:.0f}".format(encoded) if encoded is not None else "-",
                     _x(entry["rss_bytes_per_event"] / viz)])
    out.append(c.table(["recorder", "resident bytes/event", "velk trace bytes/event", "/ VizTracer args+retval"],
                       rows))
    out.append("")

    program = results["program"]
    events = program["events"]
    out.append("(3) whole program: {}, {:.2f} s untraced; fresh processes, median of {}".format(
        program["script"], program["untraced"]["cpu_s"], program["reps"]))
    out.append("    its own events {:,}; all Python events {:,} and C calls {:,} (VizTracer records those too, "
               "buffer {:,} entries); velk stored {} records".format(
                   events["user_events"], events["python_events"], events["c_calls"], program["viztracer_entries"],
                   "{:,}".format(program["velk_records"]) if program["velk_records"] is not None else "no"))
    rows = []
    for config, label in bench_program.CONFIGS.items():
        entry = program[config]
        rows.append([label, _s(entry["cpu_s"]), _x(entry["cpu_ratio"]), _mb(entry["maxrss_mb"]),
                     _x(entry["maxrss_ratio"])])
    out.append(c.table(["run", "CPU s", "CPU / untraced", "peak RSS MB", "RSS / untraced"], rows))
    out.append("velk run / viztracer --log_func_args --log_func_retval: CPU {}, peak RSS {}; "
               "velk run / viztracer: CPU {}, peak RSS {}".format(
                   _x(program["velk_over_viztracer_args"]["cpu"]), _x(program["velk_over_viztracer_args"]["maxrss"]),
                   _x(program["velk_over_viztracer"]["cpu"]), _x(program["velk_over_viztracer"]["maxrss"])))
    for problem in program["problems"]:
        out.append("problem: " + problem)
    out.append("")

    parser = results["parser"]
    out.append("(3b) parser program: {}, {:,} events of its own; fresh processes, median of {}; velk stored {} "
               "records".format(parser["script"], parser["events"], parser["reps"],
                                "{:,}".format(parser["velk_records"]) if parser["velk_records"] is not None else "no"))
    out.append(c.table(["run", "CPU s", "CPU / untraced", "peak RSS MB"], [
        ["python SCRIPT (untraced)", _s(parser["untraced"]["cpu_s"]), _x(1.0), _mb(parser["untraced"]["maxrss_mb"])],
        ["python -m velk run SCRIPT", _s(parser["velk"]["cpu_s"]), _x(parser["cpu_ratio"]),
         _mb(parser["velk"]["maxrss_mb"])],
    ]))
    for problem in parser["problems"]:
        out.append("problem: " + problem)
    out.append("")

    big = results["big"]
    size = "full size" if big["events"] >= bench_big.FULL_EVENTS else "quick size; --big-events 20000000 for 20M"
    out.append("(4) long recording: many_calls.py, {:,} events ({}); one run each; traced run limited to {:,} MB of "
               "address space".format(big["events"], size, big["memory_limit_mb"]))
    rows = []
    for name, label in (("untraced", "python SCRIPT (untraced)"), ("velk", "python -m velk run SCRIPT")):
        entry = big[name]
        rows.append([label, "ok" if entry["status"] == 0 else "FAILED", _s(entry["cpu_s"]), _s(entry["wall_s"]),
                     _mb(entry["maxrss_mb"])])
    out.append(c.table(["run", "status", "CPU s", "wall s", "peak RSS MB"], rows))
    velk = big["velk"]
    out.append("velk peak RSS above untraced: {:.0f} MB ({:.0f} bytes/event); trace {}: {} of {:,} records stored".format(
        big["extra_mb"], big["extra_bytes_per_event"], "complete" if big["complete"] else "INCOMPLETE",
        "{:,}".format(velk["records"]) if velk["records"] is not None else "none", big["expected_records"]))
    if velk["failure"]:
        out.append("velk run failed: " + velk["failure"])
    if velk["count_error"]:
        out.append("stored trace unreadable: " + velk["count_error"])
    out.append("")

    library = results["library"]
    events = library["events"]
    out.append("(5) library-heavy program: {}; median of {}".format(library["script"], library["reps"]))
    def stored(records: Any) -> str:
        return "{:,}".format(records) if records is not None else "no"

    backends = library["backends"]
    in_process = library["in_process"]
    out.append("    its own events {:,} of {:,} Python events ({:.2%}); velk stored {} records{}".format(
        events["user_events"], events["python_events"], events["user_events"] / events["python_events"],
        stored(library["velk_records"]),
        "" if backends is None else " (--backend=profile {}, --backend=monitoring {})".format(
            stored(backends["profile"]["records"]), stored(backends["monitoring"]["records"]))))
    rows = [["python -m velk run SCRIPT (CPU of the process, {} s untraced)".format(_s(library["untraced_cpu_s"])),
             _x(library["velk_run_ratio"])]]
    for backend in ("profile", "monitoring"):
        rows.append(["python -m velk run --backend={} SCRIPT (CPU of the process)".format(backend),
                     NO_MONITORING if backends is None else _x(backends[backend]["ratio"])])
    rows.append(["velk hook in-process, full values ({} rounds, thread CPU)".format(in_process["rounds"]),
                 _x(in_process["ratio"])])
    rows.append(["velk monitoring backend in-process, full values ({} rounds, thread CPU)".format(
        in_process["rounds"]), _or_na(in_process["monitoring"], lambda entry: _x(entry["ratio"]))])
    out.append(c.table(["run", "time / untraced"], rows))
    for problem in library["problems"]:
        out.append("problem: " + problem)
    return out


def _monitoring_dropped_row(label: str, value: Any, dropped: Dict[str, Any]) -> List[str]:
    """A dropped-event row of the monitoring backend: overhead, / noop, / cProfile."""
    if value is None:
        return [label, NO_MONITORING, "-", "-"]
    return [label, _ns(value), _x(value / dropped["noop"]), _x(value / dropped["cprofile"])]


def _monitoring_recorded_row(label: str, value: Any, constant: Any, recorded: Dict[str, Any]) -> List[str]:
    """A recorded-event row of the monitoring backend: overhead, / cProfile,
    the serializer's share (over ``constant``, the same backend's native cost)."""
    if value is None:
        return [label, NO_MONITORING, "-", "-"]
    share = "0%" if constant is None else "{:.0f}%".format(100 * (value - constant) / value)
    return [label, _ns(value), _x(value / recorded["cprofile"]), share]


def report(results: Dict[str, Any]) -> str:
    dropped, recorded, build = results["dropped"], results["recorded"], results["build"]
    out = []
    out.append("== CPython {} on {} ({} cores): median of {} repetitions in-process, {} fresh processes".format(
        platform.python_version(), platform.machine(), results["cores"], results["reps"], results["process_reps"]))
    out.append("")
    out.extend(peers_report(results))
    out.append("")
    out.append("velk's own paths")
    out.append("")
    out.append("(a) dropped events: library file, no plugins; {} events; bare run {} ns/event".format(
        dropped["events"], _ns(dropped["bare"])))
    out.append(c.table(
        ["hook", "overhead ns/event", "/ noop", "/ cProfile"],
        [
            ["noop C hook (floor)", _ns(dropped["noop"]), _x(1.0), _x(dropped["noop"] / dropped["cprofile"])],
            ["velk (frames dropped)", _ns(dropped["velk"]), _x(dropped["velk"] / dropped["noop"]),
             _x(dropped["velk"] / dropped["cprofile"])],
            ["cProfile", _ns(dropped["cprofile"]), _x(dropped["cprofile"] / dropped["noop"]), _x(1.0)],
            _monitoring_dropped_row("velk monitoring backend (locations disabled)", dropped["monitoring"], dropped),
        ],
    ))
    out.append("")
    out.append("(b) dropped events with a 20-name plugin registry")
    out.append(c.table(
        ["hook", "overhead ns/event", "/ noop", "/ cProfile", "/ (a) velk"],
        [
            ["velk, 20 plugins", _ns(dropped["velk_plugins"]), _x(dropped["velk_plugins"] / dropped["noop"]),
             _x(dropped["velk_plugins"] / dropped["cprofile"]), _x(dropped["velk_plugins"] / dropped["velk"])],
            # Against (a) a monitoring figure would divide two noises near 0.
            _monitoring_dropped_row("velk monitoring backend, 20 plugins (locations disabled)",
                                    dropped["monitoring_plugins"], dropped) + ["-"],
        ],
    ))
    out.append("")
    share = (recorded["velk_serializer"] - recorded["velk_constant"]) / recorded["velk_serializer"]
    light_share = (recorded["velk_lightweight"] - recorded["velk_constant"]) / recorded["velk_lightweight"]
    out.append("(c) recorded events: user file, 3 arguments + 3 locals, 20-name plugin registry; {} events "
               "({} with the companion serializer)".format(recorded["events"], recorded["serializer_events"]))
    out.append(c.table(
        ["hook", "overhead ns/event", "/ cProfile", "serializer share"],
        [
            ["cProfile", _ns(recorded["cprofile"]), _x(1.0), "-"],
            ["velk, constant serializer (native cost)", _ns(recorded["velk_constant"]),
             _x(recorded["velk_constant"] / recorded["cprofile"]), "0%"],
            ["velk, companion serializer", _ns(recorded["velk_serializer"]),
             _x(recorded["velk_serializer"] / recorded["cprofile"]), "{:.0f}%".format(100 * share)],
            ["velk, companion serializer, lightweight_repr", _ns(recorded["velk_lightweight"]),
             _x(recorded["velk_lightweight"] / recorded["cprofile"]), "{:.0f}%".format(100 * light_share)],
            _monitoring_recorded_row("velk monitoring backend, constant serializer", recorded["monitoring_constant"],
                                     None, recorded),
            _monitoring_recorded_row("velk monitoring backend, companion serializer",
                                     recorded["monitoring_serializer"], recorded["monitoring_constant"], recorded),
        ],
    ))
    ratios = recorded["monitoring_ratios"]
    out.append("monitoring backend / profile hook per recorded event (median of the per-repetition ratios): {}".format(
        NO_MONITORING if ratios is None else "constant serializer {}, companion serializer {}".format(
            _x3(ratios["constant"]), _x3(ratios["serializer"]))))
    out.append("")
    out.append("(d) build_trace over {} buffered records of {:.0f} bytes ({:.1f} MB); filled at {:.0f} ns/record; "
               "{} fresh processes".format(build["records"], build["bytes_per_record"], build["record_bytes"] / MB,
                                           build["fill_ns_per_record"], results["build_reps"]))
    out.append(c.table(
        ["measure", "velk", "baseline", "ratio"],
        [
            ["throughput MB/s (vs b''.join of the records)", "{:.0f}".format(build["build_mb_s"]),
             "{:.0f}".format(build["join_mb_s"]), _x(build["build_over_join"])],
            ["peak MB during build (vs records + document)", "{:.1f}".format(build["build_peak_bytes"] / MB),
             "{:.1f}".format((build["record_bytes"] + build["document_bytes"]) / MB), _x(build["build_peak_ratio"])],
        ],
    ))
    if not build["peak_reset"]:
        out.append("note: the peak could not be reset; it is the process's highest resident size")
    out.append("")
    out.append("(e) buffer memory: resident size per buffered record")
    out.append(c.table(
        ["measure", "bytes/record", "encoded bytes/record", "ratio"],
        [["resident per record", "{:.1f}".format(build["buffer_bytes_per_record"]),
          "{:.1f}".format(build["bytes_per_record"]), _x(build["buffer_ratio"])]],
    ))
    out.append("")
    redaction = results["redaction"]
    spent = redaction["ns_per_value"]
    out.append("(f) keeping secrets out: full-form encoding of a request handler's locals, thread CPU per value")
    out.append(c.table(
        ["redaction", "ns/value", "/ off"],
        [
            ["off", _ns(spent["off"]), _x(1.0)],
            ["default rules (names, URL passwords, queries under URL names)", _ns(spent["rules"]),
             _x(redaction["rules/off"])],
            ["default rules and {} registered secret values".format(len(bench_redaction.SECRETS)),
             _ns(spent["rules_and_secrets"]), _x(redaction["rules_and_secrets/off"])],
        ],
    ))
    out.append("")
    out.extend(bench_saving.report(results["saving"]))
    out.append("")
    out.extend(bench_asgi.report(results["asgi"]))
    out.append("")
    out.append("targets against the peers")
    out.append(c.table(["target", "measured", "status"], [list(row) for row in results["peer_targets"]]))
    out.append("")
    out.append("targets of velk's own paths")
    out.append(c.table(["target", "measured", "status"], [list(row) for row in results["own_targets"]]))
    return "\n".join(out)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=7, help="repetitions of the in-process timed benchmarks")
    parser.add_argument("--process-reps", type=int, default=3,
                        help="fresh processes per configuration: memory, whole program, library-heavy program")
    parser.add_argument("--build-reps", type=int, default=3, help="fresh processes for the build benchmark")
    parser.add_argument("--records", type=int, default=1_000_000, help="records buffered before the build")
    parser.add_argument("--memory-events", type=int, default=400_000, help="events recorded per memory measurement")
    parser.add_argument("--big-events", type=int, default=bench_big.QUICK_EVENTS,
                        help="events of the long recording (default 2,000,000; its target is for 20,000,000)")
    parser.add_argument("--big-memory-limit-mb", type=int,
                        help="address-space limit of the long recording's traced run "
                             "(default: three quarters of the memory available)")
    parser.add_argument("--saving-reps", type=int, default=5,
                        help="fresh processes per configuration of the suite and parts benchmarks")
    parser.add_argument("--saving-tests", type=int, default=1000, help="small tests of the generated pytest suite")
    parser.add_argument("--saving-calls", type=int, default=200_000, help="calls of the program saved in parts")
    parser.add_argument("--saving-traces", type=int, default=10_000, help="traces of the listed database")
    parser.add_argument("--saving-records", type=int, default=1_000_000, help="records of the trace read")
    parser.add_argument("--json", help="also write the raw results to this file")
    args = parser.parse_args()

    import os

    started = time.monotonic()
    results: Dict[str, Any] = {
        "python": platform.python_version(),
        "reps": args.reps,
        "process_reps": args.process_reps,
        "build_reps": args.build_reps,
        "cores": os.cpu_count(),
    }
    seconds: Dict[str, float] = {}

    def timed(name: str, run: Callable[[], Any]) -> None:
        t0 = time.monotonic()
        results[name] = run()
        seconds[name] = time.monotonic() - t0

    timed("peers", lambda: bench_peers.measure(reps=args.reps))
    timed("memory", lambda: bench_memory.measure(reps=args.process_reps, events=args.memory_events))
    timed("program", lambda: bench_program.measure(reps=args.process_reps))
    timed("parser", lambda: bench_parser.measure(reps=args.process_reps))
    timed("big", lambda: bench_big.measure(events=args.big_events, memory_limit_mb=args.big_memory_limit_mb))
    timed("library", lambda: bench_library.measure(reps=args.process_reps))
    timed("dropped", lambda: bench_dropped.measure(reps=args.reps))
    timed("recorded", lambda: bench_recorded.measure(reps=args.reps))
    timed("build", lambda: bench_build.measure(reps=args.build_reps, records=args.records))
    timed("after_trace", lambda: bench_after_trace.measure())
    timed("redaction", lambda: bench_redaction.measure(reps=args.reps))
    timed("saving", lambda: bench_saving.measure(tests=args.saving_tests, calls=args.saving_calls,
                                                 traces=args.saving_traces, records=args.saving_records,
                                                 reps=args.saving_reps))
    timed("asgi", lambda: bench_asgi.measure())
    results["peer_targets"] = peer_targets(results)
    results["own_targets"] = own_targets(results)
    results["seconds"] = time.monotonic() - started
    results["seconds_by_benchmark"] = seconds
    print(report(results))
    print("({:.0f} s: {})".format(results["seconds"], ", ".join(
        "{} {:.0f}".format(name, value) for name, value in seconds.items())))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=2)


if __name__ == "__main__":
    main()
