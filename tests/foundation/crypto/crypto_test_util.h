#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFuture>
#include <QString>

#include <gtest/gtest.h>

#include "foundation/crypto/kdf.h"

#include <QCoro/QCoroTask>

#include "support/await_task.h"
#include "support/test_env.h"
#include <exception>
#include <optional>

// Readable failure output for Qt strings.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QByteArray& bytes, std::ostream* os)
{
    *os << bytes.toHex().toStdString();
}

namespace quorvan::test {

inline QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text));
}

inline std::string toHex(const QByteArray& bytes)
{
    return bytes.toHex().toStdString();
}

// Blocks until the future completes and returns its value; rethrows its exception. Worker
// futures complete on the worker thread, so no event loop is needed.
template <typename T> T await(QFuture<T> future)
{
    future.waitForFinished();
    return future.result();
}

inline void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

inline QByteArray patternBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        bytes[i] = char((i * 131 + 7) & 0xff);
    }
    return bytes;
}

// Lowers the password-derivation costs for one test.
class CheapKdf {
  public:
    CheapKdf() { setKdfCostsForTesting({1000, 64, 1}); }
    ~CheapKdf() { setKdfCostsForTesting({}); }
};

// Expects the call to throw exception type E with exactly the given message.
#define EXPECT_THROW_MESSAGE(statement, E, text)                                                             \
    do {                                                                                                     \
        try {                                                                                                \
            statement;                                                                                       \
            ADD_FAILURE() << "no exception from " #statement;                                                \
        } catch (const E& error__) {                                                                         \
            EXPECT_EQ(QString::fromUtf8(error__.what()), QString(text));                                     \
        }                                                                                                    \
    } while (false)

} // namespace quorvan::test
