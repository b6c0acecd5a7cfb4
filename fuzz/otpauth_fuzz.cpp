#include "database/models/item_payload.h"
#include "database/models/otp_data.h"
#include "fuzz_target.h"

#include <QUrl>

using namespace quorvan;

// otpauth:// URIs from QR codes and pasted text, and the stored OTP field form.
QUORVAN_FUZZ_TARGET(otpauth)
{
    const QByteArray bytes = fuzz::bytesOf(data, size);
    fuzz::refusing([&] {
        const OtpData otp = OtpData::fromUri(QUrl(QString::fromUtf8(bytes)));
        OtpData::fromJson(otp.toJson());
        otp.toFieldValue();
    });
    fuzz::refusing([&] {
        const auto json = parseJsonBytes(bytes);
        if (json && json->is_object()) {
            OtpData::fromJson(*json);
        }
    });
    return 0;
}
