"""Class bodies, metaclasses with custom namespaces, decorators, properties."""
import collections.abc
import dataclasses
import functools


class Namespace(collections.abc.MutableMapping):
    """A class namespace that is not a dict."""

    def __init__(self):
        self.data = {}
        self.order = []

    def __getitem__(self, key):
        return self.data[key]

    def __setitem__(self, key, value):
        self.order.append(key)
        self.data[key] = value

    def __delitem__(self, key):
        del self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


class Recording(type):
    @classmethod
    def __prepare__(mcs, name, bases):
        return Namespace()

    def __new__(mcs, name, bases, namespace):
        cls = super().__new__(mcs, name, bases, dict(namespace.data))
        cls.defined = [key for key in namespace.order if not key.startswith("__")]
        return cls


class Model(metaclass=Recording):
    size = 3
    doubled = size * 2

    def area(self):
        return self.size * self.doubled


class Base:
    registry = []

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        Base.registry.append(cls.__name__)


def traced(function):
    @functools.wraps(function)
    def wrapper(*args):
        return ("traced", function(*args))
    return wrapper


class Shape(Base):
    class Inner:
        label = "inner"

        def describe(self):
            return "Inner." + self.label

    def __init__(self, side):
        self._side = side

    @property
    def side(self):
        return self._side

    @side.setter
    def side(self, value):
        self._side = value

    @classmethod
    def unit(cls):
        return cls(1)

    @staticmethod
    def kind():
        return "shape"

    @traced
    def perimeter(self):
        return 4 * self.side


@dataclasses.dataclass(frozen=True)
class Point:
    x: int
    y: int = 0

    def moved(self, dx):
        return dataclasses.replace(self, x=self.x + dx)


shape = Shape.unit()
shape.side = 5
print(Model.defined, Model().area())
print(Base.registry, shape.side, Shape.kind(), shape.perimeter(), Shape.Inner().describe())
print(Point(1).moved(2), Point(1, 2) == Point(1, 2))
