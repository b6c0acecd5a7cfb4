/*
 * Builds the sharing objects in dependency order and takes them apart in reverse. Send outcomes
 * flow from the engine to the reach object, and pings from the manager to the contact sync,
 * through callbacks that hold raw pointers, so the order of destruction matters.
 */
#include "core/sharing/sharing_services.h"

#include "core/sync/sync_crypto_service.h"

namespace quorvan::sharing {

SharingServices::SharingServices(SharingInputs in)
    : m_syncCrypto(std::make_unique<sync::SyncCryptoService>(in.crypto, in.rsa)),
      m_transport(std::make_unique<HttpSharingTransport>()),
      m_repository(std::make_unique<SharingRepository>(in.database)),
      m_contacts(std::make_unique<SharingContactsRegistry>(in.database)),
      m_books(std::make_unique<SharingBookkeeping>(in.database, in.changeLog, in.device, *m_contacts)),
      m_engine(std::make_unique<SharingEngine>(in.crypto, *m_syncCrypto, in.device, *m_transport))
{
    // Copied into a local because the closure below outlives the constructor's parameter `in`.
    VaultFilesRepository* files = in.files;
    SharingContext context{in.database, *m_repository, *m_contacts,  *m_books,
                           *m_engine,   *m_transport,  in.items,     in.device,
                           m_presence,  in.dataKey,    in.userEmail, [files] { return files; }};
    m_reach = std::make_unique<SharingReach>(context);
    m_engine->setOutcomeObserver([reach = m_reach.get()](const QString& contactId, ShareSendOutcome outcome) {
        reach->noteSharingOutcome(contactId, outcome);
    });
    m_sender = std::make_unique<SharingSender>(context, *m_reach);
    m_manager = std::make_unique<SharingManager>(context, *m_reach, *m_sender);
    m_contactSync = std::make_unique<ContactShareSync>(context, *m_reach, *m_sender);
    // Only manual pings are answered; for an automatic ping the handler does nothing.
    m_manager->setPingHandler([sync = m_contactSync.get()](const QString& contactId, bool manual) {
        if (manual) {
            sync->reciprocateManualSharingPing(contactId);
        }
    });
}

SharingServices::~SharingServices()
{
    // Cleared first because the observer points to m_reach, which is destroyed before the engine.
    // The transport and the sync crypto, which the engine was given by reference, go later with
    // the remaining members.
    m_engine->setOutcomeObserver({});
    m_contactSync.reset();
    m_manager.reset();
    m_sender.reset();
    m_reach.reset();
    m_engine.reset();
    m_books.reset();
    m_contacts.reset();
    m_repository.reset();
}

void SharingServices::setPresence(SharingPresence* presence)
{
    // Null selects the built-in `none` object, so `current` points to an object either way.
    m_presence.current = presence ? presence : &m_presence.none;
}

} // namespace quorvan::sharing
