#include "widgets/settings/settings_labels.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/l10n/l10n_keys.h"
#include "widgets/kit/format_utils.h"

#include <QHash>

#include <cmath>

namespace quorvan::SettingsLabels {

namespace {

QString text(const AppLocalizations& l, const QString& key)
{
    const QByteArray utf8 = key.toUtf8();
    return l.text(std::string_view(utf8.constData(), size_t(utf8.size())));
}

} // namespace

QString autoLockDescription(const AppLocalizations& l, int minutes)
{
    if (minutes <= 0) {
        return l.text(l10n::key::autoLockNever);
    }
    if (minutes == 1) {
        return l.text(l10n::key::autoLockAfter1Minute);
    }
    return l.format(l10n::key::autoLockAfterMinutes, FormatUtils::localizeInt(minutes));
}

QString clipboardClearLabel(const AppLocalizations& l, int seconds)
{
    if (seconds <= 0) {
        return l.text(l10n::key::autoLockNever);
    }
    if (seconds < 60) {
        return l.format(l10n::key::clipboardClearAfterSeconds, FormatUtils::localizeInt(seconds));
    }
    // The catalogue writes the count and the one arm's number in ASCII; the tile shows the
    // language's digits, as the seconds above.
    return FormatUtils::localizeDigits(l.format(l10n::key::clipboardClearAfterMinutes, seconds / 60));
}

QString themeLabel(const AppLocalizations& l, ThemeMode mode)
{
    switch (mode) {
    case ThemeMode::light:
        return l.text(l10n::key::themeLight);
    case ThemeMode::dark:
        return l.text(l10n::key::themeDark);
    case ThemeMode::system:
        break;
    }
    return l.text(l10n::key::themeSystem);
}

QString taskViewModeName(const AppLocalizations& l, int mode)
{
    switch (mode) {
    case 1:
        return l.text(l10n::key::taskViewKanban);
    case 2:
        return l.text(l10n::key::taskViewTimeline);
    default:
        return l.text(l10n::key::taskViewList);
    }
}

QString formattedFontName(const AppLocalizations& l, const QString& family)
{
    static const QHash<QString, QString> keys{
        {QStringLiteral("Roboto"), QStringLiteral("fontRoboto")},
        {QStringLiteral("Open Sans"), QStringLiteral("fontOpenSans")},
        {QStringLiteral("Lato"), QStringLiteral("fontLato")},
        {QStringLiteral("Montserrat"), QStringLiteral("fontMontserrat")},
        {QStringLiteral("Oswald"), QStringLiteral("fontOswald")},
        {QStringLiteral("Raleway"), QStringLiteral("fontRaleway")},
        {QStringLiteral("Merriweather"), QStringLiteral("fontMerriweather")},
        {QStringLiteral("Nunito"), QStringLiteral("fontNunito")},
        {QStringLiteral("Noto Sans Devanagari"), QStringLiteral("fontNotoSansDevanagari")},
        {QStringLiteral("Noto Sans Bengali"), QStringLiteral("fontNotoSansBengali")},
        {QStringLiteral("Noto Sans Gujarati"), QStringLiteral("fontNotoSansGujarati")},
        {QStringLiteral("Noto Sans Gurmukhi"), QStringLiteral("fontNotoSansGurmukhi")},
        {QStringLiteral("Noto Sans Kannada"), QStringLiteral("fontNotoSansKannada")},
        {QStringLiteral("Noto Sans Malayalam"), QStringLiteral("fontNotoSansMalayalam")},
        {QStringLiteral("Noto Sans Oriya"), QStringLiteral("fontNotoSansOriya")},
        {QStringLiteral("Noto Sans Tamil"), QStringLiteral("fontNotoSansTamil")},
        {QStringLiteral("Noto Sans Telugu"), QStringLiteral("fontNotoSansTelugu")},
        {QStringLiteral("Noto Nastaliq Urdu"), QStringLiteral("fontNotoNastaliqUrdu")},
    };
    const auto key = keys.constFind(family);
    if (key == keys.constEnd()) {
        return family;
    }
    const QString translated = text(l, *key);
    if (translated.isEmpty() || translated == family) {
        return family;
    }
    return family + QStringLiteral(" (") + translated + QStringLiteral(")");
}

QString languageName(const AppLocalizations& l, const QString& code)
{
    if (code == QLatin1String("system")) {
        return l.text(l10n::key::systemDefault);
    }
    // Own name and English name; these stay the same in every interface language.
    static const QHash<QString, std::pair<QString, QString>> names{
        {QStringLiteral("en"), {QStringLiteral("English"), QStringLiteral("English")}},
        {QStringLiteral("es"), {QStringLiteral("Español"), QStringLiteral("Spanish")}},
        {QStringLiteral("fr"), {QStringLiteral("Français"), QStringLiteral("French")}},
        {QStringLiteral("de"), {QStringLiteral("Deutsch"), QStringLiteral("German")}},
        {QStringLiteral("it"), {QStringLiteral("Italiano"), QStringLiteral("Italian")}},
        {QStringLiteral("pt"), {QStringLiteral("Português"), QStringLiteral("Portuguese")}},
        {QStringLiteral("ru"), {QStringLiteral("Русский"), QStringLiteral("Russian")}},
        {QStringLiteral("zh"), {QStringLiteral("中文"), QStringLiteral("Chinese")}},
        {QStringLiteral("ja"), {QStringLiteral("日本語"), QStringLiteral("Japanese")}},
        {QStringLiteral("ko"), {QStringLiteral("한국어"), QStringLiteral("Korean")}},
        {QStringLiteral("ar"), {QStringLiteral("العربية"), QStringLiteral("Arabic")}},
        {QStringLiteral("hi"), {QStringLiteral("हिन्दी"), QStringLiteral("Hindi")}},
        {QStringLiteral("mr"), {QStringLiteral("मराठी"), QStringLiteral("Marathi")}},
        {QStringLiteral("bn"), {QStringLiteral("বাংলা"), QStringLiteral("Bengali")}},
        {QStringLiteral("gu"), {QStringLiteral("ગુજરાતી"), QStringLiteral("Gujarati")}},
        {QStringLiteral("ta"), {QStringLiteral("தமிழ்"), QStringLiteral("Tamil")}},
        {QStringLiteral("te"), {QStringLiteral("తెలుగు"), QStringLiteral("Telugu")}},
        {QStringLiteral("kn"), {QStringLiteral("ಕನ್ನಡ"), QStringLiteral("Kannada")}},
        {QStringLiteral("ml"), {QStringLiteral("മലയാളം"), QStringLiteral("Malayalam")}},
        {QStringLiteral("ne"), {QStringLiteral("नेपाली"), QStringLiteral("Nepali")}},
        {QStringLiteral("or"), {QStringLiteral("ଓଡ଼ିଆ"), QStringLiteral("Odia")}},
        {QStringLiteral("pa"), {QStringLiteral("ਪੰਜਾਬੀ"), QStringLiteral("Punjabi")}},
        {QStringLiteral("ur"), {QStringLiteral("اردو"), QStringLiteral("Urdu")}},
    };
    const auto name = names.constFind(code);
    if (name == names.constEnd()) {
        return code;
    }
    if (name->first == name->second) {
        return name->first;
    }
    return name->first + QStringLiteral(" (") + name->second + QStringLiteral(")");
}

QString localizedTimeZone(const AppLocalizations& l, const QString& zone)
{
    if (zone == QLatin1String("UTC")) {
        return zone;
    }
    const QStringList parts = zone.split(QLatin1Char('/'));
    if (parts.size() != 2) {
        return zone;
    }
    static const QHash<QString, QString> continents{
        {QStringLiteral("Africa"), QStringLiteral("continentAfrica")},
        {QStringLiteral("America"), QStringLiteral("continentAmerica")},
        {QStringLiteral("Asia"), QStringLiteral("continentAsia")},
        {QStringLiteral("Australia"), QStringLiteral("continentAustralia")},
        {QStringLiteral("Europe"), QStringLiteral("continentEurope")},
        {QStringLiteral("Pacific"), QStringLiteral("continentPacific")},
    };
    QString continent = parts[0];
    if (const auto key = continents.constFind(continent); key != continents.constEnd()) {
        continent = text(l, *key);
    }
    QString city = parts[1];
    city.replace(QLatin1Char('_'), QLatin1Char(' '));
    QString lookup = city;
    lookup.remove(QLatin1Char(' '));
    static const QStringList knownCities = [] {
        QStringList cities;
        for (const QString& z : timeZoneOptions()) {
            const qsizetype slash = z.indexOf(QLatin1Char('/'));
            if (slash > 0) {
                cities << z.mid(slash + 1).remove(QLatin1Char('_'));
            }
        }
        return cities;
    }();
    if (knownCities.contains(lookup)) {
        city = text(l, QStringLiteral("city") + lookup);
    }
    return continent + QStringLiteral(" / ") + city;
}

QString scaleLabel(double scale)
{
    const double percent = std::isfinite(scale) ? std::trunc(scale * 100.0 + 1e-9) : 100.0;
    return FormatUtils::localizeInt(static_cast<long long>(percent)) + QStringLiteral("%");
}

QString datePatternLabel(const QString& pattern, const QDateTime& now, const QString& localeName)
{
    const auto formatted = DateFormatting::formatPattern(now, pattern, localeName);
    if (!formatted || formatted->isEmpty()) {
        return pattern;
    }
    return NumeralLocalizer::localize(*formatted, localeName);
}

const std::vector<std::pair<int, const char*>>& autoLockOptions()
{
    static const std::vector<std::pair<int, const char*>> options{
        {0, "autoLockNever"},      {1, "autoLock1Minute"},    {5, "autoLock5Minutes"},
        {10, "autoLock10Minutes"}, {15, "autoLock15Minutes"}, {30, "autoLock30Minutes"},
        {60, "autoLock1Hour"},
    };
    return options;
}

const QList<int>& clipboardClearOptions()
{
    static const QList<int> options{0, 30, 60, 120, 300};
    return options;
}

const QList<double>& scaleOptions()
{
    static const QList<double> options{0.8, 0.9, 1.0, 1.1, 1.2, 1.3, 1.4, 1.5};
    return options;
}

const QList<int>& gridFieldCountOptions()
{
    static const QList<int> options{0, 1, 2, 3};
    return options;
}

const QList<int>& taskViewModeOptions()
{
    static const QList<int> options{2, 0, 1};
    return options;
}

QStringList languageOptions()
{
    QStringList options{QStringLiteral("system")};
    options += AppLocalizations::supportedLocales();
    return options;
}

const QStringList& dateFormatOptions()
{
    static const QStringList options{
        QStringLiteral("system"),
        QStringLiteral("MM/dd/yyyy"),
        QStringLiteral("dd/MM/yyyy"),
        QStringLiteral("yyyy-MM-dd"),
        QStringLiteral("MMM d, yyyy"),
        QStringLiteral("d MMM yyyy"),
        QStringLiteral("MM/dd/yyyy h:mm a"),
        QStringLiteral("dd/MM/yyyy HH:mm"),
        QStringLiteral("yyyy-MM-dd HH:mm"),
        QStringLiteral("MMM d, yyyy h:mm a"),
    };
    return options;
}

const QStringList& timeZoneOptions()
{
    static const QStringList options =
        QStringLiteral(
            "system UTC America/Anchorage America/Chicago America/Denver America/Edmonton America/Halifax "
            "America/Los_Angeles America/Mexico_City America/New_York America/Phoenix America/St_Johns "
            "America/Toronto America/Vancouver America/Winnipeg America/Bogota America/Buenos_Aires "
            "America/Caracas America/Lima America/Santiago America/Sao_Paulo Europe/Amsterdam Europe/Athens "
            "Europe/Berlin Europe/Brussels Europe/Budapest Europe/Copenhagen Europe/Dublin Europe/Helsinki "
            "Europe/Istanbul Europe/Lisbon Europe/London Europe/Madrid Europe/Moscow Europe/Oslo "
            "Europe/Paris "
            "Europe/Prague Europe/Rome Europe/Stockholm Europe/Vienna Europe/Warsaw Europe/Zurich "
            "Asia/Bangkok "
            "Asia/Dubai Asia/Hong_Kong Asia/Jakarta Asia/Karachi Asia/Kolkata Asia/Kuala_Lumpur Asia/Manila "
            "Asia/Riyadh Asia/Seoul Asia/Shanghai Asia/Singapore Asia/Taipei Asia/Tehran Asia/Tokyo "
            "Australia/Adelaide Australia/Brisbane Australia/Darwin Australia/Melbourne Australia/Perth "
            "Australia/Sydney Pacific/Auckland Pacific/Honolulu Africa/Cairo Africa/Johannesburg "
            "Africa/Lagos "
            "Africa/Nairobi")
            .split(QLatin1Char(' '));
    return options;
}

const std::vector<std::pair<QString, QString>>& currencyOptions()
{
    static const std::vector<std::pair<QString, QString>> options{
        {"USD", "$"},   {"EUR", "€"},  {"JPY", "¥"},   {"GBP", "£"},   {"AUD", "A$"},  {"CAD", "C$"},
        {"CHF", "Fr"},  {"CNY", "¥"},  {"HKD", "HK$"}, {"NZD", "NZ$"}, {"SEK", "kr"},  {"KRW", "₩"},
        {"SGD", "S$"},  {"NOK", "kr"}, {"MXN", "$"},   {"INR", "₹"},   {"RUB", "₽"}, {"ZAR", "R"},
        {"TRY", "₺"},   {"BRL", "R$"}, {"TWD", "NT$"}, {"DKK", "kr"},  {"PLN", "zł"},  {"THB", "฿"},
        {"IDR", "Rp"},  {"HUF", "Ft"}, {"CZK", "Kč"},  {"ILS", "₪"},   {"CLP", "$"},   {"PHP", "₱"},
        {"AED", "د.إ"}, {"COP", "$"},  {"SAR", "﷼"},   {"MYR", "RM"},  {"RON", "lei"}, {"VND", "₫"},
        {"NGN", "₦"},   {"PKR", "₨"},  {"EGP", "E£"},  {"BDT", "৳"},
    };
    return options;
}

} // namespace quorvan::SettingsLabels
