/*
 * Turns a stored Base32 secret into time-based one-time codes and reads such secrets from the
 * forms a field may hold. Each code takes one path: codeAt decodes the secret, divides the time by
 * the period to get a counter, and hotp signs that counter and cuts the digits out of the result.
 * Out-of-range digits and periods are replaced by defaults at the point of use, so code and
 * countdown agree on the period. A watch repeats codeAt on a timer it owns, working from copies of
 * its inputs and of the clock.
 */
#include "services/app/totp_service.h"

#include "foundation/utils/json_input.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QUrl>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace quorvan {

namespace {

constexpr int kDefaultDigits = 6;
constexpr int kDefaultPeriod = 30;
// The truncated value in hotp has 31 bits, at most 2147483647, so more than ten digits could only
// add leading zeros.
constexpr int kMaxDigits = 10;

// Ticks on the clock's whole seconds, so every card showing a code counts down in step with the
// others and with the code itself, whenever it started; each tick re-aims at the next second, so
// a late or early timer does not drift.
class TimerWatch : public OtpCodeWatch {
  public:
    TimerWatch(std::unique_ptr<PeriodicTimer> timer, TotpService::Clock clock,
               std::function<void(qint64)> onTick)
        : m_timer(std::move(timer)), m_clock(std::move(clock)), m_onTick(std::move(onTick))
    {
        schedule(m_clock());
    }
    // The timer's callback captures this, so the timer is stopped before the members it uses go
    // away.
    ~TimerWatch() override { m_timer->stop(); }

  private:
    void schedule(qint64 at)
    {
        // The second modulo keeps the result in 0 to 999 for times before the epoch too: 12345
        // gives 345 and a wait of 655 ms, -250 gives 750 and a wait of 250 ms. On an exact second
        // the wait is a full 1000 ms, never zero.
        const qint64 into = ((at % 1000) + 1000) % 1000;
        m_timer->start(std::chrono::milliseconds(1000 - into), [this] {
            const qint64 now = m_clock();
            m_onTick(now);
            schedule(now);
        });
    }

    std::unique_ptr<PeriodicTimer> m_timer;
    TotpService::Clock m_clock;
    std::function<void(qint64)> m_onTick;
};

const EVP_MD* digestFor(OtpHash hash)
{
    switch (hash) {
    case OtpHash::sha256:
        return EVP_sha256();
    case OtpHash::sha512:
        return EVP_sha512();
    case OtpHash::sha1:
        break;
    }
    return EVP_sha1();
}

} // namespace

TotpService::TotpService(Clock clock, PeriodicTimerFactory timers)
    : m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentMSecsSinceEpoch(); })),
      m_timers(timers ? std::move(timers) : qtPeriodicTimers())
{
}

qint64 TotpService::now() const
{
    return m_clock();
}

int TotpService::effectiveDigits(int digits)
{
    return digits >= 1 && digits <= kMaxDigits ? digits : kDefaultDigits;
}

int TotpService::effectivePeriod(int period)
{
    return period > 0 ? period : kDefaultPeriod;
}

// Apart from case the match is exact; any other name, an empty one included, means SHA-1.
OtpHash TotpService::mapAlgorithm(const QString& name)
{
    const QString upper = name.toUpper();
    if (upper == QLatin1String("SHA256")) {
        return OtpHash::sha256;
    }
    if (upper == QLatin1String("SHA512")) {
        return OtpHash::sha512;
    }
    return OtpHash::sha1;
}

std::optional<QByteArray> TotpService::decodeBase32(const QString& secret)
{
    QString text = secret.toUpper();
    text.remove(QLatin1Char(' '));
    // Secrets are often stored without their padding, so it is filled up here; an empty text stays
    // empty and decodes to an empty key, not to a failure.
    while (text.size() % 8 != 0) {
        text.append(QLatin1Char('='));
    }
    QByteArray out;
    quint32 buffer = 0;
    int bits = 0;
    bool padding = false;
    for (const QChar c : std::as_const(text)) {
        if (c == QLatin1Char('=')) {
            padding = true;
            continue;
        }
        if (padding) {
            return std::nullopt; // data after padding
        }
        int value = -1;
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) {
            value = c.unicode() - 'A';
        } else if (c >= QLatin1Char('2') && c <= QLatin1Char('7')) {
            value = c.unicode() - '2' + 26;
        } else {
            return std::nullopt;
        }
        buffer = (buffer << 5) | quint32(value);
        bits += 5;
        // Five bits come in per character and a byte leaves once eight are there. "MY" gives 01100
        // 11000: the first eight bits are the byte 0x66, and the two left over are dropped at the
        // end. At most seven bits wait between characters, so what shifts out of the top of the
        // buffer has already been written.
        if (bits >= 8) {
            bits -= 8;
            out.append(char((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

bool TotpService::isValidSecret(const QString& text)
{
    if (text.isEmpty()) {
        return false;
    }
    QString cleaned = text.toUpper();
    cleaned.remove(QLatin1Char(' '));
    // At least one letter or digit is required, so a text of spaces alone is refused here although
    // decodeBase32 would accept it.
    static const QRegularExpression pattern(QStringLiteral("^[A-Z2-7]+=*$"));
    if (!pattern.match(cleaned).hasMatch()) {
        return false;
    }
    return decodeBase32(cleaned).has_value();
}

std::optional<OtpData> TotpService::parseOtpUri(const QString& text)
{
    const QUrl uri(text.trimmed(), QUrl::StrictMode);
    if (!uri.isValid()) {
        return std::nullopt;
    }
    try {
        return OtpData::fromUri(uri);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<OtpData> TotpService::parseFieldValue(const QString& text)
{
    const QString trimmed = text.trimmed();
    // The first characters decide the form, and a text that fails as that form is not tried as
    // another.
    if (trimmed.startsWith(QLatin1Char('{'))) {
        const auto json = parseJsonInput<nlohmann::ordered_json>(trimmed.toUtf8());
        if (json.is_discarded() || !json.is_object()) {
            return std::nullopt;
        }
        try {
            return OtpData::fromJson(json);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (trimmed.startsWith(QLatin1String("otpauth:"), Qt::CaseInsensitive)) {
        return parseOtpUri(trimmed);
    }
    if (!isValidSecret(trimmed)) {
        return std::nullopt;
    }
    OtpData data;
    // The secret is kept in the cleaned form, upper case without spaces; the other fields stay at
    // OtpData's own defaults.
    data.secret = trimmed.toUpper().remove(QLatin1Char(' '));
    return data;
}

QString TotpService::hotp(const QByteArray& key, quint64 counter, int digits, OtpHash hash)
{
    digits = effectiveDigits(digits);
    std::array<unsigned char, 8> message{};
    // The counter goes in as eight bytes, most significant first, so counter 1 sets only the last
    // byte.
    for (int i = 7; i >= 0; --i) {
        message[size_t(i)] = static_cast<unsigned char>(counter & 0xFF);
        counter >>= 8;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int macLength = 0;
    static const unsigned char kEmpty = 0;
    const auto* keyData = key.isEmpty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.constData());
    if (!HMAC(digestFor(hash), keyData, int(key.size()), message.data(), message.size(), mac.data(),
              &macLength) ||
        macLength < 20) {
        throw OtpError(QStringLiteral("HMAC for the one-time code failed"));
    }
    // The low four bits of the last byte pick a start from 0 to 15. Four bytes are read from
    // there, up to index 18, which the check for at least 20 bytes covers.
    const int offset = mac[macLength - 1] & 0x0F;
    const quint64 binary = (quint64(mac[size_t(offset)] & 0x7F) << 24) |
                           (quint64(mac[size_t(offset + 1)]) << 16) |
                           (quint64(mac[size_t(offset + 2)]) << 8) | quint64(mac[size_t(offset + 3)]);
    // The modulus is 64 bits wide because ten digits need 10000000000. With six digits, 1234007089
    // leaves 7089, which is padded to "007089".
    quint64 modulus = 1;
    for (int i = 0; i < digits; ++i) {
        modulus *= 10;
    }
    return QString::number(binary % modulus).rightJustified(digits, QLatin1Char('0'));
}

int TotpService::remainingSeconds(qint64 msSinceEpoch, int period)
{
    period = effectivePeriod(period);
    const qint64 seconds = msSinceEpoch / 1000;
    qint64 into = seconds % period;
    if (into < 0) {
        into += period;
    }
    // The result runs from the full period down to 1 and is never 0: with a period of 30, second
    // 59 gives 1 and second 60 gives 30.
    return int(period - into);
}

QString TotpService::codeAt(const QString& secret, int digits, int period, const QString& algorithm,
                            qint64 msSinceEpoch)
{
    const auto key = decodeBase32(secret);
    if (!key) {
        throw OtpError(QStringLiteral("The one-time password secret is not valid Base32"));
    }
    const qint64 seconds = msSinceEpoch / 1000;
    // Second 59 with a period of 30 is counter 1. Times before the epoch use counter 0, since a
    // negative quotient would wrap to a huge unsigned number.
    const quint64 counter = seconds < 0 ? 0 : quint64(seconds / effectivePeriod(period));
    return hotp(*key, counter, digits, mapAlgorithm(algorithm));
}

QString TotpService::generateCode(const QString& secret, int digits, int period,
                                  const QString& algorithm) const
{
    return codeAt(secret, digits, period, algorithm, now());
}

OtpCodeUpdate TotpService::currentUpdate(const QString& secret, int digits, int period,
                                         const QString& algorithm) const
{
    // Two readings could straddle a period change and pair an old code with a fresh countdown.
    const qint64 at = now();
    return OtpCodeUpdate{codeAt(secret, digits, period, algorithm, at), remainingSeconds(at, period),
                         effectivePeriod(period)};
}

std::unique_ptr<OtpCodeWatch> TotpService::watchCode(const QString& secret, int digits, int period,
                                                     const QString& algorithm,
                                                     OtpCodeWatch::Listener listener) const
{
    // The lambda holds copies and no reference to the service, so the watch may outlive it. The
    // first update comes at the next whole second, so a display that needs a code at once takes it
    // from currentUpdate.
    return std::make_unique<TimerWatch>(
        m_timers(), m_clock, [secret, digits, period, algorithm, listener](qint64 at) {
            try {
                listener(OtpCodeUpdate{codeAt(secret, digits, period, algorithm, at),
                                       remainingSeconds(at, period), effectivePeriod(period)});
            } catch (const OtpError&) {
                // An unusable secret shows no code; the display says so once.
            }
        });
}

} // namespace quorvan
