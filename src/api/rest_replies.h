#pragma once

#include "net/rest_result.h"

#include <QJsonObject>
#include <QString>

#include <chrono>

// What the REST clients share in reading a reply.
namespace RestReplies {

// The refusal for an accepted reply whose body is no JSON object.
inline const QString kNotJsonObject = QStringLiteral("服务器响应格式错误");
FailureText notJsonObject();

// How long a REST call may take before it ends unanswered.
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(30);

// An accepted reply's JSON object, or the refusal.
RestResult<QJsonObject> objectFrom(const QString &body);

// The result as it came, with a refusal logged after logPrefix.
RestResult<QJsonObject> logged(const QString &logPrefix, RestResult<QJsonObject> result);

} // namespace RestReplies
