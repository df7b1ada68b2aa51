#!/usr/bin/env python3
"""Checks the lifetime rule of member coroutines (README, "Layout").

scripts/lint --lifetimes runs it over src/; it takes another source folder as
its argument. A finding is a member coroutine, a definition
`QCoro::Task<...> Class::fn(...)` at the start of a line of a .cpp file, that
touches its object after its first co_await, meaning a word `m_...`, `this` or
`emit` in the text after that wait or in the statement that holds it (comments
and string literals left out; what the awaited expression itself touches counts
as before), unless:
  - it makes a `LifetimeGuard` (src/utils/lifetime_guard.h) before its first
    co_await and asks it after that wait;
  - the line right above its class's definition (`class Name`) says that it
    may: `// lifetime: app-wide`, one instance that lives as long as the
    application, or `// lifetime: held by the caller`, a plain object (no
    QObject) that whoever starts one of its coroutines holds until that task
    ends;
  - a comment line `// lifetime: <why>` stands right above the definition.
A coroutine lambda that captures `this` is a finding too: it takes the guard.

It reads text, not control flow: a wait in one branch counts for the branches
after it too. It misses a call of a member function without `this->`, a
member touched after a wait before the guard is asked, the bodies of coroutine
lambdas, of free functions and of coroutines defined in a header, and members
reached through a reference or pointer that the coroutine copied.
"""

import pathlib
import re
import sys

MARKER = "// lifetime:"
APP_WIDE = MARKER + " app-wide"
HELD_BY_CALLER = MARKER + " held by the caller"

DEFINITION = re.compile(r"^QCoro::Task<[^;{}]*?>\s+(?:\w+::)*?(\w+)::(~?\w+)\s*\(", re.M)
CLASS = re.compile(r"^\s*(?:class|struct)\s+(?:\w+\s+)?(\w+)\b(?!\s*;)")
TOUCH = re.compile(r"\b(?:m_\w+|this|emit)\b")
AWAIT = re.compile(r"\bco_await\b")
GUARD = re.compile(r"\bLifetimeGuard(?:<[^;>]*>)?\s+(\w+)\s*[({]")
LAMBDA_WITH_THIS = re.compile(r"\[[^\[\];]*\bthis\b[^\[\];]*\]\s*(?:\([^;{}]*?\))?\s*(?:mutable\s*)?->\s*QCoro::Task\b")


def blank_comments_and_strings(text):
    """The text with comments and string and character literals turned into
    spaces; newlines stay, so offsets and line numbers stay as they were."""
    out = list(text)
    i, n = 0, len(text)

    def blank(start, end):
        for k in range(start, end):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            blank(i, end)
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            blank(i, end)
            i = end
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i)
            delimiter = text[i + 2 : open_paren]
            end = text.find(")" + delimiter + '"', open_paren)
            end = n if end < 0 else end + len(delimiter) + 2
            blank(i + 1, end)
            i = end
        elif text[i] in "\"'":
            # A quote right after a digit is a digit separator (1'000), no literal.
            if text[i] == "'" and i > 0 and text[i - 1].isalnum():
                i += 1
                continue
            quote, j = text[i], i + 1
            while j < n and text[j] != quote and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, j)
            i = j + 1
        else:
            i += 1
    return "".join(out)


def matching(text, start, opening, closing):
    """The offset just past the bracket that closes the one at `start`."""
    depth = 0
    for k in range(start, len(text)):
        if text[k] == opening:
            depth += 1
        elif text[k] == closing:
            depth -= 1
            if depth == 0:
                return k + 1
    return len(text)


def operand_end(text, start):
    """The offset just past the operand of a co_await that ends at `start`:
    names joined by `::`, `.` and `->`, with their bracketed arguments."""
    k = start
    while True:
        while k < len(text) and text[k].isspace():
            k += 1
        name = re.match(r"\w+|::|\.|->", text[k:])
        if name:
            k += name.end()
        elif k < len(text) and text[k] in "([{":
            k = matching(text, k, text[k], ")]}"["([{".index(text[k])])
        else:
            return k


def marked_classes(root):
    """The classes whose definition the app-wide or held-by-the-caller marker
    stands right above, and the findings of markers that are misplaced."""
    marked, misplaced = set(), []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        lines = path.read_text(encoding="utf-8").splitlines()
        for number, line in enumerate(lines):
            if line.strip() not in (APP_WIDE, HELD_BY_CALLER):
                continue
            found = CLASS.match(lines[number + 1]) if number + 1 < len(lines) else None
            if not found:
                misplaced.append(f"{path}:{number + 1}: \"{line.strip()}\" stands right above no class definition")
                continue
            body_start = number + 1
            while body_start < len(lines) and "{" not in lines[body_start]:
                body_start += 1
            if line.strip() == HELD_BY_CALLER and any("Q_OBJECT" in l for l in lines[body_start : body_start + 3]):
                misplaced.append(f"{path}:{number + 1}: {found.group(1)} is a QObject: its coroutines take a LifetimeGuard")
                continue
            marked.add(found.group(1))
    return marked, misplaced


def findings(path, marked):
    original = path.read_text(encoding="utf-8")
    code = blank_comments_and_strings(original)
    original_lines = original.splitlines()
    line_of = lambda offset: code.count("\n", 0, offset) + 1
    for capture in LAMBDA_WITH_THIS.finditer(code):
        yield f"{path}:{line_of(capture.start())}: a coroutine lambda captures this; it takes a LifetimeGuard instead"
    for definition in DEFINITION.finditer(code):
        cls, function = definition.groups()
        definition_line = line_of(definition.start())
        parameters_end = matching(code, definition.end() - 1, "(", ")")
        body_start = code.find("{", parameters_end)
        if body_start < 0:
            continue
        body = code[body_start : matching(code, body_start, "{", "}")]
        first_wait = AWAIT.search(body)
        if not first_wait or cls in marked:
            continue
        if definition_line >= 2 and re.match(rf"\s*{MARKER} \S", original_lines[definition_line - 2]):
            continue
        # What the statement of the first wait does with the result (`m_x =
        # co_await ...`) happens after the wait, as does everything later; the
        # condition of an `if` before it does not.
        statement = max(body.rfind(end, 0, first_wait.start()) for end in ";{})") + 1
        resumed = operand_end(body, first_wait.end())
        guard = GUARD.search(body[:statement])
        if guard and re.search(rf"\b{guard.group(1)}\b", body[resumed:]):
            continue
        touched = sorted(
            {
                line_of(body_start + start + touch.start())
                for start, end in ((statement, first_wait.start()), (resumed, len(body)))
                for touch in TOUCH.finditer(body[start:end])
            }
        )
        if touched:
            yield (
                f"{path}:{definition_line}: {cls}::{function} touches its object after its first co_await "
                f"(line {', '.join(map(str, touched))}) with no LifetimeGuard made before that wait"
            )


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    marked, found = marked_classes(root)
    found += [finding for path in sorted(root.rglob("*.cpp")) for finding in findings(path, marked)]
    for finding in found:
        print(finding, file=sys.stderr)
    if found:
        print(
            f"lint: {len(found)} findings of the coroutine lifetime rule above (README, Layout): a "
            f"LifetimeGuard, \"{APP_WIDE}\" or \"{HELD_BY_CALLER}\" above the class, or \"{MARKER} <why>\" "
            "above the definition",
            file=sys.stderr,
        )
        return 1
    print(f"lint: member coroutines keep the lifetime rule ({len(marked)} classes marked)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
