#include "fuzz_target.h"
#include "services/app/app_update_service.h"

using namespace quorvan;

// The update feed, and its version compared with a version from the first line.
QUORVAN_FUZZ_TARGET(update_feed)
{
    const auto parts = fuzz::splitFirstLine(fuzz::bytesOf(data, size));
    const QString installed = QString::fromUtf8(parts.first);
    const QByteArray& rest = parts.second;
    AppUpdateService::compareVersions(installed, QString::fromUtf8(rest));
    fuzz::refusing([&] {
        const CustomUpdateConfig config = CustomUpdateConfig::fromJson(rest);
        AppUpdateService::isCustomUpdateAvailable(config, installed, 7);
    });
    return 0;
}
