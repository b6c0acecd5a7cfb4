/*
 * Builds one-time password parameters from an otpauth URI or from stored JSON, and writes them
 * back as JSON. The URI path goes through formFields for the query and a separate decoding of the
 * label, then fills gaps with defaults. The JSON path checks each member's type through
 * typedMember. Both report bad input as ItemStoreError, but only the URI path insists on a secret.
 */
#include "database/models/otp_data.h"

#include "database/models/item_store_error.h"

#include <nlohmann/json.hpp>

#include <QHash>

namespace quorvan {

namespace {

using Json = nlohmann::ordered_json;

// Form-field decoding: "+" is a space, percent escapes are UTF-8.
QHash<QString, QString> formFields(const QString& encodedQuery)
{
    QHash<QString, QString> out;
    const auto pairs = encodedQuery.split(QLatin1Char('&'), Qt::SkipEmptyParts);
    for (const auto& pair : pairs) {
        const int eq = pair.indexOf(QLatin1Char('='));
        auto decode = [](QString part) {
            // Plus signs are replaced before percent decoding, so an escaped one survives:
            // "a%2Bb+c" becomes "a+b c". The other order would turn both into spaces.
            part.replace(QLatin1Char('+'), QLatin1Char(' '));
            return QString::fromUtf8(QByteArray::fromPercentEncoding(part.toUtf8()));
        };
        const QString name = decode(eq < 0 ? pair : pair.left(eq));
        // The first occurrence of a repeated name wins. A name without "=" is kept with a null
        // value, so contains() still finds it.
        if (!out.contains(name)) {
            out.insert(name, eq < 0 ? QString() : decode(pair.mid(eq + 1)));
        }
    }
    return out;
}

// A missing name looks up as an empty string, which fails to parse just like "abc" or a number too
// large for int; each of these gives the fallback.
int intOr(const QHash<QString, QString>& params, const QString& name, int fallback)
{
    bool ok = false;
    const int value = params.value(name).toInt(&ok, 10);
    return ok ? value : fallback;
}

// Absent and null members both give nullopt, leaving the default to the caller. A present member
// of the wrong type throws, and 6.0 counts as wrong for an integer because JSON parsing makes it a
// floating-point number.
template <typename T> std::optional<T> typedMember(const Json& object, const char* name)
{
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    if constexpr (std::is_same_v<T, int>) {
        if (!it->is_number_integer()) {
            throw ItemStoreError(
                QStringLiteral("OTP member \"%1\" is not an integer").arg(QLatin1String(name)));
        }
        return it->get<int>();
    } else {
        if (!it->is_string()) {
            throw ItemStoreError(
                QStringLiteral("OTP member \"%1\" is not a string").arg(QLatin1String(name)));
        }
        return QString::fromStdString(it->get<std::string>());
    }
}

} // namespace

OtpData OtpData::fromUri(const QUrl& uri)
{
    if (uri.scheme().compare(QLatin1String("otpauth"), Qt::CaseInsensitive) != 0) {
        throw ItemStoreError(QStringLiteral("Invalid OTP URI scheme: ") + uri.scheme());
    }
    const QString host = uri.host(QUrl::FullyDecoded).toLower();
    if (host != QLatin1String("totp")) {
        throw ItemStoreError(QStringLiteral("Only TOTP is supported, got: ") + host);
    }
    // The query is taken still encoded so that formFields can split it first: "issuer=A%26B" stays
    // one pair and yields "A&B".
    const auto params = formFields(uri.query(QUrl::FullyEncoded));
    const QString rawSecret = params.value(QStringLiteral("secret"));
    if (rawSecret.isEmpty()) {
        throw ItemStoreError(QStringLiteral("Secret is required in OTP URI"));
    }
    QString label = uri.path(QUrl::FullyEncoded);
    if (label.startsWith(QLatin1Char('/'))) {
        label.remove(0, 1);
    }
    // Decoding comes before the search for the colon, so an escaped separator works too:
    // "/Bank%3A%20ann" gives issuer "Bank" and account "ann". A "+" in the label is kept, unlike
    // in the query.
    label = QString::fromUtf8(QByteArray::fromPercentEncoding(label.toUtf8()));

    OtpData out;
    const bool hasIssuerParam = params.contains(QStringLiteral("issuer"));
    const int colon = label.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        // The issuer parameter takes precedence over the label's prefix whenever it is present,
        // even when empty.
        out.issuer = hasIssuerParam ? params.value(QStringLiteral("issuer")) : label.left(colon).trimmed();
        out.accountName = label.mid(colon + 1).trimmed();
    } else {
        if (hasIssuerParam) {
            out.issuer = params.value(QStringLiteral("issuer"));
        }
        const QString account = label.trimmed();
        // Without a colon, a blank label leaves accountName unset, and toJson then omits the
        // member.
        if (!account.isEmpty()) {
            out.accountName = account;
        }
    }
    // Secrets are often written in groups; "abcd efgh" is stored as "ABCDEFGH".
    out.secret = rawSecret.toUpper().remove(QLatin1Char(' '));
    out.digits = intOr(params, QStringLiteral("digits"), 6);
    out.period = intOr(params, QStringLiteral("period"), 30);
    if (params.contains(QStringLiteral("algorithm"))) {
        out.algorithm = params.value(QStringLiteral("algorithm")).toUpper();
    }
    return out;
}

OtpData OtpData::fromJson(const Json& object)
{
    if (!object.is_object()) {
        throw ItemStoreError(QStringLiteral("OTP parameters are not a JSON object"));
    }
    OtpData out;
    // A missing secret is tolerated here and becomes an empty string, unlike in fromUri.
    out.secret = typedMember<QString>(object, "secret").value_or(QString());
    out.issuer = typedMember<QString>(object, "issuer");
    out.accountName = typedMember<QString>(object, "accountName");
    out.digits = typedMember<int>(object, "digits").value_or(6);
    out.period = typedMember<int>(object, "period").value_or(30);
    out.algorithm = typedMember<QString>(object, "algorithm").value_or(QStringLiteral("SHA1"));
    return out;
}

// Unset optionals are left out instead of written as null, while digits, period and algorithm are
// written even at their defaults. Reading the result back with fromJson gives an equal value.
Json OtpData::toJson() const
{
    Json out = Json::object();
    out["secret"] = secret.toStdString();
    if (issuer) {
        out["issuer"] = issuer->toStdString();
    }
    if (accountName) {
        out["accountName"] = accountName->toStdString();
    }
    out["digits"] = digits;
    out["period"] = period;
    out["algorithm"] = algorithm.toStdString();
    return out;
}

QString OtpData::toFieldValue() const
{
    return QString::fromStdString(toJson().dump());
}

} // namespace quorvan
