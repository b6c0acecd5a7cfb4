#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace quorvan {

// A list of device ids as a setting keeps it: a JSON list of strings. Every such setting is read
// and written here, so that each treats a damaged value alike.
struct DeviceIdList {
    // Text that is no JSON list reads as none; an entry that is no non-empty string is passed
    // over. Each id once, in the stored order.
    static QStringList read(const std::optional<QString>& text);
    // Each non-empty id once, in the given order; "[]" for none.
    static QString write(const QStringList& ids);
};

} // namespace quorvan
