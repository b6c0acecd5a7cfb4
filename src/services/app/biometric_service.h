#pragma once

#include "foundation/runtime/task_scope.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace quorvan {

class SecureStore;
class SettingsStore;

enum class BiometricKind { faceId, touchId, fingerprint, faceUnlock, windowsHello, generic };

// What the platform offers for biometric checks. Linux desktops have no standard facility, so
// the application uses UnavailableBiometricPrompt; tests may put in their own.
class BiometricPrompt {
  public:
    enum class Kind { face, fingerprint, iris, other };
    virtual ~BiometricPrompt() = default;
    virtual bool isAvailable() const = 0;
    virtual std::vector<Kind> availableKinds() const = 0;
    virtual QCoro::Task<bool> authenticate(QString reason) = 0;
};

class UnavailableBiometricPrompt : public BiometricPrompt {
  public:
    bool isAvailable() const override { return false; }
    std::vector<Kind> availableKinds() const override { return {}; }
    QCoro::Task<bool> authenticate(QString) override { co_return false; }
};

// Keeps the master password in the secure store and hands it out only after a successful
// biometric prompt.
class BiometricService : public QObject {
    Q_OBJECT
  public:
    static constexpr const char* kStoredPasswordKey = "biometric_stored_password";

    BiometricService(SettingsStore* settings, SecureStore* secureStore,
                     std::shared_ptr<BiometricPrompt> prompt = nullptr, QObject* parent = nullptr);
    ~BiometricService() override;

    QCoro::Task<> initialize();
    bool isReady() const { return m_ready; }
    bool isAvailable() const { return m_isAvailable; }
    bool isEnabled() const { return m_isEnabled; }

    QCoro::Task<bool> enable(QString masterPassword, QString reason);
    QCoro::Task<> disable();
    QCoro::Task<bool> authenticate(QString reason);
    // Concurrent callers share one prompt and one answer.
    QCoro::Task<std::optional<QString>> getStoredPassword(QString reason);
    QCoro::Task<bool> hasStoredPassword();
    QCoro::Task<> updateStoredPassword(QString newPassword);
    QCoro::Task<> clearBiometricData();

    bool hasFingerprint() const;
    bool hasFaceId() const;
    QString biometricTypeDescription() const;
    BiometricKind kind() const { return resolve(m_kinds); }
    static BiometricKind resolve(const std::vector<BiometricPrompt::Kind>& kinds);
    // Catalogue key of a kind's label.
    static QString labelKey(BiometricKind kind);

  Q_SIGNALS:
    void changed();
    void ready();
    void passwordRequestFinished();

  private:
    QCoro::Task<> loadSettings();
    QCoro::Task<std::optional<QString>> fetchStoredPassword(QString reason);
    bool hasKind(BiometricPrompt::Kind kind) const;

    SettingsStore* m_settings;
    SecureStore* m_secureStore;
    std::shared_ptr<BiometricPrompt> m_prompt;
    bool m_ready = false;
    bool m_isAvailable = false;
    bool m_isEnabled = false;
    std::vector<BiometricPrompt::Kind> m_kinds;
    // The running password request and everyone waiting for its answer.
    struct PendingRequest;
    std::shared_ptr<PendingRequest> m_pending;
    TaskScope m_tasks{QStringLiteral("BiometricService")};
};

} // namespace quorvan
