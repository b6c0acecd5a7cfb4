#pragma once

#include "database/models/vault_item.h"

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <optional>

namespace quorvan {

enum class LaunchType { url, email };

// Whether a whole, unchanged value is an e-mail address (tested first) or a web address.
std::optional<LaunchType> launchableType(const QString& value);
// The same for a field's value, except that a user name which reads like a domain ("alice.dev")
// is a name, not an address to open.
std::optional<LaunchType> launchableType(const VaultItemField& field);
// The address a launchable value opens ("mailto:" or "https://" put in front when missing);
// none when the value is not launchable or does not parse.
std::optional<QUrl> launchAddress(const QString& value);
// The glyph shown in place of an empty label.
QString unlabeledFieldIcon(FieldType type, const QString& value);

// Date, time and date-time values of the read view under the date-format setting ("system" or
// a CLDR pattern); `interfaceLocale` is the interface language, patterns use "en_US". The raw
// value when it does not parse as ISO-8601.
QString readViewDateText(FieldType type, const QString& value, const QString& dateFormat,
                         const QString& interfaceLocale);
QString formatReadDate(const QDateTime& local, bool showTime, const QString& dateFormat,
                       const QString& interfaceLocale);
QString formatReadTime(const QDateTime& local, const QString& dateFormat, const QString& interfaceLocale);

// The due instant of a task value: "dueDate" as milliseconds, decimal text or ISO-8601 text,
// else a legacy "due" ISO-8601 text; none without one.
std::optional<QDateTime> taskDueTime(const QString& taskValue);

} // namespace quorvan
