/*
 * Copies sensitive text and later clears it, using the stored fingerprint to tell whether the
 * clipboard still holds that text.
 */
#include "services/app/device_privacy_platform.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QGuiApplication>

#include <stdexcept>

namespace quorvan {

namespace {

QClipboard& clipboard()
{
    QClipboard* c = QGuiApplication::clipboard();
    if (!c) {
        throw std::runtime_error("no clipboard");
    }
    return *c;
}

} // namespace

QString DevicePrivacyPlatform::fingerprint(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QCoro::Task<void> DevicePrivacyPlatform::copySensitive(QString text)
{
    clipboard().setText(text, QClipboard::Clipboard);
    m_fingerprint = fingerprint(text);
    co_return;
}

QCoro::Task<bool> DevicePrivacyPlatform::clearIfUnchanged()
{
    if (!m_fingerprint) {
        co_return false;
    }
    const QString expected = *m_fingerprint;
    // Dropped before the clipboard is looked at, so each copy gets one attempt; a second call
    // returns false without touching the clipboard.
    m_fingerprint.reset();
    const QString current = clipboard().text(QClipboard::Clipboard);
    // An empty clipboard counts as not cleared, even when the copied text was itself empty.
    if (!current.isEmpty() && fingerprint(current) == expected) {
        clipboard().setText(QString(), QClipboard::Clipboard);
        co_return true;
    }
    co_return false;
}

} // namespace quorvan
