#pragma once

#include "foundation/runtime/task_scope.h"
#include "viewmodels/sign_in_services.h"
#include "widgets/account/account_dialog_parts.h"

#include <QCoro/QCoroTask>
#include <QPlainTextEdit>
#include <QUrl>

#include <optional>

class QLineEdit;
class QToolButton;

namespace quorvan {

class PrimaryButton;

// The authenticator secret as selectable text that wraps between any two characters, so a long
// secret never clips; selecting and copying gives the secret exactly as it is.
class SecretTextView : public QPlainTextEdit {
    Q_OBJECT
  public:
    explicit SecretTextView(const QString& text, QWidget* parent = nullptr);

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void restyle();
    void fitHeight();
};

// Draws the QR code (error correction M) of a text, one black square per dark module sized by
// the width alone; a red outline when the text cannot be encoded.
class QrCodeView : public QWidget {
    Q_OBJECT
  public:
    explicit QrCodeView(QString text, QWidget* parent = nullptr);
    bool encoded() const { return m_width > 0; }
    int moduleCount() const { return m_width; }
    bool isDark(int x, int y) const;
    QSize sizeHint() const override { return {200, 200}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QByteArray m_modules;
    int m_width = 0;
};

// The parts of an otpauth URI the dialog shows.
struct TotpUriParts {
    std::optional<QString> secret;
    std::optional<QString> issuer;
    std::optional<QString> accountLabel;
};
TotpUriParts parseTotpUri(const QString& uri);

// Turns the second sign-in factor on: fetches a new authenticator secret, shows it as a QR code
// and as text, then checks a first code from the app.
class TwoFaSetupDialog : public AccountDialogFrame {
    Q_OBJECT
  public:
    TwoFaSetupDialog(SignInServices services, std::optional<QString> stepUpToken, QWidget* parent = nullptr);
    ~TwoFaSetupDialog() override;

    // True once the second factor is on; false after Cancel or the close button.
    static QCoro::Task<bool> show(QWidget* context, SignInServices services,
                                  std::optional<QString> stepUpToken);

    int step() const { return m_step; }
    // The white box with the code and its margin, as saved.
    QImage captureImage() const;
    QString suggestedQrFileName() const;

  private:
    void refresh();
    // The code step's state while a code is checked, in place: rebuilding the step would take the
    // keys from the code field and change the dialog's size.
    void showVerifying(bool verifying);
    void focusMainControl();
    QCoro::Task<> fetch();
    QCoro::Task<> verify();
    QCoro::Task<> copySecret();
    void saveQrCode();

    SignInServices m_services;
    std::optional<QString> m_stepUpToken;
    std::optional<QString> m_uri;
    TotpUriParts m_parts;
    bool m_loading = true;
    bool m_verifying = false;
    bool m_copied = false;
    int m_step = 0;
    std::optional<QString> m_error;
    QWidget* m_content = nullptr;
    QWidget* m_capture = nullptr;
    QLineEdit* m_code = nullptr;
    QWidget* m_cancel = nullptr;
    QWidget* m_back = nullptr;
    QWidget* m_close = nullptr;
    ErrorBox* m_errorBox = nullptr;
    PrimaryButton* m_continue = nullptr;
    PrimaryButton* m_verify = nullptr;
    TaskScope m_tasks{QStringLiteral("TwoFaSetupDialog")};
};

} // namespace quorvan
