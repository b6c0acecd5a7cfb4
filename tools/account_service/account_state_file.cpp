/*
 * Keeps the account state in one file and remembers in m_written the encoding last read or
 * written, so that saving unchanged state does not touch the disk. load has to come before save:
 * it creates a missing file, or sets m_written from an existing one. A file that cannot be read,
 * decoded or replaced is reported as an AccountStateError naming the path.
 */
#include "account_state_file.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <sys/stat.h>

namespace quorvan::account_service {

AccountStateFile::AccountStateFile(QString path) : m_path(std::move(path)) {}

AccountState AccountStateFile::load()
{
    if (!QFileInfo::exists(m_path)) {
        AccountState empty;
        save(empty);
        return empty;
    }
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw AccountStateError(
            QStringLiteral("Cannot read the account state file %1: %2").arg(m_path, file.errorString()));
    }
    const QByteArray document = file.readAll();
    // readAll returns what it got before an error, so the error state is what tells a cut-off read
    // from a complete one.
    if (file.error() != QFileDevice::NoError) {
        throw AccountStateError(
            QStringLiteral("Cannot read the account state file %1: %2").arg(m_path, file.errorString()));
    }
    try {
        AccountState state = decodeState(document);
        // The state encoded anew, not the bytes just read: a file that differs only in spacing is
        // left alone until the state changes.
        m_written = encodeState(state);
        return state;
    } catch (const AccountStateError& e) {
        throw AccountStateError(QStringLiteral("The account state file %1 is damaged (%2); "
                                               "move it away to start with no accounts")
                                    .arg(m_path, e.message()));
    }
}

void AccountStateFile::save(const AccountState& state)
{
    const QByteArray document = encodeState(state);
    if (document == m_written) {
        return;
    }
    QSaveFile file(m_path);
    const auto failed = [&](const QString& reason) {
        return AccountStateError(
            QStringLiteral("Cannot write the account state file %1: %2").arg(m_path, reason));
    };
    if (!file.open(QIODevice::WriteOnly)) {
        throw failed(file.errorString());
    }
    // Owner-only before the first byte, whatever the umask; the rename keeps this mode.
    if (::fchmod(file.handle(), S_IRUSR | S_IWUSR) != 0) {
        throw failed(QStringLiteral("cannot restrict its permissions"));
    }
    // QSaveFile writes to a temporary file and commit renames it over the old one, so a failure up
    // to here leaves the old content in place.
    if (file.write(document) != document.size() || !file.commit()) {
        throw failed(file.errorString());
    }
    // Set after the commit, so that a failed save is tried again by the next one.
    m_written = document;
}

} // namespace quorvan::account_service
