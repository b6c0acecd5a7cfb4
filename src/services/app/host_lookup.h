#pragma once

#include "foundation/runtime/quorvan_error.h"

#include <QCoro/QCoroTask>
#include <QStringList>

namespace quorvan {

// A failed name lookup. `isSocketFailure` marks the ordinary "no network / name not
// resolvable" case; anything else is a fault of the resolver itself.
class HostLookupError : public QuorvanError {
  public:
    HostLookupError(const QString& message, bool isSocketFailure)
        : QuorvanError(message), m_isSocketFailure(isSocketFailure)
    {
    }
    bool isSocketFailure() const { return m_isSocketFailure; }

  private:
    bool m_isSocketFailure;
};

// Resolves host names to address texts; behind an interface so that tests need no network.
class HostLookup {
  public:
    virtual ~HostLookup() = default;
    virtual QCoro::Task<QStringList> lookup(QString hostName) = 0;
};

// Name resolution through QHostInfo.
class SystemHostLookup : public HostLookup {
  public:
    QCoro::Task<QStringList> lookup(QString hostName) override;
};

} // namespace quorvan
