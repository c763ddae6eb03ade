"""A pure-Python program of a few seconds: orders, stock and a report.

The whole-program benchmark (``benchmarks/bench_program.py``) runs it
untraced, under ``python -m velk run`` and under VizTracer. Nearly all the
time is spent in this file's own functions, which take and return the
values programs pass around (dicts of str and int, lists, short texts),
and which do some work of their own per call, as application code does;
the standard library is hardly used.

Usage: ``python examples/inventory.py [ROUNDS]`` (default 25).
"""
from __future__ import annotations

import sys
from typing import Dict, List, Tuple

PRODUCTS = ["apple", "pear", "plum", "fig", "kiwi", "lime", "date", "yuzu", "quince", "medlar"]
CITIES = ["Lyon", "Porto", "Gent", "Turku", "Bern", "Split"]


def make_order(state: int, number: int) -> Tuple[Dict[str, object], int]:
    """An order drawn from a small linear congruential generator (the same
    orders every run, without the standard library's random module), and
    the generator's next state."""
    lines = []
    state = (state * 1103515245 + 12345) & 0x7FFFFFFF
    for _ in range(1 + state % 5):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        product = PRODUCTS[state % len(PRODUCTS)]
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        quantity = 1 + state % 9
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        lines.append({"product": product, "quantity": quantity, "unit_cents": 50 + state % 450})
    state = (state * 1103515245 + 12345) & 0x7FFFFFFF
    order = {"number": number, "city": CITIES[state % len(CITIES)], "lines": lines,
             "note": "deliver before noon" if number % 7 == 0 else ""}
    return order, state


def line_total(line: Dict[str, object], discount_percent: int) -> int:
    gross = line["quantity"] * line["unit_cents"]  # type: ignore[operator]
    cents = gross
    # Interest-like rounding, step by step: some arithmetic per call.
    for _ in range(200 * line["quantity"]):  # type: ignore[operator]
        cents -= cents * discount_percent // 100000
    return max(cents, 0)


def order_total(order: Dict[str, object], discounts: Dict[str, int]) -> int:
    total = 0
    for line in order["lines"]:  # type: ignore[attr-defined]
        total += line_total(line, discounts.get(line["product"], 0))
    return total


def reserve(stock: Dict[str, int], order: Dict[str, object]) -> bool:
    wanted: Dict[str, int] = {}
    for line in order["lines"]:  # type: ignore[attr-defined]
        wanted[line["product"]] = wanted.get(line["product"], 0) + line["quantity"]
    for product, quantity in wanted.items():
        if stock[product] < quantity:
            return False
    for product, quantity in wanted.items():
        stock[product] -= quantity
    return True


def restock(stock: Dict[str, int], amount: int) -> int:
    added = 0
    for product in PRODUCTS:
        if stock[product] < amount:
            added += amount - stock[product]
            stock[product] = amount
    return added


def checksum(text: str) -> int:
    value = 0
    data = text.encode()
    for _ in range(30):
        for byte in data:
            value = (value * 31 + byte) & 0xFFFFFFFF
    return value


def label(order: Dict[str, object], total: int) -> str:
    text = "#{:06d} {} {}.{:02d}".format(order["number"], order["city"], total // 100, total % 100)
    return "{} {:08x}".format(text, checksum(text))


def city_report(totals: Dict[str, List[int]]) -> List[Tuple[str, int, int]]:
    rows = []
    for city in sorted(totals):
        values = totals[city]
        ordered = insertion_sort(values[-300:])
        rows.append((city, sum(values), ordered[len(ordered) // 2]))
    return rows


def insertion_sort(values: List[int]) -> List[int]:
    result = list(values)
    for i in range(1, len(result)):
        item = result[i]
        j = i - 1
        while j >= 0 and result[j] > item:
            result[j + 1] = result[j]
            j -= 1
        result[j + 1] = item
    return result


def run_round(state: int, stock: Dict[str, int], discounts: Dict[str, int], first: int, count: int):
    totals: Dict[str, List[int]] = {}
    labels = []
    refused = 0
    for number in range(first, first + count):
        order, state = make_order(state, number)
        if not reserve(stock, order):
            refused += 1
            restock(stock, 400)
            continue
        total = order_total(order, discounts)
        totals.setdefault(order["city"], []).append(total)  # type: ignore[arg-type]
        labels.append(label(order, total))
    return city_report(totals), labels, refused, state


def main(rounds: int) -> int:
    state = 20240601
    stock = {product: 400 for product in PRODUCTS}
    discounts = {"apple": 5, "fig": 12, "yuzu": 20}
    digest = 0
    refused = 0
    for round_number in range(rounds):
        report, labels, round_refused, state = run_round(state, stock, discounts, round_number * 500, 500)
        refused += round_refused
        for city, total, middle in report:
            digest = (digest * 7 + total + middle + checksum(city)) & 0xFFFFFFFF
        digest = (digest + checksum(labels[-1])) & 0xFFFFFFFF
    print("{} rounds, {} refused, digest {:08x}".format(rounds, refused, digest))
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]) if len(sys.argv) > 1 else 25))
