#pragma once

#include "database/models/sort_option.h"
#include "foundation/runtime/task_scope.h"
#include "store/repositories/items_repository.h"
#include "widgets/notes/note_editor_screen.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>

class QGridLayout;
class QLabel;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace quorvan {

class NoteCard;
class NotesViewModel;
class SearchField;
class SettingsViewModel;

struct NotesScreenServices {
    NotesViewModel* notes = nullptr;
    SettingsViewModel* settings = nullptr; // optional: grid or list
    NoteScreenServices note;
};

// The notes section: search, type filter, sort and view switch over the notes as grid cards
// or list rows, with "Add Note" at the bottom. `embedded` is true beside the navigation of the
// wide layouts (no top bar there).
class NotesScreen : public QWidget {
    Q_OBJECT
  public:
    NotesScreen(NotesScreenServices services, bool embedded, QWidget* parent = nullptr);
    ~NotesScreen() override;

    // Grid columns for the window's width.
    static int columnsFor(int windowWidth, bool embedded);

    QCoro::Task<void> createAndEditNote();
    QCoro::Task<void> openNoteDetail(NoteEntry entry);
    QCoro::Task<void> editNote(NoteEntry entry);
    QCoro::Task<void> deleteNote(NoteEntry entry);

    QList<NoteCard*> cards() const;
    bool isGrid() const;
    int columns() const { return m_columns; }
    // "loading", "empty" or "notes".
    QString bodyState() const;
    SearchField* searchField() const { return m_search; }
    QToolButton* filterButton() const { return m_filter; }
    QString filterBadge() const;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void rebuild();
    void rebuildList();
    void placeCards();
    QCoro::Task<std::optional<QString>> loadContent(NoteEntry entry);
    QCoro::Task<void> showFilterSheet();

    NotesScreenServices m_s;
    bool m_embedded;
    SearchField* m_search = nullptr;
    QToolButton* m_filter = nullptr;
    QLabel* m_badge = nullptr;
    QWidget* m_sortHost = nullptr;
    QToolButton* m_viewToggle = nullptr;
    QWidget* m_chipHost = nullptr;
    QStackedWidget* m_body = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_listWidget = nullptr;
    QList<NoteCard*> m_cards;
    int m_columns = 0;
    std::optional<SortOption> m_shownSort;
    bool m_builtGrid = false;
    TaskScope m_tasks{QStringLiteral("NotesScreen")};
};

} // namespace quorvan
