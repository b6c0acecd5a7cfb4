#pragma once

#include "foundation/runtime/quorvan_error.h"
#include "foundation/runtime/task_scope.h"
#include "foundation/runtime/work_count.h"
#include "services/sync/server/control_routes.h"
#include "services/sync/server/own_device_routes.h"
#include "services/sync/server/pairing_routes.h"
#include "services/sync/server/sharing_routes.h"
#include "services/sync/server/sync_auth_gate.h"
#include "services/sync/server/sync_http_endpoint.h"
#include "services/sync/server/sync_package_guard.h"
#include "services/sync/server/sync_route_ceilings.h"
#include "services/sync/server/sync_server_context.h"

#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace quorvan::sync {

// The server could not listen (no free port in its range).
class SyncServerError : public QuorvanError {
  public:
    using QuorvanError::QuorvanError;
};

// The local sync server: one small HTTP server through which the user's paired devices, the
// people they share with and devices that want to pair reach this device. Requests pass the
// size check, the auth gate and the router to the route parts; handlers run on the main loop and
// may interleave. Everything received is handed on through the signals and the hooks.
class SyncServer : public QObject, public SyncRequestHandler {
    Q_OBJECT
  public:
    static constexpr int kDefaultFirstPort = 18440;
    static constexpr int kDefaultLastPort = 18450;

    SyncServer(SyncServerAccount account, SyncCryptoService& crypto, db::AppDatabase& database,
               SettingsStore& settings, DeviceIdentity& device, SyncPairingService& pairing,
               AllowedDevicesRegistry& devices, SyncServerContactBook& contacts, SyncServerFiles& files,
               QObject* parent = nullptr);
    ~SyncServer() override;

    // Installed by the manager after construction.
    void setKeyRotation(SyncKeyRotation* rotation) { m_in.rotation = rotation; }
    void setAttestations(DeviceAttestationService* attestations) { m_in.attestations = attestations; }
    void setKeys(QString syncPrivateKey, QString syncPublicKey, QString sharingPrivateKey);
    void setSyncEnabledAt(std::optional<qint64> at) { m_in.syncEnabledAt = at; }
    SyncServerHooks& hooks() { return m_in.hooks; }
    // Test seam: the clock of the pairing codes and request checks; the application uses the system clock.
    void setClock(std::function<qint64()> clock) { m_in.clock = std::move(clock); }

    // The ports tried in order by start(); the address listened on (all IPv4 interfaces unless
    // set otherwise).
    void setPortRange(int first, int last);
    void setListenAddress(const QHostAddress& address) { m_address = address; }
    // Test seam: the connection limits the next start() takes; the application uses the default
    // SyncConnectionLimits.
    void setConnectionLimits(const SyncConnectionLimits& limits) { m_connectionLimits = limits; }
    // The connections open now (none while stopped).
    int openConnections() const { return m_endpoint ? m_endpoint->openConnections() : 0; }
    // The most bytes a connection held read and not yet parsed (see SyncHttpEndpoint).
    qint64 mostHeldUnread() const { return m_endpoint ? m_endpoint->mostHeldUnread() : 0; }

    // The port listened on; while running the current one. Throws SyncServerError when no port
    // of the range is free.
    int start();
    void stop();
    bool isRunning() const { return bool(m_endpoint); }
    // Resumes once no request is being served any more: after stop(), the requests that came
    // in before it may still be writing what they received.
    QCoro::Task<> settled() { return m_serving.idle(); }
    std::optional<int> port() const;

    // The whole pipeline for one request (size check, gate, router), as the HTTP side calls it.
    QCoro::Task<SyncReply> serve(SyncServerRequest request);
    // The same for a POST that did not come over HTTP (the in-process transport).
    QCoro::Task<SyncReply> handle(SyncRequest request) override;

    // The pending pairing request and who may ask next.
    PairingDesk& pairingDesk() { return m_pairingRoutes.desk(); }
    // Who may send what: the body limits by head and address, the senders proven lately.
    const SyncAuthGate& gate() const { return m_gate; }
    // The route table's names (paths without the leading "/"), a row each, and what the row of
    // one says; none for a path that is no route.
    static QStringList routeNames();
    static std::optional<SyncRouteRule> ruleOf(const QString& route);

  Q_SIGNALS:
    void pairRequested(const quorvan::sync::PairRequest& request);
    void pairCompleted(const quorvan::db::AllowedDevice& device);
    void pairCompletedSharing(const quorvan::db::SharingContact& contact);
    // From the address the refusal came from; whether that is the pairing's target is the
    // manager's to judge.
    void pairRejected(const QString& deviceId, const QString& remoteAddress);
    void pairCancelled(const QString& deviceId);
    // The pending request's hold ended before anyone answered it: it is gone.
    void pairRequestLapsed(const QString& deviceId);
    void unpaired(const quorvan::sync::UnpairNotice& notice);
    void goodbye(const QString& deviceId);
    void hello(const quorvan::sync::SyncHello& hello);
    void sharingReceived(const quorvan::sync::Json& payload);
    void sharingUpdated(const quorvan::sync::Json& payload);
    void sharingRevoked(const quorvan::sync::Json& payload);

  private:
    using Handler = QCoro::Task<SyncReply> (*)(SyncServer&, SyncServerCall&);
    // A route's one row: its name, method, who may call it, its body ceiling and its handler.
    struct Route {
        const char* path;
        const char* method; // nullptr: any
        SyncRouteAccess access;
        std::optional<qint64> ceiling;
        Handler handler;
    };
    // The handler of a part's route.
    template <auto part, auto handler>
    static QCoro::Task<SyncReply> by(SyncServer& server, SyncServerCall& call)
    {
        return ((server.*part).*handler)(call);
    }
    static const QList<Route>& routes();
    QCoro::Task<SyncReply> route(SyncServerCall& call);
    // A notice that raises the signal once the handler that raised it has answered.
    template <class... Args> std::function<void(Args...)> later(void (SyncServer::*signal)(Args...));
    // The memory a large body took goes back to the system once the large bodies are over.
    void largeBodyServed();

    SyncServerInputs m_in;
    SyncServerNotices m_notices;
    int m_firstPort = kDefaultFirstPort;
    int m_lastPort = kDefaultLastPort;
    QHostAddress m_address{QHostAddress::AnyIPv4};
    SyncConnectionLimits m_connectionLimits;
    std::unique_ptr<SyncHttpEndpoint> m_endpoint;
    QTimer* m_memoryReturn = nullptr;

    SyncAuthGate m_gate;
    SyncPackageGuard m_guard;
    ControlRoutes m_controlRoutes;
    PairingRoutes m_pairingRoutes;
    OwnDeviceRoutes m_ownDeviceRoutes;
    SharingRoutes m_sharingRoutes;

    WorkCount m_serving;
    TaskScope m_tasks{QStringLiteral("SyncServer")};
};

} // namespace quorvan::sync
