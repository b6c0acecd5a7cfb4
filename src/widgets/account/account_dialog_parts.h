#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <exception>
#include <optional>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace quorvan {

class AppLocalizations;
class HeaderDialog;
class PrimaryButton;
class ThemedLabel;

// The frame of an account dialog: a header band with an icon and the title, a body column the
// dialog fills, and the action row. The dialog itself is this widget; closing it goes through
// closeRoute.
class AccountDialogFrame : public QWidget {
    Q_OBJECT
  public:
    AccountDialogFrame(const QString& icon, const QString& title, int width,
                       std::optional<QColor> band = std::nullopt, QWidget* parent = nullptr);

    QVBoxLayout* body() const { return m_body; }
    // Adds a button to the action row (in order, at the end).
    void addAction(QWidget* button);
    void setTitle(const QString& title);
    // A close button at the end of the header band; it closes the dialog with `value`.
    QWidget* addCloseButton(const QVariant& value);
    HeaderDialog* dialog() const { return m_dialog; }

  protected:
    // The route sized the dialog when it opened; parts shown or hidden later resize it.
    bool event(QEvent* event) override;

  private:
    QVBoxLayout* m_body;
    QWidget* m_actions;
    ThemedLabel* m_title;
    QHBoxLayout* m_titleRow;
    QColor m_onBand;
    HeaderDialog* m_dialog;
};

// A row of an error icon and a plain text on the error-container colour; hidden without text.
class ErrorBox : public QWidget {
    Q_OBJECT
  public:
    explicit ErrorBox(QWidget* parent = nullptr);
    void setText(const std::optional<QString>& text);
    QString text() const;
    // Keeps the room `sample` would take while no text shows, so that an error coming later does
    // not grow the dialog and move its fields.
    void reserveRoomFor(const QString& sample);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QLabel* m_label;
    QString m_room;
};

// A field for a numeric code: digits only, at most `maxLength`, large spaced digits when `large`.
QLineEdit* makeCodeField(const QString& objectName, int maxLength, bool large,
                         const QString& hint = QString());

// Exactly six ASCII digits after trimming.
bool isSixDigitCode(const QString& text);

class ApiException;
// The service refused a one-time code as wrong (not the sign-in or session around it).
bool isWrongCodeError(const ApiException& error);

// A small error text in the error colour (13 points), hidden while empty.
ThemedLabel* makeErrorText(const QString& objectName);
void setErrorText(ThemedLabel* label, const std::optional<QString>& text);

// The localized text of an account failure (the service's own code when it has one).
QString accountErrorText(const std::exception_ptr& error, const AppLocalizations& l);

// Writes bytes to a file only its owner may read or write (mode 0600), replacing it whole;
// throws QuorvanError when it cannot.
void writeOwnerOnlyFile(const QString& path, const QByteArray& bytes);
// Asks where to save and writes there owner-only; none when cancelled.
std::optional<QString> saveOwnerOnlyWithDialog(QWidget* context, const QString& title, const QString& name,
                                               const QByteArray& bytes, const QString& filter);

// Clears a field that held a secret.
void clearSecretField(QLineEdit* field);

} // namespace quorvan
