"""A small test suite of the demo program, for `pytest --velk`."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from demo import Order, OutOfStock, Product, Warehouse, place, price_with_discount  # noqa: E402

TEA = Product("TEA", "green tea", 450)
MUG = Product("MUG", "stone mug", 1200)


def test_discount_is_applied():
    order = Order("ada")
    order.add(TEA, 2)
    assert price_with_discount(order, 10) == 810


def test_placing_reserves_stock():
    warehouse = Warehouse({"TEA": 3})
    order = Order("brian")
    order.add(TEA, 2)
    assert place(order, warehouse) is True
    assert warehouse.stock["TEA"] == 1


def test_reserving_too_much_raises():
    warehouse = Warehouse({"MUG": 1})
    with pytest.raises(OutOfStock):
        warehouse.reserve("MUG", 2)
