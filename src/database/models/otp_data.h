#pragma once

#include <QString>
#include <QUrl>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace quorvan {

// Parameters of one time-based one-time password, as stored in an otp field.
struct OtpData {
    QString secret;
    std::optional<QString> issuer;
    std::optional<QString> accountName;
    int digits = 6;
    int period = 30;
    QString algorithm = QStringLiteral("SHA1");

    // Throws ItemStoreError with a readable message for a URI that is not otpauth://totp with a secret.
    static OtpData fromUri(const QUrl& uri);
    // Throws ItemStoreError when a member has the wrong JSON type.
    static OtpData fromJson(const nlohmann::ordered_json& object);
    nlohmann::ordered_json toJson() const;
    // Compact JSON text, the value of an otp field.
    QString toFieldValue() const;

    bool operator==(const OtpData&) const = default;
};

} // namespace quorvan
