/*
 * Tests how device b gets an attachment's bytes from a in chunks, and when it resumes, refuses or
 * discards them. The fixture first syncs the item and its file row, so b knows the checksum but
 * does not hold the blob, then builds another engine over b's store with a transport that counts
 * chunk requests. Tests pull through that engine or hand chunks straight to the transfer service.
 * Three records are compared throughout: the part file, its row in file_transfers, and the
 * finished blob with its blob_available flag.
 */
#include "store/sync_engine/sync_engine_fixture.h"
#include "support/pool_hold.h"

#include <QFileInfo>

using namespace quorvan;
using namespace quorvan::sync;
using namespace quorvan::sync::test;

namespace {

// With chunks of 262,144 bytes this makes two full chunks and a last one of 75,712, hence the
// three requests expected below.
constexpr qint64 kBlobSize = 600'000;

// Counts chunk requests and cuts the connection after a given number of them.
class CuttingTransport : public SyncTransport {
  public:
    explicit CuttingTransport(SyncTransport& inner) : m_inner(inner) {}
    QCoro::Task<SyncReply> post(SyncEndpoint endpoint, SyncRequest request) override
    {
        if (request.route == wire::route::fileChunk) {
            // Tested before counting, so a request that is cut is not counted: with cutAfter at 1
            // the first chunk passes, the second throws, and chunkRequests stays 1. Without a
            // value nothing is cut.
            if (cutAfter && chunkRequests >= *cutAfter) {
                throw SyncTransportError(QStringLiteral("Connection reset by peer"));
            }
            ++chunkRequests;
        }
        co_return co_await m_inner.post(std::move(endpoint), std::move(request));
    }
    std::optional<int> cutAfter;
    int chunkRequests = 0;

  private:
    SyncTransport& m_inner;
};

class FileChunkTransfer : public TwoCoresTest {
  protected:
    void SetUp() override
    {
        TwoCoresTest::SetUp();
        writeItem(*a, QStringLiteral("item-1"), 1000, QStringLiteral("login"), "x", QStringLiteral("create"));
        checksum =
            attach(*a, QStringLiteral("file-1"), QStringLiteral("item-1"), patternBlob(kBlobSize), 1100);
        // This brings over the file's row but not its bytes, which fetch() asks for later. If it
        // fails, googletest does not run the test body.
        ASSERT_TRUE(syncWith(*b, *a).success);
        // Shares b's database and storage with b's own engine and differs in its transport, so the
        // chunk requests of a test pass through the counter.
        engine = std::make_unique<SyncEngine>(b->packages, b->database, b->deviceInfo, b->storage, b->devices,
                                              cutting);
        engine->setKeys(
            SyncEngineKeys{b->syncKeys.privateKey, b->syncKeys.publicKey, b->sharingKeys.privateKey});
    }
    void TearDown() override
    {
        // The engine works on b's database and storage, so it has to go before the base class
        // takes them down.
        engine.reset();
        TwoCoresTest::TearDown();
    }

    // True means that this call completed the blob. False means that there was nothing to fetch or
    // that the finished bytes failed their checksum; a cut connection comes out as an exception.
    bool fetch()
    {
        return awaitTask(
            engine->fetchFileBlob(checksum, QStringLiteral("file-1"), a->asAllowed(), a->endpoint));
    }
    // QFileInfo gives 0 for a missing file too, so tests that care whether the part exists ask
    // QFile::exists.
    qint64 partSize() { return QFileInfo(b->storage.partPath(QStringLiteral("file-1"))).size(); }
    qint64 progressRows()
    {
        return integer(*b, QStringLiteral("SELECT COUNT(*) FROM file_transfers WHERE file_id = 'file-1'"));
    }
    QByteArray blobOfB()
    {
        QFile file(b->storage.blobPath(QStringLiteral("file-1")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Wraps the fixture's own transport, so requests that are not cut still reach a. It is
    // declared before the engine, which uses it.
    CuttingTransport cutting{transport};
    std::unique_ptr<SyncEngine> engine;
    // What b expects the blob to hash to. It can be changed so that a test can ask for bytes that
    // a does not have.
    QString checksum;
};

TEST_F(FileChunkTransfer, ABlobOf600000BytesArrivesInThreeCheckedChunks)
{
    EXPECT_TRUE(fetch());
    EXPECT_EQ(cutting.chunkRequests, 3);
    EXPECT_EQ(blobOfB(), patternBlob(kBlobSize));
    EXPECT_EQ(integer(*b, QStringLiteral("SELECT blob_available FROM vault_files WHERE id = 'file-1'")), 1);
    // A finished transfer leaves neither its progress row nor its part file behind.
    EXPECT_EQ(progressRows(), 0);
    EXPECT_FALSE(QFile::exists(b->storage.partPath(QStringLiteral("file-1"))));
    // Present and available: nothing more is asked.
    EXPECT_FALSE(fetch());
    EXPECT_EQ(cutting.chunkRequests, 3);
}

TEST_F(FileChunkTransfer, AnInterruptedPullResumesWhereItStopped)
{
    // The first chunk is stored, then the second request fails, which leaves 262,144 bytes in the
    // part.
    cutting.cutAfter = 1;
    EXPECT_THROW(fetch(), SyncTransportError);
    EXPECT_EQ(partSize(), wire::kFileChunkSize);
    EXPECT_EQ(awaitTask(engine->fileTransfers().resumeOffsetFor(checksum, QStringLiteral("file-1"))),
              wire::kFileChunkSize);

    cutting.cutAfter.reset();
    // Counts the second pull alone. Two requests, for 262,144 and 75,712 bytes, show that the
    // first chunk was not fetched again; starting over would take three.
    cutting.chunkRequests = 0;
    EXPECT_TRUE(fetch());
    EXPECT_EQ(cutting.chunkRequests, 2);
    EXPECT_EQ(blobOfB(), patternBlob(kBlobSize));
}

TEST_F(FileChunkTransfer, TwoServicesOverOneStoreFinishABlobTogether)
{
    // Each keeps a running checksum of what it appended; one that did not write all of the part
    // checks the whole file at the end instead.
    const QByteArray blob = patternBlob(kBlobSize);
    const qint64 c = wire::kFileChunkSize;
    FileTransferService first(b->database, b->storage);
    FileTransferService second(b->database, b->storage);
    // mid() returns fewer bytes at the end of the blob, so the same call also makes the last chunk
    // of 75,712 bytes.
    const auto accept = [&](FileTransferService& service, qint64 offset) {
        return awaitTask(service.acceptChunk(checksum, blob.mid(offset, c), QStringLiteral("file-1"), offset,
                                             QStringLiteral("device-a"), kBlobSize));
    };
    EXPECT_EQ(accept(first, 0), (ChunkAccepted{c, false}));
    EXPECT_EQ(accept(second, c), (ChunkAccepted{2 * c, false}));
    // The middle chunk went through the other service, so this one has not seen all the bytes it
    // now completes.
    EXPECT_EQ(accept(first, 2 * c), (ChunkAccepted{kBlobSize, true}));
    EXPECT_EQ(blobOfB(), blob);
    EXPECT_EQ(progressRows(), 0);
}

// A chunk still being written on the thread pool when its service goes (the sync engine torn down
// with a pull under way) ends there, without reaching for the service or the store it had.
TEST_F(FileChunkTransfer, AChunkWhoseWriteOutlivesItsServiceEndsWithoutTouchingIt)
{
    // Held by pointer so that the test can destroy it while the write is pending.
    auto service = std::make_unique<FileTransferService>(b->database, b->storage);
    // Taken before the chunk is handed over, so that its write cannot start until release().
    quorvan::test::PoolHold pool;
    bool ended = false;
    // A coroutine copies its parameters into its frame but not a lambda's captures, and this
    // lambda is gone once the statement ends. So it captures nothing and is passed all it needs;
    // the flag is a reference to a local that outlives the wait.
    auto run = [](FileTransferService& transfers, QString sum, QByteArray bytes,
                  bool& done) -> QCoro::Task<void> {
        // Whether the call returns or throws does not matter here, only that the coroutine comes
        // to its end.
        try {
            co_await transfers.acceptChunk(sum, bytes, QStringLiteral("file-1"), 0,
                                           QStringLiteral("device-a"), kBlobSize);
        } catch (...) {
        }
        done = true;
    }(*service, checksum, patternBlob(kBlobSize).left(wire::kFileChunkSize), ended);
    // The row's read answers on the event loop; the write waits in the pool's queue.
    exec(*b, QStringLiteral("SELECT 1"));
    QCoreApplication::sendPostedEvents();
    // The order is the point of the test: the service goes first, and only then may the queued
    // write run.
    service.reset();
    pool.release();
    EXPECT_TRUE(quorvan::test::waitUntil([&] { return ended; }));
    // The write itself was still carried out: the whole first chunk is in the part.
    EXPECT_EQ(partSize(), wire::kFileChunkSize);
}

TEST_F(FileChunkTransfer, ABlobWithTheWrongChecksumIsDiscarded)
{
    // b expects other bytes than a holds under this id.
    const QString expected = QString(64, QLatin1Char('0'));
    // The row and the checksum asked for are changed together, so the pull starts as usual, takes
    // all three chunks, and fails only at the check of the complete file.
    exec(*b, QStringLiteral("UPDATE vault_files SET checksum = ? WHERE id = 'file-1'"), {expected});
    checksum = expected;
    EXPECT_FALSE(fetch());
    EXPECT_EQ(cutting.chunkRequests, 3);
    EXPECT_FALSE(QFile::exists(b->storage.partPath(QStringLiteral("file-1"))));
    EXPECT_FALSE(QFile::exists(b->storage.blobPath(QStringLiteral("file-1"))));
    EXPECT_EQ(progressRows(), 0);
    EXPECT_EQ(integer(*b, QStringLiteral("SELECT blob_available FROM vault_files WHERE id = 'file-1'")), 0);
}

TEST_F(FileChunkTransfer, APartLongerThanItsProgressRowResumesAtTheRowAndSkipsAhead)
{
    // 300,000 bytes on disk, 262,144 recorded: the pull asks for 262,144, is told 300,000 is held,
    // and goes on from there in two more chunks.
    const QByteArray blob = patternBlob(kBlobSize);
    QFile part(b->storage.partPath(QStringLiteral("file-1")));
    ASSERT_TRUE(part.open(QIODevice::WriteOnly));
    part.write(blob.left(300'000));
    part.close();
    exec(*b,
         QStringLiteral(
             "INSERT INTO file_transfers (file_id, peer_device_id, checksum, bytes_received, total_bytes, "
             "updated_at) VALUES ('file-1', 'device-a', ?, ?, ?, 1)"),
         {checksum, wire::kFileChunkSize, kBlobSize});
    EXPECT_TRUE(fetch());
    // The first request, at 262,144, only learns that 300,000 bytes are held. The next two bring
    // 262,144 bytes, up to 562,144, and the last 37,856.
    EXPECT_EQ(cutting.chunkRequests, 3);
    EXPECT_EQ(blobOfB(), blob);
}

TEST_F(FileChunkTransfer, AProgressRowOfAnotherChecksumStartsOver)
{
    QFile part(b->storage.partPath(QStringLiteral("file-1")));
    ASSERT_TRUE(part.open(QIODevice::WriteOnly));
    part.write(QByteArray(1000, 'z'));
    part.close();
    exec(*b,
         QStringLiteral(
             "INSERT INTO file_transfers (file_id, peer_device_id, checksum, bytes_received, total_bytes, "
             "updated_at) VALUES ('file-1', 'device-a', 'other', 1000, ?, 1)"),
         {kBlobSize});
    // Asking for the offset also clears the part. Its 1000 bytes belong to another checksum, and a
    // pull that went on behind them would build a file that cannot match.
    EXPECT_EQ(awaitTask(engine->fileTransfers().resumeOffsetFor(checksum, QStringLiteral("file-1"))), 0);
    EXPECT_FALSE(QFile::exists(b->storage.partPath(QStringLiteral("file-1"))));
    EXPECT_TRUE(fetch());
    EXPECT_EQ(cutting.chunkRequests, 3);
}

TEST_F(FileChunkTransfer, TwoPullsOfOneFileRunOneAfterTheOther)
{
    // A QCoro task starts running when it is created, so both pulls are under way before either is
    // awaited.
    auto first = engine->fetchFileBlob(checksum, QStringLiteral("file-1"), a->asAllowed(), a->endpoint);
    auto second = engine->fetchFileBlob(checksum, QStringLiteral("file-1"), a->asAllowed(), a->endpoint);
    EXPECT_TRUE(awaitTask(std::move(first)));
    // The second pull finds the blob already there and has nothing to do. Three requests in all
    // show that no chunk was fetched twice.
    EXPECT_FALSE(awaitTask(std::move(second)));
    EXPECT_EQ(cutting.chunkRequests, 3);
}

// ---------------------------------------------------------------- accepting chunks

struct AcceptCase {
    const char* name;
    const char* setup; // SQL run on b first, or ""
    // The full size that the sender declares with the chunk, not the length of the chunk.
    qint64 total;
    bool refused;
};

class AcceptChunk : public FileChunkTransfer, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(AcceptChunk, TakesOnlyChunksForALiveAttachmentAwaitingItsBlob)
{
    const AcceptCase& c = GetParam();
    if (QByteArray(c.setup).size() > 0) {
        exec(*b, QString::fromUtf8(c.setup));
    }
    const QByteArray chunk = patternBlob(kBlobSize).left(1000);
    // Each case sends the same 1000 bytes at offset 0, so the outcome depends only on b's row and
    // the declared total.
    auto accept = [&] {
        return awaitTask(engine->fileTransfers().acceptChunk(checksum, chunk, QStringLiteral("file-1"), 0,
                                                             QStringLiteral("device-a"), c.total));
    };
    if (c.refused) {
        EXPECT_THROW(accept(), ChunkIntegrityException);
        // A refused chunk leaves no trace: neither a part file nor a progress row.
        EXPECT_FALSE(QFile::exists(b->storage.partPath(QStringLiteral("file-1"))));
        EXPECT_EQ(progressRows(), 0);
    } else {
        // 1000 bytes are held and the total is not reached, so the transfer stays open with one
        // progress row.
        EXPECT_EQ(accept(), (ChunkAccepted{1000, false}));
        EXPECT_EQ(progressRows(), 1);
    }
}

// A cipher_size of 0 means that the row does not know the size, so a declared total of 5000 is
// taken. The chunk must still fit that total: 1000 bytes against 999 are refused. Where the row
// has a size, the total must equal it, so 601,000 against 600,000 is refused.
const AcceptCase kAcceptCases[] = {
    {"MatchingRow", "", kBlobSize, false},
    {"DeclaredTotalDiffersFromRow", "", 1000 + kBlobSize, true},
    {"RowWithoutSizeTakesAnyTotal", "UPDATE vault_files SET cipher_size = 0", 5000, false},
    {"ChunkBeyondTheTotal", "UPDATE vault_files SET cipher_size = 0", 999, true},
    {"DeletedAttachment", "UPDATE vault_files SET tombstone = 1", kBlobSize, true},
    {"UnknownAttachment", "DELETE FROM vault_files", kBlobSize, true},
    {"OtherChecksumThanTheRow", "UPDATE vault_files SET checksum = 'abc'", kBlobSize, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, AcceptChunk, ::testing::ValuesIn(kAcceptCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileChunkTransfer, NeverOverwritesABlobAlreadyHeld)
{
    ASSERT_TRUE(fetch());
    // The checksum, offset and total are the right ones, so the blob already held is the reason
    // for the refusal. The different bytes would show in the comparison below if they had been
    // written.
    EXPECT_THROW(awaitTask(engine->fileTransfers().acceptChunk(checksum, QByteArray(1000, 'x'),
                                                               QStringLiteral("file-1"), 0,
                                                               QStringLiteral("device-a"), kBlobSize)),
                 ChunkIntegrityException);
    EXPECT_EQ(blobOfB(), patternBlob(kBlobSize));
}

TEST_F(FileChunkTransfer, AChunkAtAnotherOffsetNamesTheBytesHeld)
{
    const QByteArray blob = patternBlob(kBlobSize);
    auto accept = [&](qint64 offset, qint64 length) {
        return awaitTask(engine->fileTransfers().acceptChunk(checksum, blob.mid(offset, length),
                                                             QStringLiteral("file-1"), offset,
                                                             QStringLiteral("device-a"), kBlobSize));
    };
    EXPECT_EQ(accept(0, 100), (ChunkAccepted{100, false}));
    // A gap is not an error. With 100 bytes held, a chunk at 500 is not written and the answer
    // names 100, which tells the sender where to go on.
    EXPECT_EQ(accept(500, 100), (ChunkAccepted{100, false}));
    EXPECT_EQ(partSize(), 100);
    // The remaining 599,900 bytes come as one chunk, more than kFileChunkSize, and complete the
    // blob.
    EXPECT_EQ(accept(100, kBlobSize - 100), (ChunkAccepted{kBlobSize, true}));
    EXPECT_EQ(blobOfB(), blob);
}

TEST_F(FileChunkTransfer, ForgettingAPeerDropsItsPartials)
{
    cutting.cutAfter = 1;
    EXPECT_THROW(fetch(), SyncTransportError);
    ASSERT_EQ(progressRows(), 1);
    // The row names device-a as its peer, which ties the partial file to the device being
    // forgotten. The row and the part file go together.
    awaitTask(engine->fileTransfers().forgetPeer(QStringLiteral("device-a")));
    EXPECT_EQ(progressRows(), 0);
    EXPECT_FALSE(QFile::exists(b->storage.partPath(QStringLiteral("file-1"))));
}

} // namespace

namespace {

TEST_F(FileChunkTransfer, AContactPullsOnlyTheFilesSharedWithIt)
{
    // b is one of a's sharing contacts, known by its sharing key.
    exec(*a,
         QStringLiteral(
             "INSERT INTO sharing_contacts (contact_id, contact_name, public_key, user_id_hash, paired_at) "
             "VALUES ('device-b', 'B', ?, 'hash-b', 1)"),
         {b->sharingKeys.publicKey});
    QStringList shared;
    // The hook captures the list by reference, so adding a file later changes its answer without
    // setting the hook again.
    a->server.hooks().mayServeSharedFile = [&shared](db::SharingContact,
                                                     QString fileId) -> QCoro::Task<bool> {
        co_return shared.contains(fileId);
    };
    // This pull identifies a by its sharing key, not by an entry for an allowed device as fetch()
    // does.
    auto pull = [&] {
        return awaitTask(engine->fetchSharedFileBlob(checksum, QStringLiteral("device-a"),
                                                     a->sharingKeys.publicKey, QStringLiteral("file-1"),
                                                     a->endpoint));
    };
    // The file is not on the list yet: the pull reports false instead of throwing, and no blob
    // appears on b.
    EXPECT_FALSE(pull());
    EXPECT_FALSE(QFile::exists(b->storage.blobPath(QStringLiteral("file-1"))));
    shared << QStringLiteral("file-1");
    // The same call now succeeds, and the list is all that changed in between.
    EXPECT_TRUE(pull());
    EXPECT_EQ(blobOfB(), patternBlob(kBlobSize));
}

} // namespace
