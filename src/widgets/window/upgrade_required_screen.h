#pragma once

#include "foundation/runtime/task_scope.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;

namespace quorvan {

class AppUpdateService;
class PrimaryButton;
class ThemedLabel;

// Covers the whole window while the account service refuses this version; names the
// minimum version and offers the download. Nothing in it closes it.
class UpgradeRequiredScreen : public QWidget {
    Q_OBJECT
  public:
    UpgradeRequiredScreen(std::optional<QString> minVersion, AppUpdateService* updates,
                          QWidget* parent = nullptr);

    void setMinVersion(std::optional<QString> minVersion);
    void setInstalledVersion(std::optional<QString> version);
    bool isOpening() const { return m_opening; }
    bool openFailed() const { return m_openFailed; }
    // The minimum-version line, empty while it is hidden.
    QString minVersionText() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void openUpdate();
    void refresh();

    QPointer<AppUpdateService> m_updates;
    std::optional<QString> m_minVersion;
    std::optional<QString> m_installedVersion;
    bool m_opening = false;
    bool m_openFailed = false;
    QLabel* m_logo;
    ThemedLabel* m_versionLine;
    ThemedLabel* m_failureLine;
    PrimaryButton* m_button;
    TaskScope m_tasks{QStringLiteral("UpgradeRequiredScreen")};
};

// Covers the window while the screen is being recorded or shared.
class PrivacyScreen : public QWidget {
    Q_OBJECT
  public:
    explicit PrivacyScreen(const QString& message = QString(), QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace quorvan
