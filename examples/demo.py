"""A small order-processing program to try velk on.

    python -m velk run --threading examples/demo.py
    python -m velk show TRACE_ID

It has classes and methods, a property, a generator, a nested function, an
exception raised and caught, and a worker thread; its output is always the
same.
"""

from __future__ import annotations

import threading
from dataclasses import dataclass, field
from typing import Dict, Iterator, List


class OutOfStock(Exception):
    def __init__(self, sku: str, wanted: int, available: int) -> None:
        super().__init__("{}: wanted {}, only {} left".format(sku, wanted, available))
        self.sku = sku


@dataclass
class Product:
    sku: str
    name: str
    price_cents: int


@dataclass
class Line:
    product: Product
    quantity: int

    @property
    def total_cents(self) -> int:
        return self.product.price_cents * self.quantity


@dataclass
class Order:
    customer: str
    lines: List[Line] = field(default_factory=list)

    def add(self, product: Product, quantity: int) -> None:
        self.lines.append(Line(product, quantity))

    @property
    def total_cents(self) -> int:
        return sum(line.total_cents for line in self.lines)


class Warehouse:
    def __init__(self, stock: Dict[str, int]) -> None:
        self.stock = dict(stock)

    def reserve(self, sku: str, quantity: int) -> None:
        available = self.stock.get(sku, 0)
        if quantity > available:
            raise OutOfStock(sku, quantity, available)
        self.stock[sku] = available - quantity

    def low_stock(self, threshold: int) -> Iterator[str]:
        for sku in sorted(self.stock):
            if self.stock[sku] <= threshold:
                yield sku


def price_with_discount(order: Order, percent: int) -> int:
    def discount(cents: int) -> int:
        return cents * (100 - percent) // 100

    return discount(order.total_cents)


def place(order: Order, warehouse: Warehouse) -> bool:
    try:
        for line in order.lines:
            warehouse.reserve(line.product.sku, line.quantity)
    except OutOfStock as problem:
        print("order of {} refused: {}".format(order.customer, problem))
        return False
    return True


def count_words(texts: List[str], results: Dict[str, int]) -> None:
    for text in texts:
        for word in text.lower().split():
            results[word] = results.get(word, 0) + 1


def main() -> int:
    catalogue = {
        "TEA": Product("TEA", "green tea", 450),
        "MUG": Product("MUG", "stone mug", 1200),
        "POT": Product("POT", "tea pot", 3500),
    }
    warehouse = Warehouse({"TEA": 10, "MUG": 2, "POT": 1})

    first = Order("ada")
    first.add(catalogue["TEA"], 3)
    first.add(catalogue["MUG"], 1)
    second = Order("brian")
    second.add(catalogue["POT"], 2)

    placed = [order.customer for order in (first, second) if place(order, warehouse)]
    print("placed:", ", ".join(placed))
    print("total for ada with 10% off: {} cents".format(price_with_discount(first, 10)))
    print("low stock:", ", ".join(warehouse.low_stock(1)))

    words: Dict[str, int] = {}
    worker = threading.Thread(
        target=count_words,
        args=(["Green tea in a stone mug", "a tea pot for green tea"], words),
        name="word-counter",
    )
    worker.start()
    worker.join()
    print("most common word:", max(sorted(words), key=lambda word: words[word]))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
