#pragma once

#include "foundation/runtime/task_scope.h"
#include "services/import_export/kdbx/kdbx_credentials.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class QLineEdit;
class QPushButton;

namespace quorvan {

class FileDialogs;
class ThemedLabel;

// A key file the user chose: its name as the file dialog reports it and its whole content.
struct KdbxKeyFileSelection {
    QString name;
    QByteArray bytes;
};

struct KdbxUnlockResult {
    KdbxCredentials credentials;
    std::optional<KdbxKeyFileSelection> keyFileSelection;
};

// Asks for the master password and, if the database uses one, the key file of a database being
// imported. It only collects input; the import flow reads the database.
class KdbxUnlockDialog : public QWidget {
    Q_OBJECT
  public:
    KdbxUnlockDialog(std::optional<QString> errorText, std::optional<KdbxKeyFileSelection> initialKeyFile,
                     FileDialogs* dialogs, QWidget* parent = nullptr);
    ~KdbxUnlockDialog() override;

    // Nothing when the user cancels.
    static QCoro::Task<std::optional<KdbxUnlockResult>>
    show(const QWidget* context, std::optional<QString> errorText,
         std::optional<KdbxKeyFileSelection> initialKeyFile, FileDialogs* dialogs);

    std::optional<KdbxUnlockResult> result() const { return *m_result; }
    // The height the wrapped texts need at the fixed width, so a long error line is never cut.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

  private:
    void submit();
    QCoro::Task<void> pickKeyFile();
    void setKeyFile(std::optional<KdbxKeyFileSelection> selection);
    void showError();

    FileDialogs* m_dialogs;
    std::optional<QString> m_flowError;
    std::optional<QString> m_ownError;
    std::optional<KdbxKeyFileSelection> m_keyFile;
    // Shared with show(), which reads it after the dialog closed (and may already be gone).
    std::shared_ptr<std::optional<KdbxUnlockResult>> m_result =
        std::make_shared<std::optional<KdbxUnlockResult>>();
    QLineEdit* m_password = nullptr;
    ThemedLabel* m_error = nullptr;
    QWidget* m_chooseKeyFile = nullptr;
    ThemedLabel* m_keyFileHint = nullptr;
    QWidget* m_keyFileRow = nullptr;
    ThemedLabel* m_keyFileName = nullptr;
    QPushButton* m_unlock = nullptr;
    TaskScope m_tasks{QStringLiteral("KdbxUnlockDialog")};
};

} // namespace quorvan
