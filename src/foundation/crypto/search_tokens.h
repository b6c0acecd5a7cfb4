#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace quorvan {

// Blind-index tokens of a text: every distinct prefix of every word, each hashed with
// HMAC-SHA256 under the search key and cut to 16 bytes (32 lower-case hex digits), in production
// order. Words are split both at every non-[a-z0-9] run and at whitespace and -_.,:/@ runs of
// the lower-cased text. An empty text gives no tokens; an empty key throws CryptoArgumentError.
// Synchronous (worker thread); WorkerService::hashTokens is the asynchronous entry.
QStringList hashSearchTokens(const QString& text, const QByteArray& searchKey);

// The token prefixes before hashing, in production order (exposed for tests).
QStringList searchTokenPrefixes(const QString& text);

// The positions, in production order, of the tokens that begin no other token of the text: the
// whole words no longer word of the text begins. A slot holding such a token holds every token
// before it of the same word, so a search need look up only these.
QList<qsizetype> searchTokenLeaves(const QString& text);

} // namespace quorvan
