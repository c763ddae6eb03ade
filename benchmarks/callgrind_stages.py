"""Sums a callgrind profile of the hook by stage of the event pipeline.

Reads the output of ``callgrind_annotate --inclusive=yes`` for a run that
collected only inside ``velk::process_event`` (see
tools/profile_hot_path.sh) and prints, per stage, the instructions per
event and the share of the hook's total.

A stage is the inclusive cost of the functions that do its work. Functions
the compiler inlined into ``process_event`` (the hook entry, the call
stack, the frame identifier map) have no entry of their own: what no stage
claims is shown as "hook entry and the rest".

Callgrind sees instructions only: system calls made on every event
(``getcwd`` in frame_path, ``getpid`` in the frame id generator) cost far
more time than their instruction counts say; ``strace -c`` counts them.

Usage: ``python benchmarks/callgrind_stages.py ANNOTATE_OUTPUT EVENTS``.
"""
from __future__ import annotations

import re
import sys
from typing import Dict, List, Tuple

# (stage, function names whose inclusive costs it sums, function names
# called from those and counted in a stage of their own). A function is
# matched by its name up to the argument list; the names of one stage do not
# call each other.
STAGES: List[Tuple[str, List[str], List[str]]] = [
    ("plugin pass (run_plugins)", ["velk::run_plugins"], []),
    ("filters (keep_frame)", ["velk::keep_frame"], []),
    ("naming: frame_path (with the frame's line number)", ["velk::frame_path"], []),
    ("naming: frame_qualname", ["velk::frame_qualname"], []),
    ("locals (read from the frame: frames::fast_locals; else PyFrame_GetLocals, from 3.13 the proxy copied by "
     "PyDict_Merge)",
     ["velk::frames::read_variables", "PyFrame_GetLocals", "PyDict_Merge"], []),
    ("value encoding (ValueSerializer: arguments, locals, return value)",
     ["velk::ValueSerializer::write", "velk::ValueSerializer::write_variables",
      "velk::ValueSerializer::ValueSerializer"], []),
    ("record encoding, values aside (encode_frame_record)", ["velk::{anon}::encode_frame_record"],
     ["velk::ValueSerializer::write", "velk::ValueSerializer::write_variables"]),
    ("frame id (write_ulid)", ["velk::write_ulid"], []),
    ("call site (find_call_site, call_site_of: with the caller's line number)", ["velk::find_call_site", "velk::call_site_of"], []),
    ("buffer append (write_frames)", ["velk::write_frames"], []),
    ("code facts on a code-cache miss (names' UTF-8, filters, plugin look-up)",
     ["velk::{anon}::name_text", "velk::{anon}::code_facts"], []),
    ("thread info (cached_thread_info)", ["velk::cached_thread_info"], []),
]

# Costs spread over several stages, shown apart (already counted above).
NOTES: List[Tuple[str, str]] = [
    ("of which: thread-local look-ups (__tls_get_addr)", "__tls_get_addr"),
    ("of which: hashing of text (std::_Hash_bytes)", "std::_Hash_bytes"),
    ("of which: dict item writes and deletes (dict_ass_sub)", "dict_ass_sub"),
    ("of which: KeyErrors raised and cleared (_PyErr_SetKeyError)", "_PyErr_SetKeyError"),
]

LINE = re.compile(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(\S.*)$")


def function_name(location: str) -> str:
    """``file:velk::name(args) [object]`` -> ``velk::name``."""
    text = location.rsplit(" [", 1)[0]
    # The file part ends at the first ":" that is not part of "::".
    match = re.match(r"^(?:[^:]|::)*?[^:]:(?!:)(.*)$", text)
    name = match.group(1) if match else text
    return name.replace("(anonymous namespace)", "{anon}").split("(", 1)[0].strip()


def inclusive_costs(path: str) -> Tuple[int, Dict[str, int]]:
    total = 0
    costs: Dict[str, int] = {}
    with open(path) as annotate:
        for line in annotate:
            match = LINE.match(line)
            if not match:
                continue
            cost = int(match.group(1).replace(",", ""))
            location = match.group(2)
            if location.startswith("PROGRAM TOTALS"):
                total = cost
                continue
            name = function_name(location)
            # With debug information a function has one entry per source
            # file of its (inlined) lines; the largest is the whole function.
            costs[name] = max(costs.get(name, 0), cost)
    return total, costs


def stages(path: str, events: int) -> List[Tuple[str, float, float]]:
    total, costs = inclusive_costs(path)
    rows = []
    claimed = 0
    for stage, names, nested in STAGES:
        cost = sum(costs.get(name, 0) for name in names) - sum(costs.get(name, 0) for name in nested)
        claimed += cost
        rows.append((stage, cost / events, 100.0 * cost / total if total else 0.0))
    rest = total - claimed
    rows.append(("hook entry and the rest (inlined into process_event)", rest / events, 100.0 * rest / total))
    rows.append(("total inside the hook", total / events, 100.0))
    # Spread over the stages above, not added to them.
    for note, name in NOTES:
        cost = costs.get(name, 0)
        rows.append((note, cost / events, 100.0 * cost / total if total else 0.0))
    return rows


def main() -> None:
    path, events = sys.argv[1], int(sys.argv[2])
    print("| stage | instructions/event | share |")
    print("|---|---:|---:|")
    for stage, per_event, share in stages(path, events):
        print("| {} | {:.0f} | {:.1f}% |".format(stage, per_event, share))


if __name__ == "__main__":
    main()
