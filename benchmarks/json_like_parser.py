"""A pure-Python JSON-like tokenizer and parser over generated data.

The program velk's per-event cost matters most for: many small calls of its
own (one per character class, token and value), small ints and short texts
as their arguments and locals. It generates a document of nested objects
and arrays (deterministic, from a fixed seed), writes each record as a line
of text, tokenizes and parses the lines back, and checks the result. About
0.1 s untraced.

Usage: ``python benchmarks/json_like_parser.py [SIZE]`` (default 2500
records).
"""
from __future__ import annotations

import random
import sys
from typing import Any, Dict, List, Tuple

WORDS = ["alpha", "beta", "gamma", "delta", "omega", "kappa", "sigma", "tau"]


def generate(rng: random.Random, size: int) -> List[Dict[str, Any]]:
    records = []
    for index in range(size):
        records.append({
            "id": index,
            "name": rng.choice(WORDS) + str(rng.randint(0, 99)),
            "score": rng.randint(-500, 500),
            "tags": [rng.choice(WORDS) for _ in range(rng.randint(0, 3))],
            "active": rng.random() < 0.5,
            "parent": None if index == 0 else rng.randint(0, index - 1),
        })
    return records


def write(value: Any) -> str:
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return '"' + value + '"'
    if isinstance(value, list):
        return "[" + ",".join(write(item) for item in value) + "]"
    return "{" + ",".join(write(key) + ":" + write(item) for key, item in value.items()) + "}"


def char_class(char: str) -> str:
    if char in " \t\n":
        return "space"
    if char in "{}[],:":
        return "punct"
    if char == '"':
        return "quote"
    if char == "-" or "0" <= char <= "9":
        return "digit"
    return "letter"


def scan_number(line: str, start: int) -> int:
    end = start + 1
    while end < len(line) and "0" <= line[end] <= "9":
        end += 1
    return end


def scan_word(line: str, start: int) -> int:
    end = start + 1
    while end < len(line) and "a" <= line[end] <= "z":
        end += 1
    return end


def tokenize(line: str) -> List[Tuple[str, str]]:
    """The tokens of a line: (kind, text) pairs."""
    tokens: List[Tuple[str, str]] = []
    position = 0
    while position < len(line):
        char = line[position]
        kind = char_class(char)
        if kind == "space":
            end = position + 1
        elif kind == "punct":
            end = position + 1
            tokens.append((char, char))
        elif kind == "quote":
            end = line.index('"', position + 1) + 1
            tokens.append(("str", line[position + 1:end - 1]))
        elif kind == "digit":
            end = scan_number(line, position)
            tokens.append(("int", line[position:end]))
        else:
            end = scan_word(line, position)
            tokens.append(("word", line[position:end]))
        position = end
    return tokens


def scalar(kind: str, text: str) -> Any:
    if kind == "int":
        return int(text)
    if kind == "str":
        return text
    return WORD_VALUES[text]


WORD_VALUES = {"null": None, "true": True, "false": False}


def parse_tokens(tokens: List[Tuple[str, str]]) -> Any:
    """The value the tokens spell, built with an explicit stack of open containers."""
    stack: List[Any] = []
    keys: List[Any] = []
    result: Any = None
    for kind, text in tokens:
        if kind in ("{", "["):
            stack.append({} if kind == "{" else [])
            keys.append(None)
            continue
        if kind in (",", ":"):
            continue
        if kind in ("}", "]"):
            value = stack.pop()
            keys.pop()
        else:
            value = scalar(kind, text)
            if stack and isinstance(stack[-1], dict) and keys[-1] is None:
                keys[-1] = value
                continue
        if not stack:
            result = value
        elif isinstance(stack[-1], dict):
            stack[-1][keys[-1]] = value
            keys[-1] = None
        else:
            stack[-1].append(value)
    return result


def parse_line(line: str) -> Any:
    return parse_tokens(tokenize(line))


def main(size: int) -> int:
    # One record a line, as a log of JSON lines: each line is tokenized and
    # parsed on its own.
    data = generate(random.Random(20261216), size)
    lines = [write(record) for record in data]
    parsed = [parse_line(line) for line in lines]
    if parsed != data:
        raise SystemExit("the parsed records differ from the generated ones")
    return sum(len(line) for line in lines)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 2500)
