#!/usr/bin/env bash
# The coroutine lifetime check of scripts/lint on a table of small sources:
# each case is one class and one member coroutine in a source folder of its
# own, and the check must pass or report it.
set -euo pipefail
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/coroutine_lifetimes.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect pass|finding NAME HEADER SOURCE
expect() {
  local outcome="$1" name="$2" folder="$work/$2"
  mkdir -p "$folder"
  printf '%s\n' "$3" >"$folder/widget.h"
  printf '%s\n' "$4" >"$folder/widget.cpp"
  local report status=0
  report="$(python3 "$check" "$folder" 2>&1)" || status=$?
  if { [[ "$outcome" == pass ]] && ((status != 0)); } || { [[ "$outcome" == finding ]] && ((status != 1)); }; then
    echo "FAIL $name: expected $outcome, the check said (exit $status):" >&2
    echo "$report" >&2
    failures=$((failures + 1))
  else
    echo "ok   $name"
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

if ((failures > 0)); then
  echo "$failures cases failed" >&2
  exit 1
fi
