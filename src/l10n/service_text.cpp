#include "l10n/service_text.h"

#include "l10n/generated/app_localizations.h"

#include <QVariant>

#include <algorithm>
#include <array>
#include <optional>

namespace {

// Only texts with a Chinese character are the services' own: a key whose
// Chinese text is a name, a number or only its arguments matches nothing.
bool holdsChinese(const QString &text)
{
    static const QRegularExpression han(QStringLiteral("[\\x{3400}-\\x{9FFF}]"));
    return han.match(text).hasMatch();
}

constexpr int kMaxArguments = 4;

bool isInt(const QMetaMethod &method, int index)
{
    return method.parameterMetaType(index).id() == QMetaType::LongLong;
}

// Calls a text's method with `values`, which must hold one value per argument
// of a type QVariant converts to the argument's (qint64, QString or QVariant).
QString call(const QMetaMethod &method, const AppLocalizations &table, QVariantList values)
{
    std::array<QGenericArgument, kMaxArguments> arguments;
    for (int i = 0; i < method.parameterCount(); ++i) {
        const QMetaType type = method.parameterMetaType(i);
        if (type.id() == QMetaType::QVariant) {
            arguments[i] = QGenericArgument(type.name(), &values[i]);
            continue;
        }
        values[i].convert(type);
        arguments[i] = QGenericArgument(type.name(), values[i].constData());
    }
    QString result;
    // The tables are stateless; the call changes nothing in it.
    method.invoke(const_cast<AppLocalizations *>(&table), Qt::DirectConnection, Q_RETURN_ARG(QString, result),
        arguments[0], arguments[1], arguments[2], arguments[3]);
    return result;
}

// A value for argument `index` no text holds by itself, so where the source's
// text shows it can be found again.
QVariant marker(const QMetaMethod &method, int index)
{
    if (isInt(method, index))
        return qint64(987654301 + index);
    return QString(QChar(0xE000) + QString::number(index) + QChar(0xE001));
}

} // namespace

const ServiceText &ServiceText::chinese()
{
    static const AppLocalizationsZh table;
    static const ServiceText catalogue(table);
    return catalogue;
}

ServiceText::ServiceText(const AppLocalizations &source)
{
    const QMetaObject &meta = AppLocalizations::staticMetaObject;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty property = meta.property(i);
        const QString text = property.read(&source).toString();
        // Two keys with one Chinese text are the same words; the first one stands.
        if (holdsChinese(text) && !m_fixed.contains(text))
            m_fixed.insert(text, property);
    }

    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        if (method.methodType() != QMetaMethod::Method || method.parameterCount() > kMaxArguments)
            continue;
        if (std::optional<Pattern> pattern = patternOf(method, source))
            m_patterns.append(std::move(*pattern));
    }
    std::stable_sort(m_patterns.begin(), m_patterns.end(),
        [](const Pattern &a, const Pattern &b) { return a.literalLength > b.literalLength; });
}

std::optional<ServiceText::Pattern> ServiceText::patternOf(const QMetaMethod &method, const AppLocalizations &source)
{
    QVariantList markers;
    for (int a = 0; a < method.parameterCount(); ++a)
        markers.append(marker(method, a));
    const QString text = call(method, source, markers);
    if (!holdsChinese(text))
        return std::nullopt;

    // The text cut at each argument it shows: the fixed parts must match as
    // they are, each argument is one capture (a repeat must be equal).
    Pattern pattern { {}, method, QList<int>(method.parameterCount(), 0), 0 };
    QString expression;
    QString literal;
    int captureCount = 0;
    qsizetype position = 0;
    while (position < text.size()) {
        int found = -1;
        for (int a = 0; a < markers.size() && found < 0; ++a) {
            if (QStringView(text).mid(position).startsWith(markers.at(a).toString()))
                found = a;
        }
        if (found < 0) {
            literal += text.at(position++);
            continue;
        }
        expression += QRegularExpression::escape(literal);
        pattern.literalLength += literal.size();
        literal.clear();
        position += markers.at(found).toString().size();
        if (pattern.captures.at(found) > 0) {
            expression += QStringLiteral("\\%1").arg(pattern.captures.at(found));
            continue;
        }
        pattern.captures[found] = ++captureCount;
        // Numbers as the tables write them, so a text read in comes back the same.
        expression += isInt(method, found) ? QStringLiteral("(0|-?[1-9][0-9]*)") : QStringLiteral("(.+?)");
    }
    expression += QRegularExpression::escape(literal);
    pattern.literalLength += literal.size();
    pattern.expression = QRegularExpression(
        QStringLiteral("\\A(?:") + expression + QStringLiteral(")\\z"), QRegularExpression::DotMatchesEverythingOption);
    pattern.expression.optimize();
    return pattern;
}

QString ServiceText::translate(const QString &text, const AppLocalizations &target) const
{
    if (!holdsChinese(text))
        return text;
    const QString whole = translateWhole(text, target);
    if (!whole.isNull())
        return whole;

    // "head: detail", the way the services join a fixed text and what it is about.
    const qsizetype ascii = text.indexOf(QLatin1String(": "));
    const qsizetype wide = text.indexOf(QChar(0xFF1A)); // "："
    const qsizetype at = ascii < 0 ? wide : wide < 0 ? ascii : std::min(ascii, wide);
    if (at < 0)
        return text;
    const qsizetype separator = at == ascii ? 2 : 1;
    return translate(text.left(at), target) + text.mid(at, separator) + translate(text.mid(at + separator), target);
}

QString ServiceText::translateWhole(const QString &text, const AppLocalizations &target) const
{
    const auto fixed = m_fixed.constFind(text);
    if (fixed != m_fixed.constEnd())
        return fixed->read(&target).toString();
    for (const Pattern &pattern : m_patterns) {
        const QRegularExpressionMatch match = pattern.expression.match(text);
        if (match.hasMatch())
            return fill(pattern, match, target);
    }
    return QString();
}

QString ServiceText::fill(
    const Pattern &pattern, const QRegularExpressionMatch &match, const AppLocalizations &target) const
{
    QVariantList values;
    for (int a = 0; a < pattern.captures.size(); ++a) {
        const int capture = pattern.captures.at(a);
        const QString captured = capture > 0 ? match.captured(capture) : QString();
        if (isInt(pattern.method, a))
            values.append(captured.toLongLong());
        else
            values.append(translate(captured, target));
    }
    return call(pattern.method, target, values);
}
