/*
 * Fills two sets of sender ids from the active rows of the paired devices and sharing contacts,
 * and reads them again when either table changes. reload() collects into local sets and moves them
 * into place after both reads have succeeded, so a look-up between the reads still sees the former
 * copy.
 */
#include "services/sync/server/known_sync_senders.h"

#include "database/db/app_database.h"
#include "store/sync/sync_log.h"

#include <QCoro/QCoroFuture>

namespace quorvan::sync {

KnownSyncSenders::KnownSyncSenders(db::AppDatabase& database, QObject* parent)
    : QObject(parent), m_database(database)
{
}

void KnownSyncSenders::start()
{
    // A repeated start() reads the tables again but does not register a second watch.
    if (!m_following) {
        m_following = true;
        m_database.watch({QStringLiteral("allowed_devices"), QStringLiteral("sharing_contacts")}, this,
                         [this] { m_tasks.start(reload(), "reading paired devices and contacts"); });
    }
    m_tasks.start(reload(), "reading paired devices and contacts");
}

QCoro::Task<void> KnownSyncSenders::reload()
{
    const auto alive = m_tasks.renew("reload");
    QSet<QString> devices;
    QSet<QString> contacts;
    try {
        for (const db::AllowedDevice& d :
             co_await m_database.allowedDevices().select(QStringLiteral("is_active = 1"))) {
            devices.insert(d.deviceId);
        }
        alive.check();
        for (const db::SharingContact& c :
             co_await m_database.sharingContacts().select(QStringLiteral("is_active = 1"))) {
            contacts.insert(c.contactId);
        }
    } catch (const TaskCancelled&) {
        // A cancelled reload is no failed read, so it leaves without the warning below.
        throw;
    } catch (const std::exception& e) {
        // The copy read last stays; the gate still checks every sender against the tables.
        alive.check();
        qCWarning(lcSync) << "KnownSyncSenders: reading the paired devices failed:" << e.what();
        co_return;
    }
    alive.check();
    m_devices = std::move(devices);
    m_contacts = std::move(contacts);
}

} // namespace quorvan::sync
