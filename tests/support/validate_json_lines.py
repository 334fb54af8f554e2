#!/usr/bin/env python3
"""Validates JSON Lines on standard input against a JSON Schema.

Usage: validate_json_lines.py SCHEMA

Every line must be UTF-8 holding exactly one JSON object (no blank lines, no
duplicate keys, no NaN or Infinity), valid against SCHEMA, and end with a
line feed. Prints one message per bad line to standard error and exits 1 if
any line is bad, 2 when the schema cannot be used, 0 otherwise. Exit 3 means
the jsonschema module is missing (Debian package python3-jsonschema).
"""

import json
import sys

try:
    import jsonschema
    from jsonschema import validators
except ImportError:
    print("validate_json_lines: the jsonschema module is missing "
          "(Debian package python3-jsonschema)", file=sys.stderr)
    sys.exit(3)


def no_duplicates(pairs):
    obj = {}
    for key, value in pairs:
        if key in obj:
            raise ValueError(f"duplicate key {key!r}")
        obj[key] = value
    return obj


def no_constant(name):
    raise ValueError(f"{name} is not JSON")


def main(argv):
    if len(argv) != 2:
        print("usage: validate_json_lines.py SCHEMA", file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as f:
            schema = json.load(f)
        cls = validators.validator_for(schema)
        cls.check_schema(schema)
    except (OSError, ValueError, jsonschema.exceptions.SchemaError) as e:
        print(f"validate_json_lines: {argv[1]}: {e}", file=sys.stderr)
        return 2
    validator = cls(schema)

    data = sys.stdin.buffer.read()
    bad = 0
    if data and not data.endswith(b"\n"):
        print("line {}: no line feed at the end".format(data.count(b"\n") + 1), file=sys.stderr)
        bad += 1
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    for number, raw in enumerate(lines, start=1):
        try:
            text = raw.decode("utf-8")
            record = json.loads(text, object_pairs_hook=no_duplicates,
                                parse_constant=no_constant)
        except (UnicodeDecodeError, ValueError) as e:
            print(f"line {number}: not one JSON value: {e}", file=sys.stderr)
            bad += 1
            continue
        errors = sorted(validator.iter_errors(record), key=lambda e: list(e.path))
        for e in errors:
            where = "/".join(str(p) for p in e.path) or "(record)"
            print(f"line {number}: {where}: {e.message}", file=sys.stderr)
        if errors:
            bad += 1
    if bad:
        print(f"validate_json_lines: {bad} of {len(lines)} lines invalid", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
