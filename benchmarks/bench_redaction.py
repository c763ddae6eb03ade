"""What keeping secrets out costs the value encoder.

The native full-form encoder writes the same realistic values (a request
handler's locals: texts, a URL, a header map, a list of pairs, numbers) with
redaction off, with the default rules (names, URL passwords, the query of a
URL's name) and with the default rules and five registered secret values
(what the middleware registers for a request with credentials, cookies and
sensitive parameters). Thread CPU time per value, best of ``reps`` rounds,
interleaved; ratios to redaction off.

Run alone: ``python benchmarks/bench_redaction.py [--reps 7] [--values 20000]``.
"""

from __future__ import annotations

import argparse
import json
import time
from typing import Any, Dict, List

from velk import serialize


def sample_values() -> List[Any]:
    """Locals of request handlers, each a little different (names and texts
    repeat as in a running program)."""
    values = []
    for number in range(64):
        values.append(
            {
                "request_id": number,
                "path": "/orders/{}/items".format(number),
                "query": "page={}&sort=date".format(number % 5),
                "redirect_url": "https://shop.example/cart?item={}&ref=mail".format(number),
                "headers": {"Accept": "text/html", "User-Agent": "bench/1.0", "X-Request": str(number)},
                "pairs": [("Content-Type", "text/html"), ("Cache-Control", "no-cache")],
                "body": "quantity={}&note=".format(number) + "x" * 80,
                "total": number * 1.5,
                "items": list(range(number % 12)),
            }
        )
    return values


SECRETS = ["Pa55word-q", "bearer-tok-9", "cookie-val-7", "ref-tok-3", "header-key-1"]


def _time(encode: Any, values: List[Any], options: Any, count: int) -> float:
    started = time.thread_time_ns()
    for index in range(count):
        encode(values[index % len(values)], options)
    return (time.thread_time_ns() - started) / count


def measure(reps: int = 7, count: int = 20000) -> Dict[str, Any]:
    encode = serialize.dump_msgpack
    values = sample_values()
    configs = {
        "off": serialize.options_from(redact=False),
        "rules": serialize.options_from(),
        "rules_and_secrets": serialize.options_from(secret_values=SECRETS),
    }
    for options in configs.values():
        _time(encode, values, options, 2000)  # warm the caches of names
    best = {name: float("inf") for name in configs}
    for _ in range(reps):
        for name, options in configs.items():
            best[name] = min(best[name], _time(encode, values, options, count))
    return {
        "ns_per_value": best,
        "rules/off": best["rules"] / best["off"],
        "rules_and_secrets/off": best["rules_and_secrets"] / best["off"],
        "secrets_extra_ns": best["rules_and_secrets"] - best["rules"],
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--values", type=int, default=20000)
    options = parser.parse_args()
    print(json.dumps(measure(options.reps, options.values), indent=2))


if __name__ == "__main__":
    main()
