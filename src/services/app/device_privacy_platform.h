#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace quorvan {

// Clipboard work for sensitive copies. Keeps only a SHA-256 fingerprint of the last text it
// copied, never the text.
class DevicePrivacyPlatform {
  public:
    virtual ~DevicePrivacyPlatform() = default;

    // Puts the text on the clipboard as plain text and keeps its fingerprint.
    virtual QCoro::Task<void> copySensitive(QString text);
    // Empties the clipboard when it still holds the copied text; true when it did.
    virtual QCoro::Task<bool> clearIfUnchanged();

    bool holdsFingerprint() const { return m_fingerprint.has_value(); }
    static QString fingerprint(const QString& text);

  private:
    std::optional<QString> m_fingerprint;
};

} // namespace quorvan
