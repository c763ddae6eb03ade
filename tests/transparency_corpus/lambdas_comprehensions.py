"""Lambdas, closures and every kind of comprehension."""


def make_counter():
    count = 0

    def increment(step=1):
        nonlocal count
        count += step
        return count

    return increment


counter = make_counter()
square = lambda value: value * value  # noqa: E731
values = [square(n) for n in range(6)]
evens = {n for n in values if n % 2 == 0}
table = {n: [m for m in range(n) if (total := m * n) % 3 == 0] for n in range(5)}
generator_total = sum(n * 2 for n in range(10) if n % 3)
nested = [[(lambda a, b=b: a + b)(a) for a in range(3)] for b in range(3)]
sort_key = sorted(["bb", "a", "ccc"], key=lambda text: (-len(text), text))
print(values, sorted(evens), table, generator_total, nested, sort_key)
print(counter(), counter(5), total)
print(list(map(lambda pair: pair[0] * pair[1], zip(range(4), range(4, 8)))))
