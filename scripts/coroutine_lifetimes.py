#!/usr/bin/env python3
"""Checks the lifetime rule of coroutines (README, "Layout").

scripts/lint --lifetimes runs it over src/; it takes another source folder as
its argument. It reads each wait: between every co_await of a coroutine and
the next touch of the coroutine's object stands a test of its guard.

The coroutines it reads:
  - member coroutines, a definition `QCoro::Task<...> Class::fn(...)` at the
    start of a line, whose object is `this`;
  - coroutine lambdas, `[...](...) -> QCoro::Task<...> { ... }`. One that
    captures the object (`this`, `*this`, a default `&` or `=`, `w = this`)
    is a finding as it stands: its captures live in the closure, which a
    lambda called in place has ended before it first resumes. Its object is
    what it takes as a pointer or reference parameter of the enclosing
    class's type, or (`auto *w` too) for which it is called with `this`, in
    place or through the name it is kept in.

A touch of the object is a word `m_...`, `this` or `emit`; any other data
member the class or a base under the folder declares (`_x`, `x`; static ones
and names the coroutine declares for itself left out); a call of one of the
class's member functions without `this->` (read from the same declarations; a
static one is no touch) or of QObject's own that change it (`deleteLater()`,
`setParent()`, ...); the guard's `->`; the object's pointer parameter; a name
that holds the object, in any spelling (`auto w = this`, `Widget *const w =
this`, `auto &w = *this`, `Widget *w{this}`, an init capture `[w = this]`); a
name that refers or points into the object, bound to a member before a wait
(`Services &s = m_services`, `auto *p = &m_x`, `auto &[a, b] = m_pair`, a
range-for's `Item &item : m_items`), where the rule asks for a copy of the
value or a test first; or a local lambda that captures one of those, or
`this`, or captures by default and touches the object. A reference bound to a
reference member (`Service &m_service`), or to a field that every class
declaring it declares as a reference, refers past the object and is no touch;
one bound to what a member's function returns counts as into the object, as
the function may return a reference into it. A name stands for the object from
where it is bound to the end of its block (a range-for's, of its loop).
Comments and string literals are left out. What a co_await's operand touches
happens before that wait, what its statement does with the result (`m_x =
co_await ...`) after it. A wait in one branch of an if-else is not read as
coming before the other branch. In a loop that waits, the next turn comes
after the loop's last wait, so what the loop touches before that wait needs a
test after it (or at the top of the loop) as well.

A test of the guard, a `LifetimeGuard` made before the wait from `this` or
a name that holds it (a lambda's: from the object it takes, or taken as its
parameter), is one of (a guard made from another object, such as an owner,
says nothing of this one and is no test):
  - `if (!self) co_return;` (also `if (... || !self || ...) co_return x;`, or
    a block that ends with co_return) standing as a statement of its own (not
    an `else` branch): it covers what follows it in its block, and past that
    block when the wait stood in it (not the catch handlers of a try around
    it, which a wait that throws reaches without passing it); what follows
    `!self` in the same condition is covered too;
  - `if (self && ...) statement` or `while (self && ...) statement`: it covers
    what follows it in the condition, and the statement (not an `else`).

Exempt are the classes whose definition has, on the line right above it,
`// lifetime: app-wide` (one instance that lives as long as the application)
or `// lifetime: held by the caller` (a plain object, no QObject, that whoever
starts one of its coroutines holds until that task ends), and a coroutine
with a comment line `// lifetime: <why>` right above its first line.

It reads text, not control flow, so it still misses: calls of functions
inherited from a Qt base other than QObject's own above (beginResetModel()),
whose declarations it does not read; a member reached through a reference
returned by another object, through a pointer copied from a member that owns
what it points to (`auto *p = m_engine.get()`) or through a lambda kept in a
member; a call whose arguments hold a wait after a bracket (`m_x.set(f(),
co_await g())`), which it reads as made before that wait; a jump (break,
continue, goto) past a test; coroutines defined inside a class body, free
coroutines and coroutine lambdas without the trailing `-> QCoro::Task`. It
takes no test through a helper function, a ternary or the condition of a
do-while loop for one, and reads a wait in a `switch` case as coming before
the cases after it: such a coroutine says why it may in its `// lifetime:`
line.
"""

import bisect
import pathlib
import re
import sys
from dataclasses import dataclass, field

MARKER = "// lifetime:"
APP_WIDE = MARKER + " app-wide"
HELD_BY_CALLER = MARKER + " held by the caller"

DEFINITION = re.compile(r"^QCoro::Task<[^;{}]*?>\s+(?:\w+::)*?(\w+)::(~?\w+)\s*\(", re.M)
# A function definition's head at the start of a line: the class a lambda stands in.
FUNCTION_HEAD = re.compile(
    r"^(?!(?:namespace|using|return|static_assert|template)\b)[A-Za-z_][^;{}()=]*?\b(?:(\w+)::)?~?\w+\s*\(", re.M
)
MARKED_CLASS = re.compile(r"^\s*(?:class|struct)\s+(?:\w+\s+)?(\w+)\b(?!\s*;)")
# A nested class defined apart (`struct Store::Lane {`) goes by its own name.
CLASS_DEFINITION = re.compile(
    r"^[ \t]*(?:class|struct)\s+(?:[A-Z_]+\s+)?(?:\w+::)*(\w+)\s*(?:final\s*)?(?::(?!:)([^;{]*))?\{", re.M
)
AWAIT = re.compile(r"\bco_await\b")
# A guard made in a body, and what it is made from.
GUARD = re.compile(r"\bLifetimeGuard(?:\s*<[^;>]*>)?\s+(\w+)\s*[({]\s*([^(){};]*?)\s*[)}]")
GUARD_PARAMETER = re.compile(r"\bLifetimeGuard\s*<[^;>]*>\s*(?:const\s*)?&?\s*(\w+)\s*$")
POINTER_PARAMETER = re.compile(r"(\w+)\s*(?:const\s*)?[*&]\s*(\w+)\s*$|\b(auto)\s+(\w+)\s*$")
LAMBDA_RETURN = re.compile(r"\)\s*(?:mutable\s*)?(?:noexcept\s*)?->\s*QCoro::Task\b")
LOCAL_LAMBDA = re.compile(r"\b(\w+)\s*=\s*\[([^\[\];]*)\]")
# `name = ...`, a declaration's, an init capture's or an assignment's.
INITIALIZED = re.compile(r"\b(\w+)\s*=(?!=)")
# `Widget *w{this}`, `auto &w(*this)`: a declaration made from the object by its brackets.
DIRECTLY_INITIALIZED = re.compile(r"(?:[*&]|\bconst|\bauto)\s*(\w+)\s*[({]\s*(\*?\s*\w+)\s*[)}]")
BOUND_NAMES = re.compile(r"&\s*\[([\w\s,]*)\]\s*=(?!=)")
# The wrappers an expression into the object may stand in.
WRAPPERS = re.compile(r"(?:\(|std::as_const\s*\(|qAsConst\s*\(|std::ref\s*\(|std::cref\s*\()\s*")
# QObject's functions that touch the object, which its declarations under the folder do not name.
QOBJECT_FUNCTIONS = {
    "deleteLater", "setParent", "setObjectName", "blockSignals", "setProperty", "installEventFilter",
    "removeEventFilter", "startTimer", "killTimer", "moveToThread",
}
WORD = re.compile(r"[A-Za-z_]\w*")
OBJECT_CAPTURES = re.compile(r"\*?this|&|=|&?\s*\w+\s*=\s*this|&\s*\w+\s*=\s*\*\s*this")
# The words after which `name(` is a call rather than the declaration of a variable.
BEFORE_A_CALL = {
    "return", "co_return", "co_await", "co_yield", "emit", "else", "case", "throw", "new", "delete", "not", "and",
    "or", "do",
}
NOT_FUNCTIONS = {
    "if", "for", "while", "switch", "return", "co_return", "co_await", "sizeof", "alignof", "alignas", "decltype",
    "noexcept", "static_assert", "operator", "throw", "catch", "void", "bool", "int", "char", "double", "float",
    "long", "short", "unsigned", "signed", "auto",
}


# --- Reading C++ text ------------------------------------------------------------------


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


def blanked(text, spans):
    """The text with the given spans turned into spaces, newlines kept."""
    out = list(text)
    for start, end in spans:
        for k in range(start, end):
            if out[k] != "\n":
                out[k] = " "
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


def matching_backwards(text, end, opening, closing):
    """The offset of the bracket that opens the one just before `end`."""
    depth = 0
    for k in range(end - 1, -1, -1):
        if text[k] == closing:
            depth += 1
        elif text[k] == opening:
            depth -= 1
            if depth == 0:
                return k
    return 0


def skip_space(text, k):
    while k < len(text) and text[k].isspace():
        k += 1
    return k


def operand_end(text, start):
    """The offset just past the operand of a co_await that ends at `start`:
    names joined by `::`, `.` and `->`, with their bracketed arguments."""
    k = start
    while True:
        k = skip_space(text, k)
        name = re.match(r"\w+|::|\.|->", text[k:])
        if name:
            k += name.end()
        elif k < len(text) and text[k] in "([{":
            k = matching(text, k, text[k], ")]}"["([{".index(text[k])])
        else:
            return k


def split_top_level(text, separator):
    """The (start, end) spans of the text between the separators that stand
    outside any bracket."""
    parts, depth, start, k = [], 0, 0, 0
    while k < len(text):
        c = text[k]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif depth == 0 and text.startswith(separator, k):
            parts.append((start, k))
            k += len(separator)
            start = k
            continue
        k += 1
    parts.append((start, len(text)))
    return parts


def statement_end(text, k):
    """The offset just past the statement that starts at or after `k`."""
    k = skip_space(text, k)
    if k >= len(text):
        return k
    if text[k] == "{":
        return matching(text, k, "{", "}")
    keyword = re.match(r"(if|for|while|switch)\s*\(", text[k:])
    if keyword:
        end = statement_end(text, matching(text, k + keyword.end() - 1, "(", ")"))
        if keyword.group(1) == "if":
            after = skip_space(text, end)
            if re.match(r"else\b", text[after:]):
                return statement_end(text, after + len("else"))
        return end
    if re.match(r"do\b", text[k:]):
        return statement_end(text, statement_end(text, k + len("do")))
    depth = 0
    while k < len(text):
        c = text[k]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                return k
            depth -= 1
        elif c == ";" and depth == 0:
            return k + 1
        k += 1
    return k


def previous_token(text, k):
    """The word, `->`, `::` or other character that ends right before `k`."""
    k -= 1
    while k >= 0 and text[k].isspace():
        k -= 1
    if k < 0:
        return ""
    if text[k].isalnum() or text[k] == "_":
        start = k
        while start > 0 and (text[start - 1].isalnum() or text[start - 1] == "_"):
            start -= 1
        return text[start : k + 1]
    if text[k] == ">" and k > 0 and text[k - 1] == "-":
        return "->"
    if text[k] == ":" and k > 0 and text[k - 1] == ":":
        return "::"
    return text[k]


def token_start(text, k, token):
    """Where the token that previous_token(text, k) returned starts."""
    return text.rfind(token, 0, k)


def owner(text, k):
    """The word before the `.`, `->` or `::` that ends right before `k`."""
    separator = previous_token(text, k)
    return previous_token(text, token_start(text, k, separator))


# --- Classes ---------------------------------------------------------------------------


@dataclass
class ClassInfo:
    functions: set = field(default_factory=set)
    statics: set = field(default_factory=set)
    data: set = field(default_factory=set)  # its data members, the static ones left out
    references: set = field(default_factory=set)  # those of them that are references (`Service &m_service;`)
    bases: list = field(default_factory=list)
    qobject: bool = False  # it says Q_OBJECT, as every QObject here does


def declarations(body):
    """The declarations at the top level of a class body, without the bodies
    nested in it (inline functions, nested types) and Qt's macros."""
    body = re.sub(r"\b(?:public|protected|private|signals|Q_SIGNALS|Q_SLOTS)\b(?:\s+slots\b)?\s*:(?!:)", ";", body)
    parts, depth, parentheses, start = [], 0, 0, 0
    for k, c in enumerate(body):
        if c in "()" and depth == 0:
            parentheses += 1 if c == "(" else -1
        elif parentheses > 0:
            continue  # a default argument's braces are no body
        elif c == "{":
            if depth == 0:
                parts.append(body[start:k])
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                start = k + 1
        elif c == ";" and depth == 0:
            parts.append(body[start:k])
            start = k + 1
    parts.append(body[start:])
    macro = re.compile(r"\b[A-Z][A-Z0-9_]+\b\s*")
    for part in parts:
        while found := macro.search(part):
            end = found.end()
            if end < len(part) and part[end] == "(":
                end = matching(part, end, "(", ")")
            part = part[: found.start()] + " " + part[end:]
        if not re.match(r"\s*(?:friend|typedef|using)\b", part):
            yield part


def data_members(declaration):
    """The names a declaration at the top level of a class body gives its
    data members, whatever their spelling (`m_x`, `_x`, `x`), and those of
    them that are references, or none for a function, a static member or a
    nested type."""
    if re.search(r"\b(?:static|class|struct|union|enum|operator|template|namespace)\b", declaration):
        return set(), set()
    declarators, depth, start = [], 0, 0
    for k, c in enumerate(declaration):
        if c in "<([":
            depth += 1
        elif c in ">)]":
            depth -= 1
        elif c == "(" and depth == 0:
            return set(), set()
        elif c == "," and depth == 0:
            declarators.append(declaration[start:k])
            start = k + 1
    declarators.append(declaration[start:])
    names, references = set(), set()
    for index, declarator in enumerate(declarators):
        # What the declarator names stands before its initializer, its array's
        # bound or its bit field's width.
        head = re.split(r"=|\[|(?<!:):(?!:)", declarator, maxsplit=1)[0]
        if index == 0 and re.search(r"\(", re.sub(r"<[^<>]*>", "", head)):
            return set(), set()  # a function
        words = WORD.findall(head)
        if words and (index > 0 or len(words) > 1) and words[-1] not in NOT_FUNCTIONS:
            names.add(words[-1])
            if re.search(rf"(?<!&)&\s*{words[-1]}\s*$", head):
                references.add(words[-1])
    return names, references


def read_class(name, bases, body, classes):
    info = classes.setdefault(name, ClassInfo())
    info.qobject |= re.search(r"\bQ_OBJECT\b", body) is not None
    for base in (bases or "").split(","):
        words = [w for w in re.sub(r"<.*", "", base).split() if w not in ("public", "protected", "private", "virtual")]
        if words:
            info.bases.append(words[-1].split("::")[-1])
    for declaration in declarations(body):
        data, references = data_members(declaration)
        if data:
            info.data |= data
            info.references |= references
            continue
        depth = 0
        for k, c in enumerate(declaration):
            if c == "<":
                depth += 1
            elif c == ">":
                depth -= 1
            elif c == "=" and depth == 0:
                break  # a data member's initializer
            elif c == "(" and depth == 0:
                function = previous_token(declaration, k)
                before = previous_token(declaration, token_start(declaration, k, function))
                if WORD.fullmatch(function) and function not in NOT_FUNCTIONS and function != name:
                    if before not in ("~", "operator"):
                        head = declaration[: token_start(declaration, k, function)]
                        (info.statics if re.search(r"\bstatic\b", head) else info.functions).add(function)
                break


def read_classes(sources):
    """Every class and struct the sources define, by name."""
    classes = {}
    for code in sources.values():
        for found in CLASS_DEFINITION.finditer(code):
            body_start = found.end() - 1
            read_class(found.group(1), found.group(2), code[body_start + 1 : matching(code, body_start, "{", "}") - 1],
                       classes)
    return classes


def member_functions(name, classes, seen=None):
    """The names of the member functions that a class declares or inherits
    from a base under the folder, the static ones left out."""
    seen = set() if seen is None else seen
    if name in seen or name not in classes:
        return set()
    seen.add(name)
    info = classes[name]
    names = set(info.functions)
    for base in info.bases:
        names |= member_functions(base, classes, seen)
    return names - (info.statics - info.functions)


def member_data(name, classes, kind="data", seen=None):
    """The names of the data members (kind "data") or of the reference
    members (kind "references") that a class declares or inherits from a base
    under the folder, the static ones left out."""
    seen = set() if seen is None else seen
    if name in seen or name not in classes:
        return set()
    seen.add(name)
    names = set(getattr(classes[name], kind))
    for base in classes[name].bases:
        names |= member_data(base, classes, kind, seen)
    return names


def marked_classes(originals):
    """The classes whose definition the app-wide or held-by-the-caller marker
    stands right above, and the findings of markers that are misplaced."""
    marked, misplaced = set(), []
    for path, original in originals.items():
        lines = original.splitlines()
        for number, line in enumerate(lines):
            if line.strip() not in (APP_WIDE, HELD_BY_CALLER):
                continue
            found = MARKED_CLASS.match(lines[number + 1]) if number + 1 < len(lines) else None
            if not found:
                misplaced.append(
                    f"{path}:{number + 1}: \"{line.strip()}\" stands right above no class definition: move it onto "
                    "the line right above `class Name`"
                )
                continue
            body_start = number + 1
            while body_start < len(lines) and "{" not in lines[body_start]:
                body_start += 1
            if line.strip() == HELD_BY_CALLER and any("Q_OBJECT" in l for l in lines[body_start : body_start + 3]):
                misplaced.append(
                    f"{path}:{number + 1}: {found.group(1)} is a QObject, which no caller holds for its tasks: "
                    "remove the marker and give its coroutines a LifetimeGuard"
                )
                continue
            marked.add(found.group(1))
    return marked, misplaced


# --- The shape of a body ---------------------------------------------------------------


@dataclass
class Wait:
    start: int  # of `co_await`
    resumed: int  # just past its operand: what comes later happens after the wait
    statement: int  # where its statement starts: from there up to `co_await` happens after it too


@dataclass
class Test:
    guard: str
    at: int
    covered: list  # the (start, end) spans it covers
    block: tuple = None  # an early exit's block, (start, end)
    exit_end: int = 0  # where the early exit's if-statement ends


def waits_of(body):
    waits = []
    for found in AWAIT.finditer(body):
        statement = max(body.rfind(end, 0, found.start()) for end in ";{})") + 1
        waits.append(Wait(found.start(), operand_end(body, found.end()), statement))
    return waits


def blocks_of(body):
    pairs, stack = [], []
    for k, c in enumerate(body):
        if c == "{":
            stack.append(k)
        elif c == "}" and stack:
            pairs.append((stack.pop(), k + 1))
    return pairs


def innermost_block(blocks, at):
    inside = [block for block in blocks if block[0] < at < block[1]]
    return min(inside, key=lambda block: block[1] - block[0]) if inside else (0, 0)


def if_statements(body):
    """Each if as (where it starts, its condition's `(`, the condition's end,
    the end of the statement it controls, its else branch as (start, end) or
    None)."""
    found = []
    for match in re.finditer(r"\bif\s*\(", body):
        open_paren = match.end() - 1
        close_paren = matching(body, open_paren, "(", ")")
        then_end = statement_end(body, close_paren)
        after = skip_space(body, then_end)
        branch = None
        if re.match(r"else\b", body[after:]):
            branch = (after, statement_end(body, after + len("else")))
        found.append((match.start(), open_paren, close_paren, then_end, branch))
    return found


def loops_of(body):
    """Each loop as (where what runs again each turn starts, its end)."""
    loops = []
    for found in re.finditer(r"\b(for|while)\s*\(", body):
        open_paren = found.end() - 1
        close_paren = matching(body, open_paren, "(", ")")
        if found.group(1) == "while" and previous_token(body, found.start()) == "}":
            block_start = matching_backwards(body, token_start(body, found.start(), "}") + 1, "{", "}")
            if previous_token(body, block_start) == "do":
                continue  # the end of a do loop, taken with its `do`
        header = split_top_level(body[open_paren + 1 : close_paren - 1], ";")
        if found.group(1) == "while":
            again = open_paren
        elif len(header) > 1:
            again = open_paren + 1 + header[1][0]
        else:
            again = close_paren  # a range-for reads its range once
        loops.append((again, statement_end(body, close_paren)))
    for found in re.finditer(r"\bdo\b", body):
        loops.append((found.end(), statement_end(body, statement_end(body, found.end()))))
    return loops


def try_blocks(body):
    """Each try as (its block's `{`, its block's end, the end of its catch handlers)."""
    found = []
    for match in re.finditer(r"\btry\s*\{", body):
        block_end = matching(body, match.end() - 1, "{", "}")
        end = block_end
        while handler := re.match(r"\s*catch\s*\(", body[end:]):
            end = statement_end(body, matching(body, end + handler.end() - 1, "(", ")"))
        found.append((match.end() - 1, block_end, end))
    return found


def guard_tests(body, guards, blocks, ifs):
    """Where the body tests one of its guards, and what each test covers."""
    tests = []
    for start, open_paren, close_paren, then_end, _ in ifs:
        condition, base = body[open_paren + 1 : close_paren - 1], open_paren + 1
        controlled = body[close_paren:then_end].strip()
        inner = controlled[1:-1].rstrip() if controlled.startswith("{") else controlled
        last = max(inner.rfind(c, 0, len(inner) - 1) for c in ";{}") + 1
        exits = inner.endswith(";") and re.match(r"co_return\b", inner[last:].strip()) is not None
        # An if that is an else branch or the bare statement of another if is not passed on every path.
        if exits and previous_token(body, start) in ("", ";", "{", "}", ":"):
            for term_start, term_end in split_top_level(condition, "||"):
                named = re.fullmatch(r"!\s*(\w+)", condition[term_start:term_end].strip())
                if named and named.group(1) in guards:
                    block = innermost_block(blocks, start)
                    end = statement_end(body, start)
                    covered = [(base + term_end, close_paren), (end, block[1])]
                    tests.append(Test(named.group(1), base + term_start, covered, block, end))
                    break
    for found in re.finditer(r"\b(if|while)\s*\(", body):
        open_paren = found.end() - 1
        close_paren = matching(body, open_paren, "(", ")")
        condition, base = body[open_paren + 1 : close_paren - 1], open_paren + 1
        if len(split_top_level(condition, "||")) > 1:
            continue
        for term_start, term_end in split_top_level(condition, "&&"):
            term = condition[term_start:term_end].strip()
            if term in guards:
                covered = [(base + term_end, statement_end(body, close_paren))]
                tests.append(Test(term, base + term_start, covered))
                break
    return tests


# --- Coroutines ------------------------------------------------------------------------


@dataclass
class Coroutine:
    name: str  # as the findings name it
    first_line: int
    body_start: int  # the offset of its `{` in the file
    body: str  # from `{` to `}`, the coroutine lambdas in it blanked
    guards: dict  # a guard's name -> the offset in the body where it is made (-1: a parameter)
    touches: re.Pattern  # what touches its object; a member function's call is the group "call"
    owners: set = field(default_factory=set)  # a call qualified with one of these (`Widget::load()`) is the object's
    qobject: bool = True  # whether its object can have a guard
    holders: set = field(default_factory=set)  # the names that hold the object (`this`, `auto w = this`)
    inside: set = field(default_factory=set)  # the names that refer into it (`Services &s = m_services`)
    scopes: dict = field(default_factory=dict)  # where in the body each of those names stands for the object


def object_touches(text, coroutine, base=0):
    """The (offset, word) pairs where the text, which stands at `base` in the
    coroutine's body, touches the coroutine's object."""
    for found in coroutine.touches.finditer(text):
        word = found.group(0)
        before = previous_token(text, found.start())
        if word in coroutine.scopes and not any(s <= base + found.start() < e for s, e in coroutine.scopes[word]):
            continue  # the name stands for something else there
        if found.group("call"):
            if before in (".", "->", "~", ">") or (WORD.fullmatch(before) and before not in BEFORE_A_CALL):
                continue  # another object's function, or a variable declared with its arguments
            if before == "::" and owner(text, found.start()) not in coroutine.owners:
                continue
            word = word.rstrip("( \t\n") + "()"
        elif before == "::" and WORD.fullmatch(word):
            continue  # a static member or a name in a namespace
        elif before in (".", "->") and WORD.fullmatch(word):
            if owner(text, found.start()) not in ({"this"} | set(coroutine.guards) | coroutine.holders):
                continue  # another object's member
        yield found.start(), re.sub(r"\s+", "", word)


def touch_pattern(words, functions):
    """A pattern of the words (regular expressions) and the calls of the functions."""
    alternatives = [rf"\b(?:{'|'.join(words)})"] if words else []
    call = rf"\b(?:{'|'.join(map(re.escape, sorted(functions)))})\s*\(" if functions else r"(?!)"
    return re.compile("|".join(alternatives + [f"(?P<call>{call})"]))


def expression_end(text, k):
    """The offset where the expression that starts at `k` ends: a `;`, or a
    `,` or closing bracket outside its own brackets."""
    depth = 0
    while k < len(text):
        c = text[k]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                return k
            depth -= 1
        elif c == ";" or (c == "," and depth == 0):
            return k
        k += 1
    return k


def reaches(expression, holders, inside, members, reference, outside=frozenset()):
    """What a name bound to the expression reaches of the object: "holder"
    when it holds the object itself (`this`, `*this` bound to a reference, a
    copy of a holder), "inside" when it refers or points into it (a reference
    to a member or to what an inside name refers to, a member's address), or
    None when it holds a value of its own (a copy) or reaches past a
    reference member (`outside`) what the object only refers to."""
    expression = re.sub(r"^\s*this\s*->\s*(?=\w)", "", expression.strip())
    address = re.match(r"&(?!&)\s*", expression)
    if address:
        expression = expression[address.end() :]
    while wrapper := WRAPPERS.match(expression):
        expression = expression[wrapper.end() :]
    dereference = re.match(r"\*\s*", expression)
    if dereference:
        expression = expression[dereference.end() :]
    root = re.match(r"(\w+)\s*", expression)
    if not root or expression[root.end() :].startswith("::"):
        return None
    name, rest = root.group(1), expression[root.end() :].strip().rstrip(")").strip()
    if name in outside:
        return None
    field_chain = re.fullmatch(r"(?:(?:\.|->)\s*\w+\s*)+", rest)
    if field_chain and WORD.findall(rest)[-1] in outside:
        return None  # a reference field of a member (`m_services.preferences`) refers past the object
    if name in holders and not rest and not address:
        return "holder" if reference or not dereference else None
    if name in holders or name in inside or name in members or name.startswith("m_"):
        if name in holders and not rest:
            return None
        return "inside" if reference or address else None
    return None


def object_names(body, holders, members, outside=frozenset()):
    """The names in a body that hold its object (beside the given holders) and
    those that refer or point into it, each as a set, and where in the body
    each stands for the object (name -> its (start, end) spans): a
    declaration's, to the end of its block, an init capture's, a range-for's
    reference bound to the object or into it, to the end of its loop."""
    holders, inside = set(holders), set()
    scopes = {name: [(0, len(body))] for name in holders}
    blocks = blocks_of(body)

    def bind(kind, names, scope):
        for name in names:
            if scope not in scopes.setdefault(name, []):
                scopes[name].append(scope)
            (holders if kind == "holder" else inside).add(name)

    def scope_of(at):
        return (at, innermost_block(blocks, at)[1] or len(body))

    for _ in range(3):  # a name bound to a name found in the pass before
        known = sum(map(len, scopes.values()))
        for found in INITIALIZED.finditer(body):
            name, before = found.group(1), previous_token(body, found.start(1))
            if before in (".", "->", "::"):
                continue
            start = skip_space(body, found.end())
            if body.startswith("[", start):
                continue  # a lambda, read as a local lambda
            if kind := reaches(body[start : expression_end(body, start)], holders, inside, members, before == "&",
                               outside):
                bind(kind, [name], scope_of(found.start()))
        for found in DIRECTLY_INITIALIZED.finditer(body):
            if reaches(found.group(2), holders, set(), set(), body[found.start()] == "&") == "holder":
                bind("holder", [found.group(1)], scope_of(found.start()))
        for found in BOUND_NAMES.finditer(body):
            start = skip_space(body, found.end())
            if reaches(body[start : expression_end(body, start)], holders, inside, members, True, outside):
                bind("inside", WORD.findall(found.group(1)), scope_of(found.start()))
        for found in re.finditer(r"\bfor\s*\(", body):
            open_paren = found.end() - 1
            close_paren = matching(body, open_paren, "(", ")")
            header = body[open_paren + 1 : close_paren - 1]
            if len(split_top_level(header, ";")) > 1:
                continue
            colon = re.search(r"(?<!:):(?!:)", header)
            declared = re.search(r"&\s*(?:(\w+)|\[([\w\s,]*)\])\s*$", header[: colon.start()]) if colon else None
            if declared and reaches(header[colon.end() :], holders, inside, members, True, outside):
                names = [declared.group(1)] if declared.group(1) else WORD.findall(declared.group(2))
                bind("inside", names, (found.start(), statement_end(body, close_paren)))
        if sum(map(len, scopes.values())) == known:
            break
    return holders, inside, scopes


def local_lambdas(body, coroutine, names):
    """The local lambdas (not coroutines) that hold the object: one that
    captures `this`, a name that holds the object or refers into it, or
    captures by default and touches the object."""
    held = []
    for local in LOCAL_LAMBDA.finditer(body):
        captures = [c.strip() for c in local.group(2).split(",")]
        lambda_start = body.find("{", local.end())
        lambda_body = body[lambda_start : matching(body, lambda_start, "{", "}")] if lambda_start >= 0 else ""
        named = [re.match(r"&?\s*(\w+)", c) for c in captures]
        named = [n.group(1) for n in named if n and n.group(1) in names]
        if any(c in ("this", "*this") for c in captures) or any(
            any(s < local.end() <= e for s, e in coroutine.scopes.get(n, [(0, len(body))])) for n in named
        ) or (
            any(c in ("&", "=") for c in captures) and next(object_touches(lambda_body, coroutine, lambda_start), None)
        ):
            held.append(local.group(1))
    return held


def declared_in(parameters, body, names):
    """Those of the names that the parameters or the body declare for
    themselves, which stand for those there and not for the object's."""
    declared = {part.split("=")[0].split()[-1].strip("*&") for part in parameters if part.split("=")[0].split()}
    for name in names:
        for found in re.finditer(rf"\b{re.escape(name)}\b\s*(?=[=;({{,):\[])", body):
            before = previous_token(body, found.start())
            if (WORD.fullmatch(before) and before not in BEFORE_A_CALL) or (
                before in (">", "*", "&") and not body.startswith(")", skip_space(body, found.end()))
            ):
                declared.add(name)
                break
    return names & declared


def findings_of(coroutine, path, line_of):
    body = coroutine.body
    waits = waits_of(body)
    if not waits:
        return
    blocks = blocks_of(body)
    ifs = if_statements(body)
    loops = [loop for loop in loops_of(body) if any(loop[0] <= wait.start < loop[1] for wait in waits)]
    tests = guard_tests(body, coroutine.guards, blocks, ifs)
    tries = try_blocks(body)

    def apart(wait, at):
        """Whether the wait and the offset stand in the two branches of one if-else."""
        for _, _, close_paren, then_end, branch in ifs:
            if branch and (
                (close_paren <= wait.start < then_end and branch[0] <= at < branch[1])
                or (branch[0] <= wait.start < branch[1] and close_paren <= at < then_end)
            ):
                return True
        return False

    def covered(at, wait, resumed, loop):
        for test in tests:
            if coroutine.guards[test.guard] >= wait.start:
                continue  # made after the wait
            if resumed <= test.at < at:
                if any(start <= at < end for start, end in test.covered):
                    return True
                # Past its block, an early exit covers what follows a wait that
                # stood in that block, but for the handlers of a try around it,
                # which a wait that throws reaches without passing the test.
                if test.block and not loop and at >= test.exit_end and test.block[0] < wait.start < test.block[1]:
                    if not any(start < test.at < end <= at < handlers_end for start, end, handlers_end in tries):
                        return True
            # An early exit after the loop's last wait, in a block that holds
            # that wait, is passed before the loop's next turn.
            if loop and test.block and wait.resumed <= test.at < loop[1] and test.block[0] < wait.start < test.block[1]:
                return True
        return False

    uncovered = {}
    for at, word in object_touches(body, coroutine):
        governing = []
        into_result = next((wait for wait in waits if wait.statement <= at < wait.start), None)
        if into_result:
            governing.append((into_result, len(body), None))  # no test can come between
        else:
            before = next((wait for wait in reversed(waits) if wait.resumed <= at and not apart(wait, at)), None)
            if before:
                governing.append((before, before.resumed, None))
        again = [loop for loop in loops if loop[0] <= at < loop[1]]
        if again:
            loop = max(again, key=lambda loop: loop[0])
            if not governing or governing[0][1] < loop[0]:
                last = max((wait for wait in waits if loop[0] <= wait.start < loop[1]), key=lambda wait: wait.start)
                governing.append((last, loop[0], loop))
        for wait, resumed, loop in governing:
            if not covered(at, wait, resumed, loop):
                words, _, _ = uncovered.setdefault(line_of(coroutine.body_start + at), (set(), wait, loop))
                words.add(word)
                break

    guard = next(iter(coroutine.guards), None)
    if guard:
        advice = f"test its guard after that wait (`if (!{guard}) co_return;`) or touch it under `if ({guard} && ...)`"
    elif not coroutine.qobject:
        advice = "copy what it needs of its object before its first co_await, or mark the class " \
                 f"\"{HELD_BY_CALLER}\" if whoever starts the task holds the object until it ends"
    else:
        advice = "make `const LifetimeGuard self(this);` before its first co_await and test it after that wait " \
                 "(`if (!self) co_return;`)"
    for line, (words, wait, loop) in sorted(uncovered.items()):
        turn = " (the loop's next turn)" if loop else ""
        into = sorted(words & coroutine.inside)
        copy = (
            f"; {', '.join(f'`{w}`' for w in into)} refers into the object: copy the value before the wait instead"
            if into else ""
        )
        yield (
            f"{path}:{line}: {coroutine.name} touches its object ({', '.join(sorted(words))}) after the co_await of "
            f"line {line_of(coroutine.body_start + wait.start)}{turn} with no test of its guard between: {advice}"
            f"{copy}; or say why it may in a \"{MARKER} <why>\" line right above line {coroutine.first_line}"
        )


def reference_fields(classes):
    """The names of data members that every class declaring them declares as
    references: what one refers to lies past the object that holds it."""
    references = set().union(*(info.references for info in classes.values()))
    return references - set().union(*(info.data - info.references for info in classes.values()))


def file_findings(path, original, code, marked, classes, references):
    lines = original.splitlines()
    newlines = [k for k, c in enumerate(code) if c == "\n"]
    line_of = lambda offset: bisect.bisect_left(newlines, offset) + 1
    noted = lambda line: line >= 2 and re.match(rf"\s*{MARKER} \S", lines[line - 2]) is not None
    heads = list(FUNCTION_HEAD.finditer(code))

    lambdas = []  # (captures' `[`, parameters' `(`, parameters' end, body's `{`, body's end)
    for arrow in LAMBDA_RETURN.finditer(code):
        parameters_start = matching_backwards(code, arrow.start() + 1, "(", ")")
        if previous_token(code, parameters_start) != "]":
            continue  # a function with a trailing return type
        captures_end = code.rfind("]", 0, parameters_start) + 1
        body_start = code.find("{", arrow.end())
        lambdas.append((matching_backwards(code, captures_end, "[", "]"), parameters_start, arrow.start() + 1,
                        body_start, matching(code, body_start, "{", "}")))

    def body_of(start, end):
        nested = [(l[3] - start, l[4] - start) for l in lambdas if start < l[0] and l[4] <= end]
        return blanked(code[start:end], nested)

    for captures_start, parameters_start, parameters_end, body_start, body_end in lambdas:
        line = line_of(captures_start)
        if noted(line):
            continue
        captures = [c.strip() for c in code[captures_start + 1 : code.rfind("]", 0, parameters_start)].split(",")]
        if taken := next((c for c in captures if OBJECT_CAPTURES.fullmatch(c)), None):
            taken = " ".join(taken.split())
            yield (
                f"{path}:{line}: a coroutine lambda captures `{taken}`; its captures end with "
                "the closure before it resumes: capture nothing and take a LifetimeGuard<T> parameter, called with "
                "LifetimeGuard(this)"
            )
            continue
        head = next((head for head in reversed(heads) if head.start() < captures_start), None)
        enclosing = head.group(1) if head else None
        parameters = code[parameters_start + 1 : parameters_end - 1]
        parameters = [parameters[s:e] for s, e in split_top_level(parameters, ",")]
        # What it is called with: in place, or where the name it is kept in is called.
        call = skip_space(code, body_end)
        if not code.startswith("(", call):
            kept = re.search(r"\b(\w+)\s*=\s*$", code[max(0, captures_start - 200) : captures_start])
            called = re.compile(rf"\b{kept.group(1)}\s*\(").search(code, body_end) if kept else None
            call = called.end() - 1 if called else call
        arguments = []
        if code.startswith("(", call):
            inside = code[call + 1 : matching(code, call, "(", ")") - 1]
            arguments = [inside[s:e].strip() for s, e in split_top_level(inside, ",")]
        guards, pointers, others = {}, set(), {}
        for index, parameter in enumerate(parameters):
            if guard := GUARD_PARAMETER.search(parameter):
                passed = arguments[index] if index < len(arguments) else ""
                # A guard of another object (`LifetimeGuard(m_owner)`) guards only what it reaches itself.
                made = re.fullmatch(r"LifetimeGuard\s*(?:<[^;>]*>)?\s*[({]\s*(.*?)\s*[)}]", passed)
                (others if made and made.group(1) not in ("this", "*this") else guards)[guard.group(1)] = -1
            elif pointer := POINTER_PARAMETER.search(parameter):
                type_name, name = pointer.group(1) or pointer.group(3), pointer.group(2) or pointer.group(4)
                passed = arguments[index] if index < len(arguments) else ""
                if (type_name == enclosing or passed in ("this", "*this")) and type_name not in marked:
                    pointers.add(name)
        if not pointers:
            guards |= others  # then the object it reaches is the lambda's only one
        body = body_of(body_start, body_end)
        holders, inside, scopes = object_names(body, pointers, set())
        # A guard made from the object it takes; one made from another object says nothing of this one.
        guards |= {found.group(1): found.start() for found in GUARD.finditer(body) if found.group(2) in holders}
        coroutine = Coroutine(f"the coroutine lambda of line {line}", line, body_start, body, guards,
                              touch_pattern((), ()), holders=holders, inside=inside, scopes=scopes)
        names = holders | inside
        words = [rf"{re.escape(g)}\s*->" for g in guards] + [rf"{n}\b" for n in sorted(names)]
        coroutine.touches = touch_pattern(words + [rf"{l}\b" for l in local_lambdas(body, coroutine, names)], ())
        yield from findings_of(coroutine, path, line_of)

    for definition in DEFINITION.finditer(code):
        cls, function = definition.groups()
        line = line_of(definition.start())
        if cls in marked or noted(line):
            continue
        parameters_end = matching(code, definition.end() - 1, "(", ")")
        body_start = code.find("{", parameters_end)
        if body_start < 0:
            continue
        body = body_of(body_start, matching(code, body_start, "{", "}"))
        parameters = code[definition.end() : parameters_end - 1]
        parameters = [parameters[s:e] for s, e in split_top_level(parameters, ",")]
        qobject = cls not in classes or classes[cls].qobject
        functions = member_functions(cls, classes) | (QOBJECT_FUNCTIONS if qobject else set())
        # Members whatever their spelling; those the coroutine names for its own are its own.
        data = member_data(cls, classes)
        data -= {name for name in data if name.startswith("m_")} | declared_in(parameters, body, data)
        outside = member_data(cls, classes, "references") | references
        holders, inside, scopes = object_names(body, {"this"}, data, outside)
        # A guard made from the object; one made from another object (an owner) says nothing of this one.
        guards = {found.group(1): found.start() for found in GUARD.finditer(body) if found.group(2) in holders}
        owners = {cls} | set(classes[cls].bases if cls in classes else ())
        direct = [r"m_\w+\b", r"this\b", r"emit\b"] + [rf"{re.escape(g)}\s*->" for g in guards]
        names = (holders - {"this"}) | inside | data
        direct += [rf"{re.escape(n)}\b" for n in sorted(names)]
        coroutine = Coroutine(f"{cls}::{function}", line, body_start, body, guards, touch_pattern(direct, functions),
                              owners, qobject, holders, inside, scopes)
        # Local lambdas that hold the object touch it when called.
        if held := local_lambdas(body, coroutine, holders | inside):
            coroutine.touches = touch_pattern(direct + [rf"{l}\b" for l in held], functions)
        yield from findings_of(coroutine, path, line_of)


def main(arguments):
    root = pathlib.Path(arguments[0] if arguments else "src")
    paths = sorted(path for path in root.rglob("*") if path.suffix in (".h", ".cpp") and path.is_file())
    originals = {path: path.read_text(encoding="utf-8") for path in paths}
    codes = {path: blank_comments_and_strings(text) for path, text in originals.items()}
    marked, found = marked_classes(originals)
    classes = read_classes(codes)
    references = reference_fields(classes)
    for path in paths:
        found += file_findings(path, originals[path], codes[path], marked, classes, references)
    for finding in found:
        print(finding, file=sys.stderr)
    if found:
        print(
            f"lint: {len(found)} findings of the coroutine lifetime rule above (README, Layout): a LifetimeGuard "
            f"tested after each wait, \"{APP_WIDE}\" or \"{HELD_BY_CALLER}\" above the class, or "
            f"\"{MARKER} <why>\" above the coroutine",
            file=sys.stderr,
        )
        return 1
    print(f"lint: coroutines keep the lifetime rule ({len(marked)} classes marked)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
