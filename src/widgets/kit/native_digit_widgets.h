#pragma once

#include "foundation/l10n/native_digits.h"

#include <QCalendarWidget>
#include <QDateEdit>
#include <QLocale>
#include <QSpinBox>
#include <QTimeEdit>

#include <type_traits>

class QModelIndex;

namespace quorvan {

// The toolkit writes numbers with the digits of its own locale data, and for most languages with
// digits of their own that data says ASCII (Urdu as written in Pakistan, Hindi, Telugu). These
// widgets show the digits of the interface language, from the one digit table, and read what is
// typed in either digit system.

class NativeDigitSpinBox : public QSpinBox {
  public:
    explicit NativeDigitSpinBox(QString localeName, QWidget* parent = nullptr);

  protected:
    QString textFromValue(int value) const override;
    int valueFromText(const QString& text) const override;
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;

  private:
    QString m_localeName;
};

namespace detail {

// Runs the toolkit's check on the ASCII form of what was typed and shows the outcome in the
// language's digits again. The digits of these scripts take one UTF-16 unit each, as ASCII ones
// do, so the cursor position stays where it was.
template <typename Check>
QValidator::State validateInAscii(QString& input, int& pos, const QString& localeName, Check check)
{
    QString ascii = asciiDigits(input);
    const QValidator::State state = check(ascii, pos);
    input = nativeDigits(ascii, localeName);
    return state;
}

template <typename Fix> void fixupInAscii(QString& input, const QString& localeName, Fix fix)
{
    QString ascii = asciiDigits(input);
    fix(ascii);
    input = nativeDigits(ascii, localeName);
}

} // namespace detail

// A QTimeEdit or QDateEdit in the short format and the digits of the language. Its sections run
// from left to right in every language, hours before minutes, as the field beside it writes them:
// laid out right to left, the toolkit would turn the sections round ("36:07" for 07:36).
template <typename Edit> class NativeDigitDateTimeEdit : public Edit {
  public:
    template <typename Value>
    NativeDigitDateTimeEdit(Value value, QString localeName, QWidget* parent = nullptr)
        : Edit(value, parent), m_localeName(std::move(localeName))
    {
        const QLocale locale(m_localeName);
        this->setLocale(locale);
        this->setLayoutDirection(Qt::LeftToRight);
        if constexpr (std::is_same_v<Edit, QDateEdit>) {
            this->setDisplayFormat(locale.dateFormat(QLocale::ShortFormat));
        } else {
            this->setDisplayFormat(locale.timeFormat(QLocale::ShortFormat));
        }
    }

  protected:
    QString textFromDateTime(const QDateTime& dateTime) const override
    {
        return nativeDigits(Edit::textFromDateTime(dateTime), m_localeName);
    }
    QDateTime dateTimeFromText(const QString& text) const override
    {
        return Edit::dateTimeFromText(asciiDigits(text));
    }
    QValidator::State validate(QString& input, int& pos) const override
    {
        return detail::validateInAscii(input, pos, m_localeName,
                                       [this](QString& ascii, int& at) { return Edit::validate(ascii, at); });
    }
    void fixup(QString& input) const override
    {
        detail::fixupInAscii(input, m_localeName, [this](QString& ascii) { Edit::fixup(ascii); });
    }

  private:
    QString m_localeName;
};

using NativeDigitTimeEdit = NativeDigitDateTimeEdit<QTimeEdit>;
using NativeDigitDateEdit = NativeDigitDateTimeEdit<QDateEdit>;

// A month calendar in the interface language: month and day names of its locale, and days, week
// numbers and the year in its digits. The year is stepped or typed in a box in the month bar
// ("calendarYear"), from the year of minimum to that of maximum.
class NativeDigitCalendar : public QCalendarWidget {
  public:
    NativeDigitCalendar(const QString& localeName, QDate minimum, QDate maximum, QWidget* parent = nullptr);

    // What the cell of index shows, as it is painted: a day or a week number in the language's
    // digits, a day name as it is.
    QString cellText(const QModelIndex& index) const;

  private:
    QString m_localeName;
};

} // namespace quorvan
