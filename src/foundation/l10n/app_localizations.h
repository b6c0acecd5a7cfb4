#pragma once

#include "foundation/l10n/l10n_error.h"
#include "foundation/l10n/l10n_keys.h"

#include <QLocale>
#include <QString>
#include <QStringBuilder>
#include <QStringList>
#include <QStringView>
#include <QVariant>

#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

class QObject;

namespace quorvan {

namespace l10n {
class LanguageTexts;
}

class LocalizationNotifier;

// One argument of a message: an integer count or a text. Integers stay numbers so that plural
// arms and the compact form can use them; anything else is inserted by its text form.
class L10nArg {
  public:
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) L10nArg(T value)
        : integer_(static_cast<qint64>(value)), isInteger_(true)
    {
    }
    L10nArg(const QString& text) : text_(text) {}
    L10nArg(QStringView text) : text_(text.toString()) {}
    L10nArg(const char* text) : text_(QString::fromUtf8(text)) {}
    L10nArg(QLatin1String text) : text_(text) {}
    L10nArg(QChar c) : text_(c) {}
    L10nArg(const QVariant& value);
    template <typename A, typename B> L10nArg(const QStringBuilder<A, B>& text) : text_(text) {}

    bool isInteger() const { return isInteger_; }
    qint64 integer() const { return integer_; }
    QString toText() const { return isInteger_ ? QString::number(integer_) : text_; }

  private:
    QString text_;
    qint64 integer_ = 0;
    bool isInteger_ = false;
};

// The message catalogue of one interface language. Immutable and cheap to copy; texts come from
// resources/l10n/<code>.json, and a key the language does not have yet falls back to English.
//
// A screen reaches it with AppLocalizations::of(this) and asks by key:
//     const auto l = AppLocalizations::of(this);
//     title->setText(l.text(l10n::key::vaultLocked));
//     status->setText(l.format(l10n::key::backupSummaryFiles, fileCount));
class AppLocalizations {
  public:
    // The 17 language codes, in lookup order.
    static const QStringList& supportedLocales();
    // The locale's language code (country and script ignored; Qt already maps "iw" to "he" and so on).
    static QString languageCodeOf(const QLocale& locale);
    static bool isSupported(const QLocale& locale);
    // A stored code or locale name ("de", "pt_BR"); false for anything else, never throws.
    static bool isSupported(const QString& localeName);

    // The catalogue of the locale's language; throws L10nError for an unsupported one.
    static AppLocalizations lookup(const QLocale& locale);
    // The catalogue of a language code or locale name; English when it is not supported, so a stale
    // or foreign setting can never break the interface.
    static AppLocalizations forLanguage(const QString& localeName);
    static AppLocalizations english();
    // A catalogue over texts that are not compiled in (a language file under review), with English
    // behind it for missing keys.
    static AppLocalizations withTexts(const QString& code, std::shared_ptr<const l10n::LanguageTexts> texts);

    // The catalogue provided for the nearest ancestor of context (see provide), else current().
    static AppLocalizations of(const QObject* context);
    // Like of(), but none when no ancestor provides one and no current catalogue was set.
    static std::optional<AppLocalizations> maybeOf(const QObject* context);
    // Makes catalogue the one of scope and everything below it (a window, a preview of another
    // language). The provision is removed with scope.
    static void provide(QObject* scope, const AppLocalizations& catalogue);
    // The catalogue the application root set for the language in force (English before that).
    static AppLocalizations current();
    static void setCurrent(const AppLocalizations& catalogue);
    // Back to no current catalogue, as before start-up set one (tests of what shows before it).
    static void clearCurrentForTesting();
    // Emits changed() on the main thread after setCurrent, so open screens can re-read their texts.
    static LocalizationNotifier* notifier();

    const QString& localeName() const;
    bool isRightToLeft() const;
    bool hasKey(std::string_view key) const;

    // The text of a key. For a key with parameters the parameters are left empty.
    QString text(std::string_view key) const;

    template <typename... Args> QString format(std::string_view key, const Args&... args) const
    {
        const std::initializer_list<L10nArg> list{L10nArg(args)...};
        return formatArgs(key, std::span<const L10nArg>(list.begin(), list.size()));
    }
    QString formatArgs(std::string_view key, std::span<const L10nArg> args) const;

    // A message of one parameter as a function value bound to this catalogue.
    std::function<QString(const L10nArg&)> bind(std::string_view key) const;

    // The CLDR cardinal category ("zero", "one", "two", "few", "many", "other") of count.
    QString pluralCategory(qint64 count) const;
    // count in the language's short compact decimal form (1500 -> "1.5K" in English).
    QString compactNumber(qint64 count) const;

    struct Shared;

  private:
    explicit AppLocalizations(std::shared_ptr<const Shared> d) : d_(std::move(d)) {}
    std::shared_ptr<const Shared> d_;
};

// What the toolkit's localisation mechanism asks: which locales exist, and their catalogues.
class AppLocalizationsDelegate {
  public:
    bool isSupported(const QLocale& locale) const { return AppLocalizations::isSupported(locale); }
    // Completes at once; nothing is read from disk that is not compiled in.
    AppLocalizations load(const QLocale& locale) const { return AppLocalizations::lookup(locale); }
    bool shouldReload(const AppLocalizationsDelegate&) const { return false; }
};

AppLocalizations lookupAppLocalizations(const QLocale& locale);

// The catalogue's text of one of the release-notes keys, or none for any other text (compared exactly).
std::optional<QString> resolveWhatsNewKey(const AppLocalizations& catalogue, const QString& key);

namespace l10n {

// Fixed values callers pass into messages and then split the returned text at.
inline const QString kLoginMarker = QStringLiteral("___LOGIN___");     // accountAlreadyExists
inline const QString kTermsMarker = QStringLiteral("___TERMS___");     // createAccountConsent p1
inline const QString kPrivacyMarker = QStringLiteral("___PRIVACY___"); // createAccountConsent p2
inline constexpr QChar kEmailMarker = QChar(u'\0');                    // verificationLinkSent
inline const QString kProductName = QStringLiteral("Quorvan"); // recoveryKitTitle, recoveryInstruction1

} // namespace l10n

} // namespace quorvan
