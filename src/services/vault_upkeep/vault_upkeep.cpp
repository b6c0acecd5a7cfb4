/*
 * Runs two background jobs on an unlocked vault: a sweep that re-seals items and a rebuild of the
 * search index. Both classes take the same path: a change of the auth service reaches
 * onAuthChanged, which starts run when the vault is open and the job is neither done nor running,
 * and run reports through finished. A successful run is remembered until sign-out, while a failed
 * one is tried again on a later change that finds the vault open.
 */
#include "services/vault_upkeep/vault_upkeep.h"

#include "services/app/auth_service.h"
#include "store/records/search_index_service.h"

#include <QLoggingCategory>

namespace quorvan {

namespace {
Q_LOGGING_CATEGORY(lcUpkeep, "quorvan.upkeep")

bool vaultOpen(const AuthService& auth)
{
    return auth.isAuthenticated() && !auth.isLocked() && auth.dataKey();
}
} // namespace

ItemBindingUpgrade::ItemBindingUpgrade(AuthService& auth, Sweep sweep, QObject* parent)
    : QObject(parent), m_auth(&auth), m_sweep(std::move(sweep))
{
    m_connection = connect(&auth, &AuthService::changed, this, &ItemBindingUpgrade::onAuthChanged);
    // The vault may already be open, and then no change signal would come to start the sweep.
    onAuthChanged();
}

void ItemBindingUpgrade::dispose()
{
    disconnect(m_connection);
}

void ItemBindingUpgrade::onAuthChanged()
{
    if (!m_auth) {
        return;
    }
    if (!m_auth->isAuthenticated()) {
        // Only sign-out clears the flag; locking and unlocking within one session does not repeat
        // a finished sweep.
        m_done = false;
        return;
    }
    if (vaultOpen(*m_auth) && !m_done && !m_running && m_sweep) {
        m_tasks.start(run(), "re-sealing the items");
    }
}

QCoro::Task<> ItemBindingUpgrade::run()
{
    const auto alive = m_tasks.guard();
    // Set before the first suspension, so a change signal during the sweep starts no second one.
    m_running = true;
    bool success = false;
    try {
        // The lambda gets its own copy and reads no member of an object that may go while the
        // sweep runs.
        Sweep sweep = m_sweep;
        auto loan = m_auth->withDataKey(
            [sweep](SecretKeyPtr key) -> QCoro::Task<int> { co_return co_await sweep(key); });
        const int count = co_await loan;
        success = true;
        if (count > 0) {
            qCInfo(lcUpkeep) << "ItemBindingUpgrade: re-sealed" << count << "items";
        }
    } catch (const std::exception& error) {
        qCWarning(lcUpkeep).noquote() << "ItemBindingUpgrade: sweep failed:" << error.what();
    }
    // The object may have been destroyed during the await, so members are touched only past this
    // check.
    if (!alive) {
        co_return;
    }
    m_running = false;
    if (success) {
        m_done = true;
    }
    Q_EMIT finished(success);
}

SearchIndexUpgrade::SearchIndexUpgrade(AuthService& auth, SearchIndexService& search, Rebuild rebuild,
                                       QObject* parent)
    : QObject(parent), m_auth(&auth), m_search(search), m_rebuild(std::move(rebuild))
{
    m_connection = connect(&auth, &AuthService::changed, this, &SearchIndexUpgrade::onAuthChanged);
    onAuthChanged();
}

void SearchIndexUpgrade::dispose()
{
    disconnect(m_connection);
}

void SearchIndexUpgrade::onAuthChanged()
{
    if (!m_auth) {
        return;
    }
    if (!m_auth->dataKey()) {
        // Placed before the sign-in check, so both locking and signing out drop the cached key.
        m_search.clearKeyCache();
    }
    if (!m_auth->isAuthenticated()) {
        m_completed = false;
        return;
    }
    if (vaultOpen(*m_auth) && !m_completed && !m_running && m_rebuild) {
        m_tasks.start(run(), "rebuilding the search index");
    }
}

QCoro::Task<> SearchIndexUpgrade::run()
{
    const auto alive = m_tasks.guard();
    m_running = true;
    bool success = false;
    try {
        const bool pending = co_await m_search.isRebuildPending();
        // With nothing pending the run still succeeds, and the question is not asked again until
        // the next sign-in.
        if (pending && alive) {
            qCInfo(lcUpkeep) << "SearchIndexUpgrade: rebuilding keyed search index";
            Rebuild rebuild = m_rebuild;
            auto loan =
                m_auth->withDataKey([rebuild](SecretKeyPtr key) -> QCoro::Task<> { co_await rebuild(key); });
            co_await loan;
            if (alive) {
                // An exception from the rebuild skips this, so the pending mark stays for a later
                // run.
                co_await m_search.clearRebuildPending();
            }
        }
        success = true;
    } catch (const std::exception& error) {
        qCWarning(lcUpkeep).noquote() << "SearchIndexUpgrade: rebuild failed:" << error.what();
    }
    if (!alive) {
        co_return;
    }
    m_running = false;
    if (success) {
        m_completed = true;
    }
    Q_EMIT finished(success);
}

} // namespace quorvan
