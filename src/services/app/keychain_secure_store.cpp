/*
 * Runs each store operation as one QtKeychain job: makeJob sets it up, runJob starts it and waits
 * for its finished signal, and the caller then reads the job's error. A missing entry is a normal
 * outcome for reading and removing; other errors become SecureStoreError.
 */
#include "services/app/keychain_secure_store.h"

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

#include <memory>

namespace quorvan {

namespace {

struct JobDeleter {
    // The coroutine may resume from inside the job's own finished signal, where deleting the
    // sender at once would be unsafe.
    void operator()(QKeychain::Job* job) const { job->deleteLater(); }
};

template <typename JobType>
std::unique_ptr<JobType, JobDeleter> makeJob(const QString& service, const QString& key)
{
    std::unique_ptr<JobType, JobDeleter> job(new JobType(service));
    // Otherwise the job would delete itself after finishing, while its error and text are still to
    // be read and the unique_ptr still owns it.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

QCoro::Task<> runJob(QKeychain::Job* job)
{
    job->start();
    // The wait begins after start(), so it relies on the signal arriving later from the event
    // loop.
    co_await qCoro(job, &QKeychain::Job::finished);
}

[[noreturn]] void fail(const char* operation, const QKeychain::Job& job)
{
    // The key name is not secret, the value never reaches this text.
    throw SecureStoreError(
        QStringLiteral("Secure store %1 failed: %2").arg(QString::fromLatin1(operation), job.errorString()));
}

} // namespace

KeychainSecureStore::KeychainSecureStore(QString serviceName) : m_service(std::move(serviceName)) {}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key)
{
    auto job = makeJob<QKeychain::ReadPasswordJob>(m_service, key);
    co_await runJob(job.get());
    if (job->error() == QKeychain::EntryNotFound) {
        co_return std::nullopt;
    }
    if (job->error() != QKeychain::NoError) {
        fail("read", *job);
    }
    co_return job->textData();
}

QCoro::Task<> KeychainSecureStore::write(QString key, QString value)
{
    auto job = makeJob<QKeychain::WritePasswordJob>(m_service, key);
    job->setTextData(value);
    co_await runJob(job.get());
    if (job->error() != QKeychain::NoError) {
        fail("write", *job);
    }
}

QCoro::Task<> KeychainSecureStore::remove(QString key)
{
    auto job = makeJob<QKeychain::DeletePasswordJob>(m_service, key);
    co_await runJob(job.get());
    // An entry that is already gone counts as removed, so removing twice succeeds.
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
        fail("delete", *job);
    }
}

} // namespace quorvan
