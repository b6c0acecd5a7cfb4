/*
 * Looks up interface messages by key and writes them out with arguments, plural forms and numbers
 * suited to the language. An AppLocalizations is a handle to a Shared block, which buildShared()
 * creates once per language and links to English. formatArgs() finds the message there or in the
 * fallback, and render() walks its tokens, calling chooseArm() for each plural. A process-wide
 * registry, guarded by its own mutex, holds the current catalogue and those provided for single
 * QObject trees; of() and maybeOf() search it.
 */
#include "foundation/l10n/app_localizations.h"

#include "foundation/l10n/catalogue_data.h"
#include "foundation/l10n/localization_notifier.h"

#include <QCoreApplication>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>

#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <array>
#include <optional>

namespace quorvan {

using l10n::KeySpec;
using l10n::KeyTable;
using l10n::LanguageTexts;
using l10n::Token;
using l10n::TokenList;

// Data of one language, filled in while it is built and from then on held as const, so that copies
// of a catalogue can share it.
struct AppLocalizations::Shared {
    QString code;
    std::shared_ptr<const LanguageTexts> texts;
    std::unique_ptr<icu::PluralRules> rules;
    std::optional<icu::number::LocalizedNumberFormatter> compact;
    // Punjabi counts 0 in category one, yet a one arm that spells out "1" cannot say "none".
    bool zeroSkipsNumberedOneArm = false;
    // English, for keys this language does not have; none for English itself.
    std::shared_ptr<const Shared> fallback;
};

namespace {

constexpr std::array<std::string_view, 30> kWhatsNewKeys{
    "wn_0_9_12_share_b1", "wn_0_9_12_share_b2",  "wn_0_9_12_share_b3",  "wn_0_9_12_share_h",
    "wn_0_9_12_share_p",  "wn_0_9_12_sync_b1",   "wn_0_9_12_sync_b2",   "wn_0_9_12_sync_b3",
    "wn_0_9_12_sync_h",   "wn_0_9_12_sync_p",    "wn_1_0_0_more_b1",    "wn_1_0_0_more_b2",
    "wn_1_0_0_more_b3",   "wn_1_0_0_more_h",     "wn_1_0_0_more_p",     "wn_1_0_0_share_b1",
    "wn_1_0_0_share_b2",  "wn_1_0_0_share_b3",   "wn_1_0_0_share_h",    "wn_1_0_0_share_p",
    "wn_1_0_0_sync_b1",   "wn_1_0_0_sync_b2",    "wn_1_0_0_sync_b3",    "wn_1_0_0_sync_h",
    "wn_1_0_0_sync_p",    "wn_1_0_0_welcome_b1", "wn_1_0_0_welcome_b2", "wn_1_0_0_welcome_b3",
    "wn_1_0_0_welcome_h", "wn_1_0_0_welcome_p"};

// Both sides are UTF-16, so the code units are copied unchanged. The length is passed because the
// ICU buffer need not end in a null.
QString fromIcu(const icu::UnicodeString& s)
{
    return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

QString keyText(std::string_view key)
{
    return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

// If ICU has no rules, the pointer stays null and categoryOf() uses a plain rule instead. Errors
// of the compact formatter show up only when integerText() formats a number.
void initIcu(AppLocalizations::Shared& shared, const QString& code)
{
    shared.code = code;
    shared.zeroSkipsNumberedOneArm = code == QLatin1String("pa");
    const icu::Locale locale(code.toLatin1().constData());
    UErrorCode status = U_ZERO_ERROR;
    shared.rules.reset(icu::PluralRules::forLocale(locale, status));
    if (U_FAILURE(status)) {
        shared.rules.reset();
        qCWarning(l10n::lcL10n) << "AppLocalizations: no plural rules for" << code;
    }
    shared.compact =
        icu::number::NumberFormatter::withLocale(locale).notation(icu::number::Notation::compactShort());
}

// Returns the cached block for a language or builds it. The lock is held while loading, so two
// threads cannot build the same language twice. QMutex is not recursive, so the call for English
// has to come before locking. English gets a null fallback, which ends the search in formatArgs().
std::shared_ptr<const AppLocalizations::Shared> buildShared(const QString& code)
{
    // English first and outside the lock: every other language falls back to it.
    std::shared_ptr<const AppLocalizations::Shared> english =
        code == QLatin1String("en") ? nullptr : buildShared(QStringLiteral("en"));
    static QMutex mutex;
    static QHash<QString, std::shared_ptr<const AppLocalizations::Shared>> cache;
    QMutexLocker lock(&mutex);
    if (const auto it = cache.constFind(code); it != cache.constEnd()) {
        return *it;
    }
    auto shared = std::make_shared<AppLocalizations::Shared>();
    shared->texts = LanguageTexts::load(code);
    shared->fallback = std::move(english);
    initIcu(*shared, code);
    cache.insert(code, shared);
    return shared;
}

// Plain numbers are ASCII digits without grouping. In English 1234 gives "1234", or "1.2K" when
// compact. A formatter error falls back to the plain form.
QString integerText(const AppLocalizations::Shared& d, qint64 value, bool compact)
{
    if (!compact || !d.compact) {
        return QString::number(value);
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString s = d.compact->formatInt(value, status).toString(status);
    return U_FAILURE(status) ? QString::number(value) : fromIcu(s);
}

// The Indian languages of the catalogue count every negative number as "other"; CLDR would read
// the absolute value and call -1 "one".
bool negativeIsOther(const QString& code)
{
    static const QStringList codes{QStringLiteral("bn"), QStringLiteral("gu"), QStringLiteral("hi"),
                                   QStringLiteral("kn"), QStringLiteral("ml"), QStringLiteral("mr")};
    return codes.contains(code);
}

QString categoryOf(const AppLocalizations::Shared& d, qint64 count)
{
    if (count < 0 && negativeIsOther(d.code)) {
        return QStringLiteral("other");
    }
    // Without ICU rules, only exactly 1 is "one".
    if (!d.rules) {
        return count == 1 ? QStringLiteral("one") : QStringLiteral("other");
    }
    // ICU's select() takes an int32_t or a double, so a count such as 3000000000 goes through the
    // double overload.
    const icu::UnicodeString category = (count >= INT32_MIN && count <= INT32_MAX)
                                            ? d.rules->select(static_cast<int32_t>(count))
                                            : d.rules->select(static_cast<double>(count));
    return fromIcu(category);
}

// Searches the tokens, and the arms of nested plurals, for a place that prints the parameter. A
// plural that merely selects by it does not count. With skip, chooseArm() leaves out the plural it
// is resolving and asks about the rest of the message.
bool insertsParam(const TokenList& tokens, int param, const l10n::Plural* skip = nullptr)
{
    for (const Token& token : tokens) {
        if (token.kind == Token::Kind::Param && token.param == param) {
            return true;
        }
        if (token.kind == Token::Kind::Plural && token.plural.get() != skip) {
            for (const TokenList& arm : token.plural->arms) {
                if (insertsParam(arm, param)) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Reads a count handed over as text. Callers often pass digits already written in the language's
// own script ("১", "੧"), which QString::toLongLong does not read, so any script's decimal digits count.
std::optional<qint64> countFromText(const QString& text)
{
    const QString s = text.trimmed();
    const bool negative = s.startsWith(QLatin1Char('-'));
    const qsizetype start = negative ? 1 : 0;
    // Refuses empty text and a lone "-". Eighteen digits reach at most 999999999999999999, below
    // the qint64 limit of about 9.22e18, so the loop cannot overflow.
    if (s.size() == start || s.size() - start > 18) {
        return std::nullopt;
    }
    qint64 value = 0;
    for (qsizetype i = start; i < s.size(); ++i) {
        const int digit = s[i].digitValue();
        if (digit < 0) {
            return std::nullopt;
        }
        // For "-12" the value goes 0, 1, 12 and is negated at the end. A sign other than the
        // leading "-", a separator or a decimal point ends the loop above with no count.
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

// True when the arm's fixed text holds the number 1 on its own (any script's digit one).
bool namesTheNumberOne(const TokenList& arm)
{
    for (const Token& token : arm) {
        if (token.kind != Token::Kind::Literal)
            continue;
        const QString& s = token.literal;
        for (qsizetype i = 0; i < s.size(); ++i) {
            // A digit on either side makes it part of a larger number: "1 item" matches, "10
            // items" and "21 items" do not.
            if (s[i].digitValue() == 1 && (i == 0 || !s[i - 1].isDigit()) &&
                (i + 1 == s.size() || !s[i + 1].isDigit())) {
                return true;
            }
        }
    }
    return false;
}

// Languages whose category one also holds 0. Their one arms often write the number one itself
// ("1 item", "১টি"), which must not stand for an empty vault.
bool zeroIsCategoryOne(const QString& code)
{
    return code == QLatin1String("bn") || code == QLatin1String("gu") || code == QLatin1String("hi") ||
           code == QLatin1String("kn");
}

// Exact 0 and 1 take their own arms where the message has them; otherwise the CLDR category
// decides, and only category one has an arm besides other. Punjabi gives 0 the other arm where the
// one arm spells out 1. In the languages above, a one arm that does not insert the count is kept for
// exactly 1: any other count takes the other arm, unless the message shows the count outside its arms.
const TokenList& chooseArm(const AppLocalizations::Shared& d, const TokenList& message,
                           const l10n::Plural& plural, const L10nArg* arg)
{
    using namespace l10n;
    // Stays empty for a missing argument or for text that is no whole number; both take the other
    // arm.
    std::optional<qint64> read;
    if (arg != nullptr) {
        read = arg->isInteger() ? std::optional<qint64>(arg->integer()) : countFromText(arg->toText());
    }
    if (!read) {
        return plural.arms[ArmOther];
    }
    const qint64 count = *read;
    // The exact arms come before the category, so a message with a zero arm uses it even where the
    // language counts 0 as "one".
    if (count == 0 && plural.present[ArmZero])
        return plural.arms[ArmZero];
    if (count == 1 && plural.present[ArmOne])
        return plural.arms[ArmOne];
    // A count of 1 has already returned if there is a one arm, so the lines below deal only with
    // other counts that share its category.
    if (!plural.present[ArmOne] || categoryOf(d, count) != QLatin1String("one"))
        return plural.arms[ArmOther];
    if (count == 0 && d.zeroSkipsNumberedOneArm && namesTheNumberOne(plural.arms[ArmOne]))
        return plural.arms[ArmOther];
    // Take Hindi and 0 with the arms "1 item" and "{n} items": the one arm does not print n, so
    // the other arm gives "0 items". If the one arm were "{n} item", or the message printed n
    // elsewhere, the one arm would stay.
    if (zeroIsCategoryOne(d.code) && !insertsParam(plural.arms[ArmOne], plural.param) &&
        !insertsParam(message, plural.param, &plural)) {
        return plural.arms[ArmOther];
    }
    return plural.arms[ArmOne];
}

// Appends tokens to out. For a plural it calls itself with the chosen arm as tokens, while message
// remains the whole message, because chooseArm() has to see what stands outside the arms.
void render(const AppLocalizations::Shared& d, const KeySpec& spec, const TokenList& message,
            const TokenList& tokens, std::span<const L10nArg> args, QString& out)
{
    for (const Token& token : tokens) {
        switch (token.kind) {
        case Token::Kind::Literal:
            out += token.literal;
            break;
        case Token::Kind::Param: {
            const auto index = static_cast<size_t>(token.param);
            // A missing argument prints nothing; the break leaves the switch, and the remaining
            // tokens are still written.
            if (index >= args.size())
                break;
            const L10nArg& arg = args[index];
            const bool integer = spec.params[index].type == l10n::ParamType::Integer;
            // Number formatting needs both an integer parameter and an integer argument. A count
            // passed as text is inserted unchanged, which keeps digits already written in the
            // language's script.
            out += integer && arg.isInteger() ? integerText(d, arg.integer(), spec.params[index].compact)
                                              : arg.toText();
            break;
        }
        case Token::Kind::Plural: {
            const auto index = static_cast<size_t>(token.plural->param);
            const L10nArg* arg = index < args.size() ? &args[index] : nullptr;
            render(d, spec, message, chooseArm(d, message, *token.plural, arg), args, out);
            break;
        }
        }
    }
}

// Logs each unknown key once per process, so that text drawn again and again does not flood the
// log.
void warnUnknownKey(std::string_view key)
{
    static QMutex mutex;
    static QSet<QString> warned;
    QMutexLocker lock(&mutex);
    const QString name = keyText(key);
    if (!warned.contains(name)) {
        warned.insert(name);
        qCWarning(l10n::lcL10n) << "AppLocalizations: unknown message key" << name;
    }
}

// The mutex guards both members. The map is keyed by object address, so an entry must go when its
// object dies; provide() arranges that.
struct Scopes {
    QMutex mutex;
    QHash<const QObject*, AppLocalizations> provided;
    std::optional<AppLocalizations> current;
};

Scopes& scopes()
{
    static Scopes s;
    return s;
}

} // namespace

// Whole-number types keep their value for plurals and number formatting. Everything else becomes
// text, so a double of 2.5 turns into "2.5", which countFromText() rejects, and the plural takes
// its other arm.
L10nArg::L10nArg(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
        integer_ = value.toLongLong();
        isInteger_ = true;
        break;
    default:
        text_ = value.toString();
    }
}

const QStringList& AppLocalizations::supportedLocales()
{
    return KeyTable::instance().locales();
}

QString AppLocalizations::languageCodeOf(const QLocale& locale)
{
    return QLocale::languageToCode(locale.language());
}

// QLocale turns a name it cannot interpret into the C locale, so C is ruled out before the code is
// compared.
bool AppLocalizations::isSupported(const QLocale& locale)
{
    return locale.language() != QLocale::C && supportedLocales().contains(languageCodeOf(locale));
}

// Tries the name as it stands, then only its language: "hi_IN" is looked up as "hi".
bool AppLocalizations::isSupported(const QString& localeName)
{
    if (supportedLocales().contains(localeName)) {
        return true;
    }
    return !localeName.isEmpty() && isSupported(QLocale(localeName));
}

// Throws for an unsupported locale, where forLanguage() logs a warning and returns English.
AppLocalizations AppLocalizations::lookup(const QLocale& locale)
{
    const QString code = languageCodeOf(locale);
    if (locale.language() == QLocale::C || !supportedLocales().contains(code)) {
        QString name = code;
        if (locale.territory() != QLocale::AnyTerritory) {
            name += QLatin1Char('_') + QLocale::territoryToCode(locale.territory());
        }
        throw L10nError(QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"%1\". "
                                       "This is likely an issue with the localizations generation tool. "
                                       "Please report it to the makers of the catalogue generator, with a "
                                       "sample program and the generator's configuration.")
                            .arg(name));
    }
    return AppLocalizations(buildShared(code));
}

AppLocalizations AppLocalizations::forLanguage(const QString& localeName)
{
    if (supportedLocales().contains(localeName)) {
        return AppLocalizations(buildShared(localeName));
    }
    // An empty name gives English without a warning. lookup() does not throw here, as
    // isSupported() has just made the same test.
    if (!localeName.isEmpty()) {
        const QLocale locale(localeName);
        if (isSupported(locale)) {
            return lookup(locale);
        }
        qCWarning(l10n::lcL10n) << "AppLocalizations: unsupported language" << localeName
                                << "- using English";
    }
    return english();
}

// Bypasses the cache, so the given texts stay with this catalogue and its copies. Keys they lack
// are taken from the regular English.
AppLocalizations AppLocalizations::withTexts(const QString& code, std::shared_ptr<const LanguageTexts> texts)
{
    auto shared = std::make_shared<Shared>();
    const std::shared_ptr<const Shared> base = buildShared(QStringLiteral("en"));
    initIcu(*shared, code);
    shared->texts = std::move(texts);
    shared->fallback = base;
    return AppLocalizations(std::move(shared));
}

AppLocalizations AppLocalizations::english()
{
    return AppLocalizations(buildShared(QStringLiteral("en")));
}

std::optional<AppLocalizations> AppLocalizations::maybeOf(const QObject* context)
{
    Scopes& s = scopes();
    QMutexLocker lock(&s.mutex);
    // Goes from the object up through its parents, so the nearest provided catalogue wins over one
    // further up, and over the current one.
    for (const QObject* o = context; o != nullptr; o = o->parent()) {
        if (const auto it = s.provided.constFind(o); it != s.provided.constEnd()) {
            return *it;
        }
    }
    return s.current;
}

AppLocalizations AppLocalizations::of(const QObject* context)
{
    if (auto found = maybeOf(context)) {
        return *found;
    }
    return english();
}

void AppLocalizations::provide(QObject* scope, const AppLocalizations& catalogue)
{
    Scopes& s = scopes();
    {
        QMutexLocker lock(&s.mutex);
        // Only the first call for an object connects the cleanup below; a later call just replaces
        // the catalogue and adds no second handler.
        const bool known = s.provided.contains(scope);
        s.provided.insert(scope, catalogue);
        if (known)
            return;
    }
    // The direct connection removes the entry during destruction, in the thread that destroys the
    // object, before a new object can take over the address.
    QObject::connect(
        scope, &QObject::destroyed, scope,
        [scope] {
            Scopes& sc = scopes();
            QMutexLocker lock(&sc.mutex);
            sc.provided.remove(scope);
        },
        Qt::DirectConnection);
}

AppLocalizations AppLocalizations::current()
{
    Scopes& s = scopes();
    QMutexLocker lock(&s.mutex);
    // english() can run with this lock held, so building a catalogue must never call back into
    // current() or of(): the mutex is not recursive and would deadlock.
    return s.current ? *s.current : english();
}

void AppLocalizations::clearCurrentForTesting()
{
    Scopes& s = scopes();
    QMutexLocker lock(&s.mutex);
    s.current.reset();
}

void AppLocalizations::setCurrent(const AppLocalizations& catalogue)
{
    {
        Scopes& s = scopes();
        QMutexLocker lock(&s.mutex);
        s.current = catalogue;
    }
    // Emitted after the lock is released, because a directly connected slot may call current(),
    // which takes the same mutex.
    Q_EMIT notifier()->changed(catalogue.localeName());
}

LocalizationNotifier* AppLocalizations::notifier()
{
    static LocalizationNotifier* instance = [] {
        auto* n = new LocalizationNotifier(QCoreApplication::instance());
        return n;
    }();
    return instance;
}

const QString& AppLocalizations::localeName() const
{
    return d_->code;
}

bool AppLocalizations::isRightToLeft() const
{
    return d_->code == QLatin1String("ur");
}

// Asks the key table common to all languages, so true does not mean that this language has a text
// of its own.
bool AppLocalizations::hasKey(std::string_view key) const
{
    return KeyTable::instance().indexOf(key) >= 0;
}

QString AppLocalizations::text(std::string_view key) const
{
    return formatArgs(key, {});
}

QString AppLocalizations::formatArgs(std::string_view key, std::span<const L10nArg> args) const
{
    const KeyTable& table = KeyTable::instance();
    int index = table.indexOf(key);
    if (index < 0) {
        warnUnknownKey(key);
        return keyText(key);
    }
    // A key marked as the same as another takes over that key's index, so both the texts and the
    // parameter description come from the target. Only one such step is followed.
    if (table.at(index).sameAs >= 0) {
        index = table.at(index).sameAs;
    }
    // Renders with the block that supplied the text: an English fallback message gets English
    // plural rules and number forms, not those of the requested language.
    for (const Shared* d = d_.get(); d != nullptr; d = d->fallback.get()) {
        if (const TokenList* tokens = d->texts->message(index)) {
            QString out;
            render(*d, table.at(index), *tokens, *tokens, args, out);
            return out;
        }
    }
    // The key is known, but neither the language nor its fallback has a text, so the key itself is
    // shown.
    return keyText(key);
}

// The function owns copies of the catalogue and the key, so it may outlive both. It keeps its
// language when setCurrent() later changes the current one.
std::function<QString(const L10nArg&)> AppLocalizations::bind(std::string_view key) const
{
    return [self = *this, name = std::string(key)](const L10nArg& arg) { return self.format(name, arg); };
}

QString AppLocalizations::pluralCategory(qint64 count) const
{
    return categoryOf(*d_, count);
}

QString AppLocalizations::compactNumber(qint64 count) const
{
    return integerText(*d_, count, true);
}

AppLocalizations lookupAppLocalizations(const QLocale& locale)
{
    return AppLocalizations::lookup(locale);
}

// Accepts only the listed keys. Any other gives no value, whereas text() would log a warning and
// return the key as if it were a message.
std::optional<QString> resolveWhatsNewKey(const AppLocalizations& catalogue, const QString& key)
{
    for (const std::string_view known : kWhatsNewKeys) {
        if (key == QLatin1String(known.data(), static_cast<qsizetype>(known.size()))) {
            return catalogue.text(known);
        }
    }
    return std::nullopt;
}

} // namespace quorvan
