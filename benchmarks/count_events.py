"""Counts the events of a script run, with a plain ``sys.setprofile`` function.

Runs ``SCRIPT ARGS...`` as ``python SCRIPT ARGS...`` would (``runpy``, as
``__main__``) under a Python profile function that only counts, and prints
JSON: calls and returns of Python functions, split into those of the
script's own file (the events velk records when the script calls nothing
else of the user's) and all of them, and calls of C functions. No native
hook of any tool is involved, so the counts do not depend on what is
measured.

Usage: ``python benchmarks/count_events.py SCRIPT [ARGS...]``.
"""
from __future__ import annotations

import json
import os
import runpy
import sys
from typing import Any, Dict


def count(script: str, args: list) -> Dict[str, int]:
    script = os.path.abspath(script)
    counts = {"user_events": 0, "python_events": 0, "c_calls": 0}

    def profile(frame: Any, event: str, arg: Any) -> None:
        if event == "call" or event == "return":
            counts["python_events"] += 1
            if frame.f_code.co_filename == script:
                counts["user_events"] += 1
        elif event == "c_call":
            counts["c_calls"] += 1

    saved_argv = sys.argv
    sys.argv = [script] + args
    sys.path[0] = os.path.dirname(script)
    sys.setprofile(profile)
    try:
        runpy.run_path(script, run_name="__main__")
    except SystemExit:
        pass
    finally:
        sys.setprofile(None)
        sys.argv = saved_argv
    return counts


def main() -> None:
    counts = count(sys.argv[1], sys.argv[2:])
    # The script's output went to stdout too: the counts are the last line.
    sys.stdout.write("\n" + json.dumps(counts) + "\n")


if __name__ == "__main__":
    main()
