#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <functional>

namespace quorvan {

// RFC 4180 reader with a lenient dialect: quotes may open anywhere inside a field, CR, LF and
// CR LF end a record, blank lines are skipped and an open quote at the end closes silently.
// Text may arrive in pieces (feed) and records are handed out as they end; nothing fails.
class CsvTokenizer {
  public:
    using RecordSink = std::function<void(QStringList&&)>;

    explicit CsvTokenizer(QChar delimiter = QLatin1Char(','));

    static QList<QStringList> parse(QStringView text, QChar delimiter = QLatin1Char(','));

    void feed(QStringView chunk, const RecordSink& sink);
    void finish(const RecordSink& sink);

  private:
    void endField();
    void endRecord(const RecordSink& sink);

    QChar m_delimiter;
    QString m_field;
    QStringList m_record;
    bool m_inQuotes = false;
    bool m_fieldHadQuote = false;
    // A quote seen inside quotes whose meaning depends on the next character.
    bool m_pendingQuote = false;
    // A CR ended the record; an LF right after it belongs to the same line end.
    bool m_afterCr = false;
};

} // namespace quorvan
