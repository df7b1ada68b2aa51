#!/usr/bin/env bash
# The coroutine lifetime check of scripts/lint on a table of small sources:
# each case is one class and one member coroutine in a source folder of its
# own, and the check must pass or report it. One interpreter checks every
# folder, each as scripts/lint would. SHOW=1 prints every report.
set -euo pipefail
repository="$(cd "$(dirname "$0")/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cases=()

# expect pass|finding NAME HEADER SOURCE [TEXT]: TEXT is what the report says.
expect() {
  local folder="$work/${#cases[@]}"
  mkdir -p "$folder"
  printf '%s\n' "$3" >"$folder/widget.h"
  printf '%s\n' "$4" >"$folder/widget.cpp"
  printf '%s' "$1" >"$folder/outcome"
  printf '%s' "$2" >"$folder/name"
  printf '%s' "${5:-}" >"$folder/text"
  cases+=("$folder")
}

check_all() {
  python3 - "$repository/scripts" "${cases[@]}" <<'PYTHON'
import contextlib, io, pathlib, sys
sys.path.insert(0, sys.argv[1])
import coroutine_lifetimes
for folder in map(pathlib.Path, sys.argv[2:]):
    report = io.StringIO()
    with contextlib.redirect_stdout(report), contextlib.redirect_stderr(report):
        status = coroutine_lifetimes.main([str(folder)])
    (folder / "report").write_text(report.getvalue())
    (folder / "status").write_text(str(status))
PYTHON
  local failures=0 folder outcome name text report status
  for folder in "${cases[@]}"; do
    outcome="$(<"$folder/outcome")" name="$(<"$folder/name")" text="$(<"$folder/text")"
    report="$(<"$folder/report")" status="$(<"$folder/status")"
    if [[ -n "${SHOW:-}" ]]; then echo "$report"; fi
    if { [[ "$outcome" == pass ]] && ((status != 0)); } || { [[ "$outcome" == finding ]] && ((status != 1)); } ||
      [[ "$report" != *"$text"* ]]; then
      echo "FAIL $name: expected $outcome${text:+ saying \"$text\"}, the check said (exit $status):" >&2
      echo "$report" >&2
      failures=$((failures + 1))
    else
      echo "ok   $name"
    fi
  done
  if ((failures > 0)); then
    echo "$failures cases failed" >&2
    exit 1
  fi
}

plain_class='// A widget.
class Widget : public QObject
{
    Q_OBJECT
};'
# A coroutine that sets a member after its wait, for the cases of the class's marker.
touch_after_wait='
QCoro::Task<> Widget::load()
{
    co_await fetch();
    m_size = 1;
}'

expect finding "member touched after a wait" "$plain_class" '
QCoro::Task<> Widget::load()
{
    const int size = co_await fetch();
    m_size = size;
}'

expect finding "emit after a wait" "$plain_class" '
QCoro::Task<> Widget::load()
{
    co_await fetch();
    emit loaded();
}'

expect finding "a definition over two lines" "$plain_class" '
QCoro::Task<RestResult<QJsonObject>> Widget::load(
    QString id) const
{
    co_await fetch(id);
    co_return this->result();
}'

expect pass "the guard asked after the wait" "$plain_class" '
QCoro::Task<> Widget::load()
{
    const LifetimeGuard self(this);
    const int size = co_await fetch();
    if (!self)
        co_return;
    m_size = size;
}'

expect finding "the guard made only after the wait" "$plain_class" '
QCoro::Task<> Widget::load()
{
    const int size = co_await fetch();
    const LifetimeGuard self(this);
    if (self)
        m_size = size;
}'

expect finding "the guard never asked" "$plain_class" '
QCoro::Task<> Widget::load()
{
    const LifetimeGuard self(this);
    const int size = co_await fetch();
    m_size = size;
}'

expect finding "the result stored in a member" "$plain_class" '
QCoro::Task<> Widget::load()
{
    const LifetimeGuard self(this);
    m_size = co_await fetch();
}'

expect pass "a member in the condition before the wait" "$plain_class" '
QCoro::Task<bool> Widget::load()
{
    if (m_group)
        co_return co_await fetchGroup();
    co_return false;
}'

expect pass "members only in the awaited call and before" "$plain_class" '
QCoro::Task<> Widget::load()
{
    const QString id = m_id;
    const Reply reply = co_await m_service.fetch(id, m_limit);
    co_return; // m_size stays; "this" is in a comment
}'

expect pass "members only in comments and strings after the wait" "$plain_class" '
QCoro::Task<> Widget::load()
{
    co_await fetch();
    /* emit nothing */
    log(QStringLiteral("m_size and this are words here"));
}'

expect pass "no wait at all" "$plain_class" '
QCoro::Task<> Widget::load()
{
    m_size = 1;
    co_return;
}'

expect pass "an app-wide class" '// The one widget.
// lifetime: app-wide
class Widget : public QObject
{
    Q_OBJECT
};' "$touch_after_wait"

expect finding "the marker apart from its class" '// lifetime: app-wide

class Widget : public QObject
{
    Q_OBJECT
};' "$touch_after_wait"

expect pass "a plain object held by its caller" '// lifetime: held by the caller
class Widget
{
};' '
QCoro::Task<> Widget::load() const
{
    co_await fetch();
    co_return m_size;
}'

expect finding "a QObject said to be held by its caller" '// lifetime: held by the caller
class Widget : public QObject
{
    Q_OBJECT
};' "$touch_after_wait"

expect pass "a coroutine that says why" "$plain_class" '
// lifetime: each case that waits ends with its wait
QCoro::Task<> Widget::act(int action)
{
    switch (action) {
    case 0:
        co_await fetch();
        break;
    case 1:
        m_size = 1;
        break;
    }
}'

expect finding "a coroutine lambda that captures this" "$plain_class" '
void Widget::start()
{
    [this](int size) -> QCoro::Task<> {
        co_await fetch(size);
    }(m_size);
}'

expect pass "a coroutine lambda that takes the guard" "$plain_class" '
void Widget::start()
{
    [](LifetimeGuard<Widget> self) -> QCoro::Task<> {
        co_await fetch();
        if (self)
            emit self->loaded();
    }(LifetimeGuard(this));
    QTimer::singleShot(0, this, [this] { m_size = 0; });
}'

# A class whose member functions a coroutine may call without this->.
class_with_members='// A widget.
class Widget : public QObject
{
    Q_OBJECT
public:
    static QString describe(int size);
    QString info() const;
    QCoro::Task<> load();

signals:
    void loaded();

private:
    void reload() { m_size = 0; }
    int m_size = 0;
};'

# The file sender as it shipped: its guard is tested after the first wait,
# not after the save in the branch, before the upload table is written.
expect finding "a touch after a second wait" "$plain_class" '
QCoro::Task<> Widget::send()
{
    const LifetimeGuard self(this);
    const Document document = co_await open();
    if (!document || !self)
        co_return;
    if (!m_engine) {
        document->append(1);
        co_await document->save();
    }
    m_uploads.insert(1);
}' "widget.cpp:12: Widget::send touches its object (m_uploads) after the co_await of line 10"

if git -C "$repository" cat-file -e 19b0149^:src/conversation/message_sender.cpp 2>/dev/null; then
  expect finding "the message sender before its use-after-free was mended" \
    "$(git -C "$repository" show 19b0149^:src/conversation/message_sender.h)" \
    "$(git -C "$repository" show 19b0149^:src/conversation/message_sender.cpp)" \
    "widget.cpp:350: MessageSender::sendFileMessage touches its object (m_uploads) after the co_await of line 338"
else
  echo "skip the message sender before its use-after-free was mended: this clone lacks commit 19b0149"
fi

expect finding "a member function called after a wait" "$class_with_members" '
QCoro::Task<> Widget::load()
{
    co_await fetch();
    reload();
}' "widget.cpp:5: Widget::load touches its object (reload())"

expect finding "the guard tested only before the wait" "$plain_class" '
QCoro::Task<> Widget::load()
{
    const LifetimeGuard self(this);
    if (!self)
        co_return;
    co_await save();
    m_size = 1;
}' "widget.cpp:8: Widget::load touches its object (m_size) after the co_await of line 7"

expect finding "a coroutine lambda that takes the object as a pointer" "$plain_class" '
void Widget::start()
{
    [](Widget *self) -> QCoro::Task<> {
        co_await fetch();
        self->m_size = 1;
    }(this);
}' "widget.cpp:6: the coroutine lambda of line 4 touches its object (self)"

expect finding "a coroutine lambda that captures by reference" "$plain_class" '
void Widget::start()
{
    [&]() -> QCoro::Task<> {
        co_await fetch();
    }();
}' 'widget.cpp:4: a coroutine lambda captures `&`'

expect finding "a loop that touches its object before its wait" "$plain_class" '
QCoro::Task<> Widget::poll()
{
    const LifetimeGuard self(this);
    while (m_polling) {
        co_await tick();
    }
}' "widget.cpp:5: Widget::poll touches its object (m_polling) after the co_await of line 6 (the loop's next turn)"

expect finding "a test in a branch that ended" "$plain_class" '
QCoro::Task<> Widget::load(bool check)
{
    const LifetimeGuard self(this);
    co_await fetch();
    if (check) {
        if (!self)
            co_return;
    }
    m_size = 1;
}' "widget.cpp:10:"

expect finding "the branch beside a test" "$plain_class" '
QCoro::Task<> Widget::load()
{
    const LifetimeGuard self(this);
    co_await fetch();
    if (self)
        emit loaded();
    else
        m_size = 0;
}' "widget.cpp:9:"

expect finding "a touch in the condition before the test" "$plain_class" '
QCoro::Task<> Widget::load()
{
    const LifetimeGuard self(this);
    co_await fetch();
    if (!m_ready || !self)
        co_return;
}' "widget.cpp:6: Widget::load touches its object (m_ready)"

expect finding "a local lambda that holds the object, called after a wait" "$plain_class" '
QCoro::Task<> Widget::load()
{
    const auto finish = [this] { m_size = 0; };
    co_await fetch();
    finish();
}' "widget.cpp:6: Widget::load touches its object (finish)"

expect pass "a test in each turn of a loop" "$class_with_members" '
QCoro::Task<> Widget::sendAll(QList<int> files)
{
    const LifetimeGuard self(this);
    co_await load();
    for (const int file : files) {
        if (!self)
            co_return;
        if (!co_await self->send(file)) {
            if (self)
                emit self->loaded();
            co_return;
        }
        co_await pause();
    }
}'

expect pass "a test at the end of each turn" "$plain_class" '
QCoro::Task<> Widget::drain()
{
    const LifetimeGuard self(this);
    while (!m_queue.empty()) {
        co_await run(m_queue.front());
        if (!self)
            co_return;
        m_queue.pop_front();
    }
}'

expect pass "a test in the block that waited" "$plain_class" '
QCoro::Task<> Widget::load()
{
    const LifetimeGuard self(this);
    Document document = m_document;
    if (!document) {
        document = co_await open();
        if (!self)
            co_return;
    }
    m_size = document->size();
}'

expect pass "a wait in one branch and a touch in the other" "$plain_class" '
QCoro::Task<> Widget::load()
{
    const LifetimeGuard self(this);
    if (m_empty)
        co_await fetch();
    else
        m_size = 1;
    if (!self || !m_ready)
        co_return;
    if (m_later && self)
        m_size = 2;
}'

expect pass "calls that do not touch the object" "$class_with_members" '
QCoro::Task<> Widget::load()
{
    const Document document = m_document;
    co_await fetch();
    document->reload();
    const QString text = describe(1) + Widget::describe(2);
    const QFileInfo info(text);
    auto leave = [&] { document->reload(); };
    leave();
}'

# Every way to the object: its members whatever their spelling, names that
# hold `this`, references into its members, and QObject's own functions.
class_with_data='// A widget.
class Widget : public QObject
{
    Q_OBJECT

private:
    Service &m_service;
    Services m_services;
    int _size = 0;
    QList<Item> items, _done;
    static int count;

    struct Services
    {
        Preferences &preferences;
        Auth auth;
    };
};'

expect finding "a member spelled _x touched after a wait" "$class_with_data" '
QCoro::Task<> Widget::load()
{
    const LifetimeGuard self(this);
    co_await fetch();
    _size = 1;
}' "widget.cpp:6: Widget::load touches its object (_size)"

expect finding "a member with a plain name touched after a wait" "$class_with_data" '
QCoro::Task<> Widget::load()
{
    co_await fetch();
    send(items.first());
}' "widget.cpp:5: Widget::load touches its object (items)"

expect pass "a parameter or local named like a member, and a static member" "$class_with_data" '
QCoro::Task<> Widget::load(QList<Item> items)
{
    co_await fetch();
    send(items.first());
    const int _size = count + Widget::count;
    other._size = _size;
}'

expect finding "auto w = this" "$plain_class" '
QCoro::Task<> Widget::load()
{
    auto w = this;
    co_await fetch();
    w->reload();
}' "widget.cpp:6: Widget::load touches its object (w)"

expect finding "Widget *const w = this" "$plain_class" '
QCoro::Task<> Widget::load()
{
    Widget *const w = this;
    co_await fetch();
    w->reload();
}' "widget.cpp:6: Widget::load touches its object (w)"

expect finding "auto &w = *this" "$plain_class" '
QCoro::Task<> Widget::load()
{
    auto &w = *this;
    co_await fetch();
    w.reload();
}' "widget.cpp:6: Widget::load touches its object (w)"

expect finding "a name made from this by its brackets" "$plain_class" '
QCoro::Task<> Widget::load()
{
    Widget *const w{this};
    auto &same(*this);
    co_await fetch();
    same.reload(w);
}' "widget.cpp:7: Widget::load touches its object (same, w)"

expect pass "a name that holds this, used after its guard" "$plain_class" '
QCoro::Task<> Widget::load()
{
    const auto w = this;
    const LifetimeGuard self(w);
    co_await fetch();
    if (!self)
        co_return;
    w->reload();
}'

expect finding "a local lambda with the init capture w = this" "$plain_class" '
QCoro::Task<> Widget::load()
{
    const auto finish = [w = this] { w->reload(); };
    co_await fetch();
    finish();
}' "widget.cpp:6: Widget::load touches its object (finish)"

expect pass "a local lambda with a copy of the object is no holder" "$plain_class" '
QCoro::Task<> Widget::load()
{
    const auto describe = [copy = *this] { return copy.text(); };
    co_await fetch();
    log(describe());
}'

expect finding "a coroutine lambda with the init capture w = this" "$plain_class" '
void Widget::start()
{
    [w = this]() -> QCoro::Task<> {
        co_await fetch();
    }();
}' 'widget.cpp:4: a coroutine lambda captures `w = this`'

expect finding "a generic coroutine lambda whose auto * parameter is the object" "$plain_class" '
void Widget::start()
{
    [](auto *w) -> QCoro::Task<> {
        co_await fetch();
        w->reload();
    }(this);
}' "widget.cpp:6: the coroutine lambda of line 4 touches its object (w)"

expect finding "a generic coroutine lambda kept in a name and called with this" "$plain_class" '
void Widget::start()
{
    const auto run = [](auto w) -> QCoro::Task<> {
        co_await fetch();
        w->reload();
    };
    run(this);
}' "widget.cpp:6: the coroutine lambda of line 4 touches its object (w)"

expect pass "a coroutine lambda that guards the object it takes" "$plain_class" '
void Widget::start()
{
    [](auto *w) -> QCoro::Task<> {
        const LifetimeGuard self(w);
        co_await fetch();
        if (!self)
            co_return;
        w->reload();
    }(this);
}'

expect finding "a guard made from another object" "$plain_class" '
QCoro::Task<> Widget::load()
{
    const LifetimeGuard self(m_owner);
    co_await fetch();
    if (!self)
        co_return;
    m_size = 1;
}' "widget.cpp:8: Widget::load touches its object (m_size) after the co_await of line 5 with no test of its guard between: make"

expect finding "a coroutine lambda with a guard of another object" "$plain_class" '
void Widget::start()
{
    [](Widget *w, Owner *owner) -> QCoro::Task<> {
        const LifetimeGuard self(owner);
        co_await fetch();
        if (self)
            w->reload();
    }(this, m_owner);
}' "widget.cpp:8: the coroutine lambda of line 4 touches its object (w)"

expect finding "a reference into a member used after a wait" "$class_with_data" '
QCoro::Task<> Widget::load()
{
    const LifetimeGuard self(this);
    Services &s = m_services;
    co_await s.auth.read();
    s.sync.start();
}' "(s) after the co_await of line 6 with no test of its guard between: test its guard after that wait (\`if (!self) co_return;\`) or touch it under \`if (self && ...)\`; \`s\` refers into the object: copy"

expect finding "a pointer into a member and bound names used after a wait" "$plain_class" '
QCoro::Task<> Widget::load()
{
    auto *list = &m_list;
    const auto &[id, text] = m_pair;
    co_await fetch();
    list->append(id);
}' "widget.cpp:7: Widget::load touches its object (id, list)"

expect pass "a reference into a member used before the wait or after its guard" "$class_with_data" '
QCoro::Task<> Widget::load()
{
    const LifetimeGuard self(this);
    Services &s = m_services;
    co_await s.auth.read();
    if (!self)
        co_return;
    s.sync.start();
}'

expect pass "a copy of a member, and a reference to what a reference member refers to" "$class_with_data" '
QCoro::Task<> Widget::load()
{
    const Services s = m_services;
    Service &service = m_service;
    Item *first = m_first;
    co_await s.auth.read();
    service.start();
    first->send();
}'

expect finding "a range-for reference into a member written after a wait" "$plain_class" '
QCoro::Task<> Widget::sendAll()
{
    const LifetimeGuard self(this);
    for (Item &item : m_items) {
        if (!self)
            co_return;
        co_await send(item.id);
        item.sent = true;
    }
}' "widget.cpp:9: Widget::sendAll touches its object (item)"

expect pass "a range-for over a copy, or its reference asked after the wait" "$plain_class" '
QCoro::Task<> Widget::sendAll()
{
    const LifetimeGuard self(this);
    for (Item item : m_items) {
        co_await send(item.id);
        item.sent = true;
    }
    if (!self)
        co_return;
    for (Item &item : m_items) {
        if (!self)
            co_return;
        co_await send(item.id);
        if (!self)
            co_return;
        item.sent = true;
    }
}'

expect finding "deleteLater after an unguarded wait" "$plain_class" '
QCoro::Task<> Widget::close()
{
    co_await save();
    deleteLater();
}' "widget.cpp:5: Widget::close touches its object (deleteLater())"

expect pass "deleteLater after the guard, and of another object" "$plain_class" '
QCoro::Task<> Widget::close(QNetworkReply *reply)
{
    const LifetimeGuard self(this);
    co_await save();
    reply->deleteLater();
    if (!self)
        co_return;
    deleteLater();
}'

expect pass "a reference field of a member refers past the object" "$class_with_data" '
QCoro::Task<> Widget::load()
{
    Preferences &preferences = m_services.preferences;
    co_await fetch();
    preferences.save();
}'

expect finding "a value field of a member is inside the object" "$class_with_data" '
QCoro::Task<> Widget::load()
{
    Auth &auth = m_services.auth;
    co_await fetch();
    auth.save();
}' "widget.cpp:6: Widget::load touches its object (auth)"

expect finding "a catch handler after a wait that throws" "$plain_class" '
QCoro::Task<> Widget::load()
{
    const LifetimeGuard self(this);
    try {
        co_await fetch();
        if (!self)
            co_return;
    } catch (const std::exception &) {
        m_failed = true;
    }
    m_size = 1;
}' "widget.cpp:10: Widget::load touches its object (m_failed) after the co_await of line 6"

expect pass "a catch handler that tests the guard" "$plain_class" '
QCoro::Task<> Widget::load()
{
    const LifetimeGuard self(this);
    try {
        co_await fetch();
        if (!self)
            co_return;
    } catch (const std::exception &) {
        if (!self)
            co_return;
        m_failed = true;
    }
    m_size = 1;
}'

expect finding "a coroutine lambda whose guard parameter is of another object" "$plain_class" '
void Widget::start()
{
    [](Widget *w, LifetimeGuard<Owner> owner) -> QCoro::Task<> {
        co_await fetch();
        if (owner)
            w->reload();
    }(this, LifetimeGuard(m_owner));
}' "widget.cpp:7: the coroutine lambda of line 4 touches its object (w)"

expect pass "a coroutine lambda that reaches its object only through its guard" "$plain_class" '
void Widget::start()
{
    [](LifetimeGuard<Owner> owner) -> QCoro::Task<> {
        co_await fetch();
        if (owner)
            owner->reload();
    }(LifetimeGuard(m_owner));
}'

check_all
