#!/usr/bin/env python3
"""Lists the public operations of each class declared in the headers below a folder.

Usage: scripts/list-public-ops.py [folder (default: src)] [--top N]

A public operation is a member function declared in a public section of a
class (or struct) body: constructors, destructors, deleted functions and
operators are not counted, nor are members of nested classes (those count for
the nested class). The reading is lexical, good enough for headers written in
this repository's style; it prints "count class file", largest first.
"""
import pathlib
import re
import sys

CLASS_RE = re.compile(r"\b(class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)\s*(?:final\s*)?(?::[^{;]*)?\{")


def strip(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    text = re.sub(r'"(?:\\.|[^"\\])*"', '""', text)
    return text


def body_end(text, open_brace):
    depth = 0
    for i in range(open_brace, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return i
    return len(text)


def top_level_statements(body):
    """Yields (access, statement) for the statements at depth 0 of a class body."""
    access = None
    depth = 0
    start = 0
    i = 0
    while i < len(body):
        c = body[i]
        if c in "{(":
            if c == "{" and depth == 0:
                stmt = body[start:i]
                end = body_end(body, i)
                yield access, stmt + "{}"
                i = end + 1
                if i < len(body) and body[i] == ";":
                    i += 1
                start = i
                continue
            depth += 1
        elif c in ")}":
            depth -= 1
        elif c == ";" and depth == 0:
            yield access, body[start:i]
            start = i + 1
        elif c == ":" and depth == 0:
            word = body[start:i].strip()
            if word in ("public", "private", "protected"):
                access = word
                start = i + 1
        i += 1


def operations(kind, name, body):
    ops = 0
    default = "public" if kind == "struct" else "private"
    for access, stmt in top_level_statements(body):
        access = access or default
        s = " ".join(stmt.split())
        if access != "public" or "(" not in s:
            continue
        if re.match(r"^(class|struct|enum|using|friend|static_assert|template\s*<[^>]*>\s*(class|struct))\b", s):
            continue
        tail = re.sub(r"\s*(\{\}|=\s*0|=\s*default)\s*$", "", s)
        if not re.search(r"\)\s*(const|override|noexcept|final|&|\s)*$", tail) and "->" not in tail:
            continue  # a data member with an initialiser
        head = s.split("(", 1)[0]
        if "=" in head:
            continue
        if "operator" in head or "~" in head or "= delete" in s:
            continue
        fn = re.sub(r"<.*>", "", head).split()
        if not fn:
            continue
        if fn[-1] == name or (len(fn) >= 2 and fn[-1] == name and fn[-2] in ("explicit", "constexpr")):
            continue
        if len(fn) == 1 or (fn[0] in ("explicit", "constexpr", "inline") and fn[-1] == name):
            continue  # a constructor or a macro call
        ops += 1
    return ops


def classes(path):
    text = strip(path.read_text(errors="replace"))
    for m in CLASS_RE.finditer(text):
        open_brace = m.end() - 1
        end = body_end(text, open_brace)
        body = text[open_brace + 1:end]
        # Members of nested classes are not the outer class's.
        flat = []
        last = 0
        for n in CLASS_RE.finditer(body):
            if n.start() < last:
                continue
            flat.append(body[last:n.start()])
            last = body_end(body, n.end() - 1) + 1
        flat.append(body[last:])
        yield m.group(2), operations(m.group(1), m.group(2), "".join(flat))


def main(argv):
    root = pathlib.Path("src")
    top = None
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--top":
            top = int(args.pop(0))
        else:
            root = pathlib.Path(a)
    rows = []
    for h in sorted(root.rglob("*.h")):
        for name, ops in classes(h):
            if ops:
                rows.append((ops, name, str(h)))
    rows.sort(key=lambda r: (-r[0], r[1]))
    for ops, name, file in rows[:top] if top else rows:
        print(f"{ops:4d} {name} {file}")


if __name__ == "__main__":
    main(sys.argv[1:])
