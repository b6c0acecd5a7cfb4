#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

namespace quorvan {

class ChangeLogService;
namespace db {
class AppDatabase;
}

inline constexpr const char* kRelatedToRole = "related_to";

struct Link {
    QString id;
    QString fromId;
    QString toId;
    QString role;
    qint64 createdAt = 0;
    qint64 size = 0;
    bool operator==(const Link&) const = default;
};

// The links a copy of an item takes from its source: the source's forward links from the copy,
// then its reverse links to the copy.
QList<Link> linksOfCopy(const QString& copyId, const QList<Link>& forward, const QList<Link>& reverse);

// Plain links between items. A link change touches both items (version + 1 and one "update"
// operation each) so that sync carries it; links have no operation of their own.
class LinkService : public QObject {
    Q_OBJECT
  public:
    LinkService(db::AppDatabase& database, ChangeLogService& changeLog, QObject* parent = nullptr);

    QCoro::Task<void> addLink(QString fromId, QString role, QString toId);
    // All of `links` (their ends and roles; ids and times are made here) in one transaction: a
    // reader sees all of them or none. Each end is touched once, however many of them it holds.
    QCoro::Task<void> addLinks(QList<Link> links);
    QCoro::Task<void> removeLink(QString linkId);
    QCoro::Task<QList<Link>> getForwardLinks(QString itemId);
    QCoro::Task<QList<Link>> getReverseLinks(QString itemId);
    QCoro::Task<QList<Link>> getAllLinks();

  Q_SIGNALS:
    void changed();

  private:
    QCoro::Task<QList<Link>> select(QString where, QString itemId);

    db::AppDatabase& m_database;
    ChangeLogService& m_changeLog;
};

} // namespace quorvan
