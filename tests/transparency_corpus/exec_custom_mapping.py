"""exec and eval with custom mappings as locals, under a real file name."""
import collections


class Tracking(dict):
    def __init__(self):
        super().__init__()
        self.writes = []

    def __setitem__(self, key, value):
        self.writes.append(key)
        super().__setitem__(key, value)


class Plain(collections.UserDict):
    pass


source = """
def helper(value):
    return value * 3
result = helper(4)
values = list(map(helper, range(3)))
"""
code = compile(source, __file__.replace(".py", "_generated.py"), "exec")
for mapping in (Tracking(), Plain(), {}):
    exec(code, {"__name__": "generated"}, mapping)
    print(type(mapping).__name__, mapping["result"], mapping["values"], getattr(mapping, "writes", None))
print(eval(compile("helper(2) + 1", "exec_custom_mapping_eval.py", "eval"), {"__name__": "generated"}, {"helper": lambda v: v * 10}))
