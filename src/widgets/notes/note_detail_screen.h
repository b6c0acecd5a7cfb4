#pragma once

#include "database/models/vault_item.h"
#include "foundation/runtime/task_scope.h"
#include "widgets/notes/note_editor_screen.h"

#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <optional>

class QLabel;
class QStackedWidget;
class QToolButton;

namespace quorvan {

class RichTextEditor;

// One note, read-only: the item's name, when it last changed and the note's rich text, with
// edit and remove actions (none for a note received read-only). Closes with true when the
// note changed or was removed.
class NoteDetailScreen : public QWidget {
    Q_OBJECT
  public:
    NoteDetailScreen(NoteScreenServices services, VaultItem item, std::optional<QString> fieldKey,
                     bool readOnly = false, QWidget* parent = nullptr);
    ~NoteDetailScreen() override;

    static QCoro::Task<std::optional<bool>> open(const QWidget* context, NoteScreenServices services,
                                                 VaultItem item, std::optional<QString> fieldKey,
                                                 bool readOnly = false);

    QCoro::Task<void> loadNoteContent();
    QCoro::Task<void> editNote();
    QCoro::Task<void> deleteNote();
    void back();

    bool isLoading() const { return m_loading; }
    bool hasChanged() const { return m_changed; }
    const VaultItem& item() const { return m_item; }
    RichTextEditor* viewer() const { return m_viewer; }
    QToolButton* editButton() const { return m_edit; }
    QToolButton* deleteButton() const { return m_delete; }
    QString titleText() const;

  Q_SIGNALS:
    void loaded();

  private:
    void close(std::optional<bool> result);

    NoteScreenServices m_s;
    VaultItem m_item;
    std::optional<QString> m_fieldKey;
    bool m_readOnly;
    bool m_loading = true;
    bool m_changed = false;
    bool m_closing = false;
    QLabel* m_title = nullptr;
    QLabel* m_date = nullptr;
    QToolButton* m_edit = nullptr;
    QToolButton* m_delete = nullptr;
    QStackedWidget* m_body = nullptr;
    RichTextEditor* m_viewer = nullptr;
    TaskScope m_tasks{QStringLiteral("NoteDetailScreen")};
};

} // namespace quorvan
