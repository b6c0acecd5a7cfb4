#pragma once

#include "database/models/item_payload.h"
#include "database/models/vault_item.h"
#include "foundation/runtime/task_scope.h"

#include <QDateTime>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QBoxLayout;
class QLabel;
class QToolButton;

namespace quorvan {

class AppCheckbox;
class ClipboardGuard;
class ThemedLabel;

// What the read view's rows use from outside.
struct DetailRowServices {
    ClipboardGuard* clipboard = nullptr;
    // Opens an address in an outside application; QDesktopServices when not given.
    std::function<bool(const QUrl&)> openUrl;
    // Marks a task field done or open; none makes task check boxes read-only.
    std::function<void(const QString& fieldKey, bool completed)> toggleTask;
    QString dateFormat = QStringLiteral("system");
};

// One read-only value row: label (or a glyph for an unlabeled field) and the value as its type
// shows it. Tapping the value copies it; passwords are masked until revealed; web and e-mail
// values get an open button.
class DetailRow : public QWidget {
    Q_OBJECT
  public:
    DetailRow(const VaultItemField& field, std::optional<VaultItem> item, const DetailRowServices& services,
              QWidget* parent = nullptr);

    const VaultItemField& field() const { return m_field; }
    bool isMasked() const { return m_masked; }
    void setMasked(bool masked);
    QString shownValue() const;
    // The text a tap copies (rich text as plain text, dates as shown).
    QString copyText() const;
    void copyValue();
    bool hasOpenButton() const { return m_open != nullptr; }
    void openValue();
    // The read-only rich-text view of a notes value in Delta form; none for other values.
    QWidget* richView() const { return m_rich; }

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void relayout();

    VaultItemField m_field;
    std::optional<VaultItem> m_item;
    DetailRowServices m_s;
    bool m_masked = true;
    QBoxLayout* m_outer = nullptr;
    QWidget* m_labelBox = nullptr;
    QLabel* m_value = nullptr;
    QWidget* m_rich = nullptr;
    QToolButton* m_reveal = nullptr;
    QToolButton* m_open = nullptr;
    TaskScope m_tasks{QStringLiteral("DetailRow")};
};

// One task field: check box, title (struck through when done) and its due line.
class TaskDetailRow : public QWidget {
    Q_OBJECT
  public:
    TaskDetailRow(const QString& fieldKey, const QString& value, const DetailRowServices& services,
                  QWidget* parent = nullptr);
    bool isCompleted() const { return m_completed; }
    QString title() const { return m_title; }
    std::optional<QDateTime> due() const { return m_due; }
    bool isOverdue() const;
    AppCheckbox* checkbox() const { return m_box; }

  private:
    QString m_fieldKey;
    bool m_completed = false;
    QString m_title;
    std::optional<QDateTime> m_due;
    AppCheckbox* m_box = nullptr;
};

// The read view of an item's fields, one row per non-empty field in payload order.
class GenericItemDetail : public QWidget {
    Q_OBJECT
  public:
    GenericItemDetail(const QString& itemType, const std::optional<OrderedJson>& payload,
                      std::optional<VaultItem> item, bool showTasks, const DetailRowServices& services,
                      QWidget* parent = nullptr);
    int rowCount() const { return m_rows; }

  private:
    int m_rows = 0;
};

// Shown in place of the fields when the payload cannot be opened on this device.
class UndecryptableItemNotice : public QWidget {
    Q_OBJECT
  public:
    explicit UndecryptableItemNotice(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace quorvan
