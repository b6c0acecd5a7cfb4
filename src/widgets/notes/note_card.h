#pragma once

#include "database/models/share_direction.h"
#include "foundation/runtime/task_scope.h"
#include "store/repositories/items_repository.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QTextDocument;

namespace quorvan {

// What a note card or row needs besides its entry.
struct NoteCardHooks {
    std::function<void()> onTap;
    std::function<void()> onEdit;
    std::function<void()> onDelete;
    // Opens the entry's note text (Delta JSON or plain); none when it cannot be read now.
    std::function<QCoro::Task<std::optional<QString>>(NoteEntry)> loadContent;
    std::optional<ShareDirection> shareDirection;
    // Received read-only: no edit or delete.
    bool readOnly = false;
};

// One note of the notes grid: a faded preview of its rich text over a footer with its type,
// name, date and the edit and delete buttons. Drawn in one piece, so a thousand of them stay
// cheap; the preview is decrypted when the card is first shown.
class NoteCard : public QWidget {
    Q_OBJECT
  public:
    enum class Style { card, row };

    NoteCard(const NoteEntry& entry, NoteCardHooks hooks, Style style = Style::card, int position = 0,
             QWidget* parent = nullptr);
    ~NoteCard() override;

    // A new entry for this place: the preview reloads only when the note itself changed.
    void setEntry(const NoteEntry& entry);
    const NoteEntry& entry() const { return m_entry; }
    bool isLoading() const { return m_loading; }
    QString previewText() const;
    QString nameText() const;
    bool isTinted() const;

    // Where the edit and delete buttons are; empty when not shown.
    QRect editRect() const;
    QRect deleteRect() const;

    QSize sizeHint() const override;
    // The fixed height of a card or row in the current theme and language.
    static int heightFor(Style style);

  Q_SIGNALS:
    void previewLoaded();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool event(QEvent* event) override;

  private:
    QCoro::Task<void> loadPreview();
    void paintPreview(QPainter& p, const QRect& area, double opaqueUntil);
    QRect footerRect() const;
    QRect previewRect() const;

    NoteEntry m_entry;
    NoteCardHooks m_hooks;
    Style m_style;
    int m_position;
    bool m_loading = true;
    bool m_loadStarted = false;
    std::unique_ptr<QTextDocument> m_preview;
    QImage m_previewCache;
    TaskScope m_tasks{QStringLiteral("NoteCard")};
};

// The list form: a three-line row, tinted on even positions.
class NoteTile : public NoteCard {
    Q_OBJECT
  public:
    NoteTile(const NoteEntry& entry, NoteCardHooks hooks, int position, QWidget* parent = nullptr)
        : NoteCard(entry, std::move(hooks), Style::row, position, parent)
    {
    }
};

} // namespace quorvan
