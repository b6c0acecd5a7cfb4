#pragma once

#include "database/models/otp_data.h"
#include "foundation/runtime/task_scope.h"

#include <QWidget>

#include <functional>
#include <optional>

class QLineEdit;
class QToolButton;

namespace quorvan {

// The otp field of the item form: read-only, masked secret, reveal and set-up buttons; an
// empty field opens the set-up dialog by itself once, right after it is first shown.
class OtpEditorField : public QWidget {
    Q_OBJECT
  public:
    struct Callbacks {
        std::function<void(const QString& value)> onChanged;
        std::function<void(const QString& issuer)> onIssuerFound;
        std::function<void(const QString& accountName)> onAccountNameFound;
    };
    // Opens the set-up dialog; the default shows OtpSetupDialog.
    using SetupOpener =
        std::function<QCoro::Task<std::optional<OtpData>>(QWidget* context, std::optional<OtpData>)>;

    OtpEditorField(const QString& value, const QString& label, Callbacks callbacks, SetupOpener opener = {},
                   QWidget* parent = nullptr);

    QString value() const { return m_value; }
    const std::optional<OtpData>& data() const { return m_data; }
    bool isObscured() const { return m_obscured; }
    void setObscured(bool obscured);
    QString shownText() const;
    QCoro::Task<void> openSetup();
    QLineEdit* lineEdit() const { return m_edit; }

  protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void refresh();

    QString m_value;
    QString m_label;
    Callbacks m_callbacks;
    SetupOpener m_opener;
    std::optional<OtpData> m_data;
    bool m_obscured = true;
    bool m_autoOpened = false;
    QLineEdit* m_edit = nullptr;
    QToolButton* m_reveal = nullptr;
    QToolButton* m_scan = nullptr;
    TaskScope m_tasks{QStringLiteral("OtpEditorField")};
};

} // namespace quorvan
