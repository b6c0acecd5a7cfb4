#pragma once

#include "database/models/otp_data.h"
#include "foundation/runtime/periodic_timer.h"
#include "foundation/runtime/quorvan_error.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quorvan {

// A one-time code cannot be computed (a secret that is not Base32).
class OtpError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

enum class OtpHash { sha1, sha256, sha512 };

// One tick of a live code.
struct OtpCodeUpdate {
    QString code;
    int remainingSeconds = 0;
    int period = 30;
    bool operator==(const OtpCodeUpdate&) const = default;
};

// A running code stream: one update per second while it exists; destroying it stops the timer.
class OtpCodeWatch {
  public:
    using Listener = std::function<void(const OtpCodeUpdate&)>;
    virtual ~OtpCodeWatch() = default;
};

// One-time codes (HOTP, RFC 4226; TOTP, RFC 6238) computed on the device from the stored secret.
// Holds no state beyond its clock and timer source; every view makes its own.
class TotpService {
  public:
    using Clock = std::function<qint64()>; // milliseconds since the Unix epoch

    explicit TotpService(Clock clock = {}, PeriodicTimerFactory timers = {});

    // The code for now; throws OtpError when the secret is not Base32.
    QString generateCode(const QString& secret, int digits, int period, const QString& algorithm) const;
    // Code and remaining seconds from one reading of the clock.
    OtpCodeUpdate currentUpdate(const QString& secret, int digits, int period,
                                const QString& algorithm) const;
    // Nothing is computed until this is called; then `listener` gets an update every second,
    // the first one second from now. A secret that fails gives no updates.
    std::unique_ptr<OtpCodeWatch> watchCode(const QString& secret, int digits, int period,
                                            const QString& algorithm, OtpCodeWatch::Listener listener) const;

    static QString codeAt(const QString& secret, int digits, int period, const QString& algorithm,
                          qint64 msSinceEpoch);
    static QString hotp(const QByteArray& key, quint64 counter, int digits, OtpHash hash);
    static int remainingSeconds(qint64 msSinceEpoch, int period);
    static OtpHash mapAlgorithm(const QString& name);
    // Stored values out of range are kept as they are but computed with the defaults.
    static int effectiveDigits(int digits);
    static int effectivePeriod(int period);

    // Upper-cases, drops spaces, pads with "=" to a multiple of eight and decodes (RFC 4648).
    static std::optional<QByteArray> decodeBase32(const QString& secret);
    static bool isValidSecret(const QString& text);
    // An otpauth://totp URI with a secret, or none.
    static std::optional<OtpData> parseOtpUri(const QString& text);
    // The parameters an otp field's stored text names: its JSON, or what an import or an older
    // version left there as it came (an otpauth://totp URI, a bare Base32 secret with the
    // defaults); none for anything else.
    static std::optional<OtpData> parseFieldValue(const QString& text);

    qint64 now() const;

  private:
    Clock m_clock;
    PeriodicTimerFactory m_timers;
};

} // namespace quorvan
