/*
 * Builds one vault's sharing objects, then connects them with callbacks, several of which lead
 * from an object to one made after it. A contact's ping thus travels from the manager to the file
 * drains, and an item's deletion from the items repository to the revocation. Several callbacks
 * hold raw pointers, so the destructor clears them before it releases anything. The flows read
 * presence through one slot, whose source can change while they run.
 */
#include "services/sharing/sharing_services.h"

#include "services/sharing/sharing_log.h"
#include "services/sync/sync_crypto_service.h"
#include "store/repositories/items_repository.h"

#include <QPointer>

namespace quorvan::sharing {

namespace {

// The ping of a share sync is a courtesy: its failure does not fail the run.
QCoro::Task<void> pingQuietly(SharedFileDrains* drains, QString contactId)
{
    try {
        co_await drains->sendSyncPingToContact(contactId);
    } catch (const std::exception& e) {
        qCDebug(lcSharing).noquote() << "Sharing: ping to " + contactId +
                                            " failed: " + QString::fromUtf8(e.what());
    }
}

} // namespace

// Members are initialised in the order the header declares them, whatever the order here. m_books
// needs m_contacts, and m_engine needs m_syncCrypto and m_transport, so these must stay declared
// first.
SharingServices::SharingServices(SharingInputs in)
    : m_syncCrypto(std::make_unique<sync::SyncCryptoService>(in.crypto, in.rsa)),
      m_transport(std::make_unique<HttpSharingTransport>()),
      m_repository(std::make_unique<SharingRepository>(in.database)),
      m_contacts(std::make_unique<SharingContactsRegistry>(in.database)),
      m_books(std::make_unique<SharingBookkeeping>(in.database, in.changeLog, in.device, *m_contacts,
                                                   std::move(in.syncHooks))),
      m_engine(std::make_unique<SharingEngine>(in.crypto, *m_syncCrypto, in.device, *m_transport))
{
    VaultFilesRepository* files = in.files;
    SharingContext context{in.database, *m_repository, *m_contacts,  *m_books,
                           *m_engine,   *m_transport,  in.items,     in.device,
                           m_presence,  in.dataKey,    in.userEmail, [files] { return files; }};
    m_reach = std::make_unique<SharingReach>(context);
    // The engine exists before the reach, so it gets this link afterwards; the raw pointer holds
    // until the destructor clears the observer.
    m_engine->setOutcomeObserver([reach = m_reach.get()](const QString& contactId, ShareSendOutcome outcome) {
        reach->noteSharingOutcome(contactId, outcome);
    });
    m_sender = std::make_unique<SharingSender>(context, *m_reach);
    m_revocation = std::make_unique<ShareRevocation>(context, *m_reach);
    m_manager = std::make_unique<SharingManager>(context, *m_reach, *m_sender, *m_revocation);
    m_contactSync = std::make_unique<ContactShareSync>(context, *m_reach, *m_sender);
    m_fileDrains = std::make_unique<SharedFileDrains>(context, *m_reach);
    // A ping says the sender holds files for us; a manual one also asks for our shares back.
    m_manager->setPingHandler(
        [sync = m_contactSync.get(), drains = m_fileDrains.get()](const QString& contactId, bool manual) {
            drains->startDrainFromContact(contactId);
            if (manual) {
                sync->reciprocateManualSharingPing(contactId);
            }
        });
    m_manager->setFilesAppliedHandler([drains = m_fileDrains.get()](const SharingContact& sender) {
        drains->startDrainFromContact(sender.contactId);
    });
    // A user-started share sync or the one after pairing pings the contact and pulls its files.
    m_contactSync->setPingStep([drains = m_fileDrains.get()](QString contactId) {
        return pingQuietly(drains, std::move(contactId));
    });
    // Unlike the ping, a failed drain is not caught here and reaches whoever awaits the step.
    m_contactSync->setFileDrainStep([drains = m_fileDrains.get()](QString contactId) {
        return drains->drainSharedFilesFromContact(contactId);
    });
    // Whichever screen deleted an item, its own shares are revoked and those received declined
    // here, and only here.
    QObject::connect(&in.items, &ItemsRepository::itemDeleted, m_revocation.get(),
                     [revocation = m_revocation.get()](const QString& itemId) {
                         // The raw pointer holds here because m_revocation is also the
                         // connection's context object: Qt drops the connection when it is
                         // destroyed.
                         revocation->startRevokingSharesForDeletedItem(itemId);
                     });
    m_manager->setReceivedShareDropper(
        [revocation = QPointer<ShareRevocation>(m_revocation.get())](SharedItem share) -> QCoro::Task<void> {
            if (revocation) {
                co_await revocation->dropReceivedShareRetainingItem(std::move(share));
            }
        });
    // Without settings there is no removal queue: the handler stays unset and the gateways below
    // receive a null pointer.
    if (in.settings) {
        m_connectionRemoval =
            std::make_unique<ConnectionRemoval>(context, *m_reach, *m_revocation, *in.settings);
        m_manager->setConnectionRemovedHandler(
            [removal = QPointer<ConnectionRemoval>(m_connectionRemoval.get())](
                const QString& senderId, std::optional<qint64> removedAt, bool repairedSince) {
                if (removal) {
                    removal->startHandlingConnectionRemoved(senderId, removedAt, repairedSince);
                }
            });
    }
    m_gateways = std::make_unique<SharingGateways>(in.database, *m_repository, *m_contacts, *m_books,
                                                   in.device, m_connectionRemoval.get());
    // Asks for the key at each call instead of once: the answer is false while the key is null.
    m_gateways->setCanTearDown([key = in.dataKey] { return key() != nullptr; });
    m_cleanup = std::make_unique<ShareCleanup>(context, *m_reach, in.settings);
}

int SharingServices::cancelRequests()
{
    return m_transport->cancelAll();
}

SharingServices::~SharingServices()
{
    // Callbacks go first, so that nothing released below can be called through them. Users then go
    // before what they were built from: m_manager before m_revocation and m_sender, and these
    // before m_reach. m_transport and m_syncCrypto are left to member destruction after this body,
    // when m_engine, which was given both, is gone.
    m_engine->setOutcomeObserver({});
    m_manager->setConnectionRemovedHandler({});
    m_manager->setReceivedShareDropper({});
    m_manager->setPingHandler({});
    m_manager->setFilesAppliedHandler({});
    m_contactSync->setPingStep({});
    m_contactSync->setFileDrainStep({});
    m_fileDrains.reset();
    m_cleanup.reset();
    m_gateways.reset();
    m_connectionRemoval.reset();
    m_contactSync.reset();
    m_manager.reset();
    m_revocation.reset();
    m_sender.reset();
    m_reach.reset();
    m_engine.reset();
    m_books.reset();
    m_contacts.reset();
    m_repository.reset();
}

void SharingServices::setPresence(SharingPresence* presence)
{
    // Null brings back the empty presence. The slot itself stays, so references to it remain
    // valid, but it does not own what it points to: pass null before that object goes.
    m_presence.current = presence ? presence : &m_presence.none;
}

} // namespace quorvan::sharing
