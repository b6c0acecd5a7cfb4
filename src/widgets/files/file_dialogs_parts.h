#pragma once

#include <QList>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <optional>
#include <string_view>

class QLabel;
class QProgressBar;

namespace quorvan {

// A catalogue text by key, for views without a context of their own.
QString uiTextOf(std::string_view key);

// The rename dialog: the trimmed new name, none when cancelled.
QCoro::Task<std::optional<QString>> askFileName(const QWidget* context, QString current);

// The password prompt of a protected PDF: the entered text (empty is a password too), none
// when cancelled or when the context is gone.
QCoro::Task<std::optional<QString>> askPdfPassword(const QWidget* context, bool wrongPassword);

// "Adding 2 of 3" with a bar and the current name; the user cannot close it.
class AttachProgressDialog : public QWidget {
    Q_OBJECT
  public:
    explicit AttachProgressDialog(int total, QWidget* parent = nullptr);
    void setProgress(int done, const QString& name);
    QString progressText() const;

  private:
    int m_total;
    QProgressBar* m_bar;
    QLabel* m_text;
    QLabel* m_name;
};

// One row of a choice sheet.
struct FileChoice {
    QVariant value;
    QString icon;
    QString label;
    QString hint;
};

// A bottom sheet with a title and one row per choice: the chosen value, none when dismissed.
QCoro::Task<std::optional<QVariant>> chooseFromSheet(const QWidget* context, QString title,
                                                     QList<FileChoice> choices);

} // namespace quorvan
