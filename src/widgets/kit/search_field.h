#pragma once

#include <QLineEdit>

namespace quorvan {

// The one-line search box. Reports every edit at once; the owner keeps the text and hands
// it back with setOwnerText.
class SearchField : public QLineEdit {
    Q_OBJECT
  public:
    explicit SearchField(const QString& text = QString(), const QString& hint = QString(),
                         bool autofocus = false, QWidget* parent = nullptr);

    // The owner's value: replaces the field's text only when it differs from the owner's
    // previous value and from what the field shows, so typing is never overwritten.
    void setOwnerText(const QString& text);
    bool clearButtonShown() const;
    QAction* clearAction() const { return m_clear; }

  Q_SIGNALS:
    void changed(const QString& text);

  private:
    void refreshClear();

    QString m_ownerText;
    QAction* m_clear;
};

} // namespace quorvan
