#pragma once

#include <QCoro/QCoroTask>
#include <QWidget>

#include <functional>

namespace quorvan {

class AuthService;
class SessionManager;

// The one sign-out of the main interface: closes pages and dialogs above the first page, ends
// the remote session (its failure ignored) and signs out locally. Runs to its end even when the
// calling view goes away on the way.
QCoro::Task<> logOut(QWidget* context, AuthService* auth, SessionManager* session, std::function<void()> before = {});

// Locks the vault with its main part; its menu signs out.
class LockLogoutButton : public QWidget {
    Q_OBJECT
  public:
    LockLogoutButton(AuthService* auth, SessionManager* session, std::function<void()> before = {},
                     QWidget* parent = nullptr);
};

// Covers its child with a dimmed barrier and a progress card while loading.
class LoadingOverlay : public QWidget {
    Q_OBJECT
  public:
    explicit LoadingOverlay(QWidget* child, QWidget* parent = nullptr);
    void setLoading(bool loading, const QString& message = QString(), const QString& detail = QString());
    bool isLoading() const;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    QWidget* m_barrier;
    class ThemedLabel* m_message;
    class ThemedLabel* m_detail;
};

} // namespace quorvan
