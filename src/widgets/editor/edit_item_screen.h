#pragma once

#include "foundation/runtime/task_scope.h"
#include "store/files/file_picker_service.h"
#include "widgets/editor/edit_item_form.h"
#include "widgets/editor/password_generator_widgets.h"
#include "widgets/files/file_view_services.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace quorvan {

class AuthService;
class EditItemViewModel;
class ItemsRepository;

// What the item editor uses; the shell fills it from the registry.
struct EditItemServices {
    ItemsRepository* items = nullptr;
    AuthService* auth = nullptr;
    PasswordGeneratorServices generator;
    // After every save: the item goes to the people it is shared with and to the own devices
    // (ItemChangePush); the lists follow the vault's change feed by themselves.
    std::function<void(QString itemId)> onSaved;
    // Attaches picked files to a saved item; missing means files cannot be attached.
    // Attaches the files and tells the user of any left out; gives how many were attached.
    std::function<QCoro::Task<int>(QWidget* context, QString itemId, QList<PickedFile> files)> attachFiles;
    // Removes camera captures that were picked but not attached.
    std::function<void(QStringList paths)> discardCaptures;
    // Opens the files screen of a saved item; missing hides the editor's Files entry.
    std::function<QCoro::Task<void>(const QWidget* context, QString itemId)> openFiles;
    // The attachment views' services, for the home screen's attach flow.
    std::function<FileViewServices()> fileViews;
    // The OTP set-up dialog; missing means OtpSetupDialog.
    OtpSetupOpener otpSetup;
};

// Where the editor opens: an existing item, or a new one of a type (maybe with a generated
// password, maybe with files picked before the type).
struct EditItemRequest {
    std::optional<QString> itemId;
    std::optional<QString> itemType;
    std::optional<QString> initialPassword;
    QList<PickedFile> pendingFiles;
};

// The item editor page: app bar with Manage, Save & Add and Save; the form; the files that wait
// for the first save. It closes with true after a save or when left unchanged, with false
// after a discard or when a save found nothing to save.
class EditItemScreen : public QWidget {
    Q_OBJECT
  public:
    EditItemScreen(EditItemServices services, EditItemRequest request, QWidget* parent = nullptr);
    ~EditItemScreen() override;

    // Pushes the editor on the window's page stack; `onClosed` gets the result.
    static EditItemScreen* open(QWidget* context, EditItemServices services, EditItemRequest request,
                                std::function<void(bool)> onClosed = {});

    EditItemViewModel& viewModel() const { return *m_vm; }
    ItemForm* form() const { return m_form; }
    QString selectedType() const { return m_selectedType; }
    QString title() const;
    QToolButton* saveButton() const { return m_save; }
    QToolButton* saveAndAddButton() const { return m_saveAndAdd; }
    QPushButton* manageButton() const { return m_manage; }
    QLabel* errorNotice() const { return m_notice; }
    const QList<PickedFile>& pendingFiles() const { return m_pending; }
    void previewPending(const PickedFile& file);
    void removePending(const PickedFile& file);
    bool isFinished() const { return m_finished; }

    // The back action: closes at once when nothing changed, else asks to discard.
    QCoro::Task<void> goBack();

  Q_SIGNALS:
    void finished(bool result);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void rebuildBody();
    void refreshBar();
    void onTypeChanged(const QString& type);
    // Whether every waiting file was attached.
    QCoro::Task<bool> attachPending(QString itemId);
    void finish(bool result);
    QWidget* buildPendingCard();
    // The card's text and thumbnails for the files pending now.
    void fillPendingCard(QWidget* card);

    EditItemServices m_s;
    EditItemRequest m_request;
    EditItemViewModel* m_vm;
    QString m_selectedType;
    bool m_typeSynced = false;
    bool m_manageMode = false;
    bool m_attaching = false;
    bool m_finished = false;
    QList<PickedFile> m_pending;

    QLabel* m_title = nullptr;
    QPushButton* m_manage = nullptr;
    QToolButton* m_saveAndAdd = nullptr;
    QToolButton* m_save = nullptr;
    QWidget* m_bodyHost = nullptr;
    QVBoxLayout* m_body = nullptr;
    QPointer<ItemForm> m_form;
    QPointer<QWidget> m_pendingCard;
    QLabel* m_notice = nullptr;
    QWidget* m_cover = nullptr;
    TaskScope m_tasks{QStringLiteral("EditItemScreen")};
};

} // namespace quorvan
