#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>

#include <optional>

namespace quorvan {

class AppLocalizations;

struct RecoveryKitDetails {
    std::optional<QString> appVersion;
    std::optional<QString> deviceInfo;
    std::optional<QString> environment;
    std::optional<QString> userEmail;
};

// Writes the recovery kit: a one-page A4 PDF with the recovery key in large type, how to use
// it and a few facts about the device, with the application's fonts embedded. Stateless.
// Built once by the composition root and handed to the screens that write a recovery kit.
class PdfService {
  public:
    QCoro::Task<QByteArray> generateRecoveryKitPdf(QDateTime createdAt, const AppLocalizations& l,
                                                   QString recoveryKey, RecoveryKitDetails details = {});
    QByteArray buildRecoveryKitPdf(const QDateTime& createdAt, const AppLocalizations& l,
                                   const QString& recoveryKey, const RecoveryKitDetails& details);

    // The facts a kit names about the computer it was made on.
    static RecoveryKitDetails thisDeviceDetails();

    static QString formatRecoveryKey(const QString& key);
    static QString obfuscateEmail(const QString& email);
    static QString formatDateTime(const QDateTime& time, const QString& localeName);
};

} // namespace quorvan
