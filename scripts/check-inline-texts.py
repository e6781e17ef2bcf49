#!/usr/bin/env python3
"""Checks that every inline text pair the code passes is in the catalogue's list.

The console, the tray and the configuration checks write some texts as a pair of an
English and a Simplified Chinese literal (Pair, ClientPair, menuBarText, desktopText)
instead of a catalogue key. The other languages find them in the embedded tables by the
English text, and the catalogue check compares those tables with the list in
desktop/foundation/inline_texts.cc. This script collects the English literal of every
such call in the sources, so that a new text cannot escape that check: each must be on
the list. Exit status 1 names the texts that are not.
"""
import os
import re
import sys

CALLS = re.compile(r"\b(Pair|ClientPair|menuBarText|desktopText)\s*\(")
LITERAL = re.compile(r'\s*"((?:[^"\\]|\\.)*)"')
ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", '"': '"', "'": "'", "r": "\r", "0": "\0"}


def unescape(text):
    return re.sub(r"\\(.)", lambda m: ESCAPES.get(m.group(1), m.group(1)), text)


def literal_at(source, at):
    """The string literal starting at `at` (adjacent literals joined), or None."""
    parts = []
    while True:
        m = LITERAL.match(source, at)
        if not m:
            break
        parts.append(unescape(m.group(1)))
        at = m.end()
    return "".join(parts) if parts else None


def skip_argument(source, at):
    """The position after the first argument (and its comma) of a call, or None."""
    depth = 0
    while at < len(source):
        c = source[at]
        if c == '"':
            m = LITERAL.match(source, at)
            at = m.end() if m else at + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                return None
            depth -= 1
        elif c == "," and depth == 0:
            return at + 1
        at += 1
    return None


def collected_texts(root):
    texts = {}
    for top in ("desktop",):
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if not name.endswith((".cc", ".h")) or "_test" in name or "fuzz" in name:
                    continue
                path = os.path.join(folder, name)
                source = open(path, encoding="utf-8").read()
                for call in CALLS.finditer(source):
                    at = call.end()
                    # The language comes first for these two.
                    if call.group(1) in ("menuBarText", "desktopText"):
                        at = skip_argument(source, at)
                        if at is None:
                            continue
                    text = literal_at(source, at)
                    if text is not None:
                        texts.setdefault(text, os.path.relpath(path, root))
    return texts


def listed_texts(root):
    source = open(os.path.join(root, "desktop/foundation/inline_texts.cc"), encoding="utf-8").read()
    body = source[source.index("kInlineTexts[] = {"):]
    body = body[: body.index("};")]
    texts = set()
    at = 0
    while True:
        start = body.find('"', at)
        if start < 0:
            return texts
        text = literal_at(body, start)
        texts.add(text)
        at = LITERAL.match(body, start).end()
        while LITERAL.match(body, at):
            at = LITERAL.match(body, at).end()


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    listed = listed_texts(root)
    missing = sorted((text, path) for text, path in collected_texts(root).items() if text not in listed)
    for text, path in missing:
        print(f"{path}: inline text not in desktop/foundation/inline_texts.cc: {text!r}")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
