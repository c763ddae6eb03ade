"""A program whose own code is small and whose time goes to the standard library.

Each round encodes and decodes a JSON report on the pure-Python paths of
``json`` (an indented dump; a decoder whose scanner is the Python one),
adds up ``fractions.Fraction`` values, and parses an e-mail message with
``email``'s modern policy. Only the few functions of this file are the
user's code: most of the calls and returns are the library's, and a
recorder that drops library frames drops them. The benchmark
``benchmarks/bench_library.py`` runs it untraced, under ``velk run`` and
with velk's hook in-process.

Usage: ``python examples/library_heavy.py [ROUNDS]`` (default 1000).
"""
from __future__ import annotations

import email
import json
import json.decoder
import json.scanner
import sys
from email import policy
from fractions import Fraction
from typing import Any, Dict, List, Tuple

MESSAGE = """\
From: Ada <ada@example.org>
To: Grace <grace@example.org>, Edsger <edsger@example.org>
Subject: =?utf-8?q?Quarterly_n=C3=BAmbers?= round {number}
Date: Mon, 03 Jun 2024 10:15:00 +0200
Message-ID: <round-{number}@example.org>
MIME-Version: 1.0
Content-Type: text/plain; charset="utf-8"
Content-Transfer-Encoding: quoted-printable

The figures for round {number} are attached below.=20
Totals: {total}
Regards,
Ada
"""


def python_decoder() -> json.JSONDecoder:
    # The decoder's scanner and string parser are swapped for the
    # pure-Python ones that json falls back to without its C accelerator.
    decoder = json.JSONDecoder()
    decoder.parse_string = json.decoder.py_scanstring  # type: ignore[attr-defined]
    decoder.scan_once = json.scanner.py_make_scanner(decoder)  # type: ignore[attr-defined]
    return decoder


DECODER = python_decoder()


def make_report(number: int) -> Dict[str, Any]:
    return {
        "round": number,
        "teams": [{"name": "team-{}".format(i), "scores": [number * i + j for j in range(8)], "active": i % 2 == 0}
                  for i in range(12)],
        "notes": "round {} of the quarterly figures".format(number),
    }


def round_trip(report: Dict[str, Any]) -> Dict[str, Any]:
    # indent= takes json's Python encoder; DECODER is the Python decoder.
    text = json.dumps(report, indent=2, sort_keys=True)
    return DECODER.decode(text)


def harmonic(terms: int) -> Fraction:
    total = Fraction(0)
    for k in range(1, terms + 1):
        total += Fraction(1, k)
    return total


def read_message(number: int, total: Fraction) -> Tuple[str, List[str], int]:
    message = email.message_from_string(MESSAGE.format(number=number, total=total), policy=policy.default)
    recipients = [address.addr_spec for address in message["to"].addresses]
    return str(message["subject"]), recipients, len(message.get_content())


def main(rounds: int) -> int:
    checksum = 0
    for number in range(rounds):
        decoded = round_trip(make_report(number))
        total = harmonic(30 + number % 10)
        subject, recipients, length = read_message(number, total)
        checksum += len(decoded["teams"]) + total.denominator % 1000 + len(subject) + len(recipients) + length
    print("{} rounds, checksum {}".format(rounds, checksum))
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 1000))
