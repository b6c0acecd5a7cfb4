#pragma once

#include "database/models/vault_item.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/runtime/task_scope.h"

#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QLineEdit;
class QStackedWidget;
class QToolButton;

namespace quorvan {

class AuthService;
class BusySpinner;
class ItemsRepository;
class RichTextEditor;

// What the note screens use; the shell builds it from the registry.
struct NoteScreenServices {
    ItemsRepository* items = nullptr;
    AuthService* auth = nullptr;
};

// Asks whether to remove a note from its item; true when confirmed.
QCoro::Task<bool> confirmNoteRemoval(const QWidget* context);

// The full-window editor of one note: its title and its rich text. Closes with true when at
// least one save succeeded (or one is still running as it closes), else false; with no
// result when the note cannot be opened.
class NoteEditorScreen : public QWidget {
    Q_OBJECT
  public:
    NoteEditorScreen(NoteScreenServices services, VaultItem item, std::optional<QString> fieldKey,
                     QWidget* parent = nullptr);
    ~NoteEditorScreen() override;

    // Opens the editor over the window and completes with its result.
    static QCoro::Task<std::optional<bool>> open(const QWidget* context, NoteScreenServices services,
                                                 VaultItem item, std::optional<QString> fieldKey);

    QCoro::Task<void> saveNote();
    // The back arrow, Escape and the window's close: asks before dropping unsaved changes.
    QCoro::Task<void> leave();

    bool isLoading() const { return m_loading; }
    bool isSaving() const { return m_saving; }
    bool hasSaved() const { return m_saved; }
    bool hasChanges() const;
    RichTextEditor* editor() const { return m_editor; }
    QLineEdit* titleField() const { return m_title; }
    QToolButton* saveButton() const { return m_save; }

    // Whether the toolbar stands in a side panel (wide but short windows).
    bool usesSidePanel() const { return m_sidePanel; }

  Q_SIGNALS:
    void loaded();
    void saveFinished(bool ok);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void arrange(bool sidePanel);
    QCoro::Task<void> loadNoteContent();
    static QCoro::Task<void> storeNote(ItemsRepository* items, SecretKeyPtr key, VaultItem item,
                                       std::optional<QString> fieldKey, QString delta, QString name);
    void close(std::optional<bool> result);
    void refreshSaveButton();

    NoteScreenServices m_s;
    VaultItem m_item;
    std::optional<QString> m_fieldKey;
    QString m_originalName;
    QString m_savedContent;
    bool m_loading = true;
    bool m_saving = false;
    bool m_saved = false;
    bool m_closing = false;
    QLineEdit* m_title = nullptr;
    QToolButton* m_save = nullptr;
    BusySpinner* m_saveSpinner = nullptr;
    QStackedWidget* m_body = nullptr;
    RichTextEditor* m_editor = nullptr;
    QWidget* m_page = nullptr;
    QWidget* m_arrangement = nullptr;
    bool m_sidePanel = false;
    bool m_arranged = false;
    TaskScope m_tasks{QStringLiteral("NoteEditorScreen")};
};

} // namespace quorvan
