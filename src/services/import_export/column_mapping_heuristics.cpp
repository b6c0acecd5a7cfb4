/*
 * Turns the headers and cells of an unfamiliar CSV table into a column mapping and an item type.
 * suggest walks the columns from left to right: a recognised header decides first, then a majority
 * vote over sampled cell values, and what remains becomes a custom field typed by inferFieldType.
 * Once all columns are placed and none was recognised as the item name, a fallback column takes
 * that role. suggestItemType then reads only the finished mapping, so it has to run after suggest.
 * The sole state kept between calls is constant tables and compiled patterns, built on first use.
 */
#include "services/import_export/column_mapping_heuristics.h"

#include "foundation/utils/iso8601.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

namespace quorvan {

namespace {

// Value tests look at cells of plausible length only; a huge cell is no address, number or key
// and is never handed to a pattern.
constexpr qsizetype kMaxTestedLength = 2048;

// What a recognised column becomes: the field key and its type, or kNameKey as the key when the
// column holds the item's name rather than a field.
struct Target {
    QString key;
    FieldType type = FieldType::text;
};

// Marks the item name among the keys of headerKeywords. suggest compares against it, so it must
// stay equal to the literal used in that table; otherwise name columns would be mapped as ordinary
// fields.
const QString kNameKey = QStringLiteral("__name__");

// Looks up the target by the header as normalizeHeader returns it, so a new entry must be spelled
// in that normalised form to be found. An insert replaces an earlier entry of the same name, so a
// name listed under two keys would keep only the last.
const QHash<QString, Target>& headerKeywords()
{
    static const QHash<QString, Target> table = [] {
        QHash<QString, Target> out;
        const auto add = [&out](const char* key, FieldType type, std::initializer_list<const char*> names) {
            for (const char* name : names) {
                out.insert(QString::fromLatin1(name), Target{QString::fromLatin1(key), type});
            }
        };
        add("__name__", FieldType::text,
            {"name", "title", "item", "itemname", "entry", "entryname", "displayname", "label", "account",
             "accountname"});
        add("website", FieldType::text,
            {"url", "uri", "urls", "website", "websiteurl", "site", "siteurl", "link", "address",
             "webaddress", "domain", "host", "hostname", "loginuri", "loginurl", "webadres"});
        add("username", FieldType::text,
            {"username", "user", "userid", "usernameoremail", "login", "loginname", "loginusername", "email",
             "emailaddress", "mail", "gebruiker"});
        add("password", FieldType::password,
            {"password", "pass", "pwd", "passwd", "passphrase", "secret", "loginpassword", "wachtwoord"});
        add("totp", FieldType::password,
            {"totp", "otp", "otpauth", "otpsecret", "twofactor", "2fa", "authenticatorkey", "logintotp"});
        // Two groups share the key notes but differ in type. suggest gives a key out once, so with
        // both "notes" and "comment" present the leftmost gets the key and the other becomes a
        // custom field.
        add("notes", FieldType::notes, {"notes", "note"});
        add("notes", FieldType::multiline, {"comment", "comments", "memo", "extra", "description"});
        add("number", FieldType::text, {"cardnumber", "cardno", "ccnumber", "creditcardnumber"});
        add("cardholderName", FieldType::text, {"cardholder", "cardholdername", "nameoncard"});
        add("cvv", FieldType::password, {"cvv", "cvc", "securitycode", "cardsecuritycode"});
        add("expirationDate", FieldType::text,
            {"expiry", "expiration", "expirationdate", "expirydate", "expires"});
        add("pinCode", FieldType::password, {"pin", "pincode"});
        return out;
    }();
    return table;
}

// Headers of columns that describe the record rather than a login or card. suggest tests them
// before the keywords and the values, and keeps such columns as custom fields under their own
// label.
const QSet<QString>& bookkeepingHeaders()
{
    static const QSet<QString> names = {QStringLiteral("folder"),
                                        QStringLiteral("grouping"),
                                        QStringLiteral("group"),
                                        QStringLiteral("category"),
                                        QStringLiteral("collection"),
                                        QStringLiteral("favorite"),
                                        QStringLiteral("fav"),
                                        QStringLiteral("favourite"),
                                        QStringLiteral("starred"),
                                        QStringLiteral("reprompt"),
                                        QStringLiteral("archived"),
                                        QStringLiteral("guid"),
                                        QStringLiteral("uuid"),
                                        QStringLiteral("id"),
                                        QStringLiteral("revision"),
                                        QStringLiteral("created"),
                                        QStringLiteral("createdat"),
                                        QStringLiteral("createdtime"),
                                        QStringLiteral("timecreated"),
                                        QStringLiteral("modified"),
                                        QStringLiteral("modifiedat"),
                                        QStringLiteral("lastmodified"),
                                        QStringLiteral("lastused"),
                                        QStringLiteral("timelastused"),
                                        QStringLiteral("timepasswordchanged"),
                                        QStringLiteral("passwordchanged"),
                                        QStringLiteral("httprealm"),
                                        QStringLiteral("formactionorigin"),
                                        QStringLiteral("androidapp")};
    return names;
}

// Guesses a target from the cells alone. The tests run in a fixed order and the first with a
// majority decides, so moving one changes the result for values that satisfy several. No samples
// or no majority gives nullopt, and the caller falls back to a custom field.
std::optional<Target> inferFromValues(const QStringList& samples)
{
    const qsizetype n = samples.size();
    if (n == 0) {
        return std::nullopt;
    }
    // A strict majority: of 4 samples, 2 hits give 4 > 4 and fail, while 3 hits give 6 > 4 and
    // pass. A few stray cells therefore don't spoil a column.
    const auto most = [&](bool (*test)(const QString&)) {
        return std::count_if(samples.begin(), samples.end(), test) * 2 > n;
    };
    if (most(&ColumnMappingHeuristics::isUrl)) {
        return Target{QStringLiteral("website"), FieldType::text};
    }
    if (most(&ColumnMappingHeuristics::isEmail)) {
        return Target{QStringLiteral("username"), FieldType::text};
    }
    if (most(&ColumnMappingHeuristics::isOtpSecret)) {
        return Target{QStringLiteral("totp"), FieldType::password};
    }
    if (most(&ColumnMappingHeuristics::isPaymentCardNumber)) {
        return Target{QStringLiteral("number"), FieldType::text};
    }
    if (most(&ColumnMappingHeuristics::isCardExpiry)) {
        return Target{QStringLiteral("expirationDate"), FieldType::text};
    }
    return std::nullopt;
}

std::optional<int> pickFallbackNameColumn(const QStringList& headers, const QList<QStringList>& rows,
                                          const ColumnMapping& mapping, const QSet<int>& keyed)
{
    // Keeps password-typed and empty columns from becoming the visible name. The key is tested as
    // well as the type because a second "totp" column is mapped as a custom field, whose key is
    // also totp but whose type comes from inferFieldType, which never returns password.
    const auto usable = [&](int i) {
        const ColumnTarget& t = mapping.value(i);
        return t.role == ColumnRole::field && t.fieldType != FieldType::password &&
               t.fieldKey != QLatin1String("totp") && !ColumnMappingHeuristics::samplesFor(rows, i).isEmpty();
    };
    for (int i = 0; i < headers.size(); ++i) {
        if (!keyed.contains(i) && usable(i)) {
            return i;
        }
    }
    for (int i = 0; i < headers.size(); ++i) {
        if (usable(i)) {
            return i;
        }
    }
    return std::nullopt;
}

} // namespace

// Collects at most the first 20 non-blank cells of a column, trimmed, which bounds the cost of the
// value tests on long files. Rows too short to have the column are skipped, so uneven rows are
// accepted.
QStringList ColumnMappingHeuristics::samplesFor(const QList<QStringList>& rows, int column)
{
    QStringList out;
    for (const QStringList& row : rows) {
        if (column >= row.size()) {
            continue;
        }
        const QString cell = row[column].trimmed();
        if (!cell.isEmpty()) {
            out.append(cell);
            if (out.size() == 20) {
                break;
            }
        }
    }
    return out;
}

// Builds a camel-case key: "E-Mail 2" becomes "e mail 2", then "eMail2". Whatever is outside a-z
// and 0-9 after lower-casing separates words, accented and non-Latin letters included, so a header
// without such characters gives an empty string that the caller must handle.
QString ColumnMappingHeuristics::slugify(const QString& header)
{
    static const QRegularExpression other(QStringLiteral("[^a-z0-9]+"));
    const QStringList parts = header.toLower()
                                  .replace(other, QStringLiteral(" "))
                                  .trimmed()
                                  .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QString out;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        out += i == 0 ? parts[i] : parts[i].left(1).toUpper() + parts[i].mid(1);
    }
    return out;
}

// Accepts a known prefix without looking at the rest, or else a bare host with at least one dot
// and an optional path, such as "example.com/login". A value without a prefix that contains '@' is
// refused, which leaves e-mail addresses to isEmail.
bool ColumnMappingHeuristics::isUrl(const QString& raw)
{
    if (raw.size() > kMaxTestedLength) {
        return false;
    }
    const QString value = raw.trimmed().toLower();
    for (const char* prefix : {"http://", "https://", "ftp://", "android://", "www."}) {
        if (value.startsWith(QLatin1String(prefix))) {
            return true;
        }
    }
    static const QRegularExpression host(QStringLiteral(R"(^[a-z0-9-]+(\.[a-z0-9-]+)+(/.*)?$)"));
    return !value.contains(QLatin1Char('@')) && host.match(value).hasMatch();
}

bool ColumnMappingHeuristics::isEmail(const QString& raw)
{
    if (raw.size() > kMaxTestedLength) {
        return false;
    }
    static const QRegularExpression re(QStringLiteral(R"(^[^@\s]+@[^@\s]+\.[a-zA-Z]{2,}$)"));
    return re.match(raw.trimmed()).hasMatch();
}

// Accepts an otpauth URI in either case, or at least 16 characters of upper-case Base32. Padding
// signs count towards the 16; lower-case letters or inner spaces make the value fail.
bool ColumnMappingHeuristics::isOtpSecret(const QString& raw)
{
    if (raw.size() > kMaxTestedLength) {
        return false;
    }
    const QString value = raw.trimmed();
    if (value.toLower().startsWith(QLatin1String("otpauth://"))) {
        return true;
    }
    static const QRegularExpression re(QStringLiteral(R"(^[A-Z2-7]+=*$)"));
    return value.size() >= 16 && re.match(value).hasMatch();
}

// Applies the Luhn check after dropping spaces and dashes. For "4111 1111 1111 1111" the eight
// undoubled ones give 8, the seven doubled ones 14 and the doubled 4 gives 8; the sum of 30 is
// divisible by 10, so it passes.
bool ColumnMappingHeuristics::isPaymentCardNumber(const QString& raw)
{
    if (raw.size() > kMaxTestedLength) {
        return false;
    }
    QString digits;
    for (const QChar c : raw.trimmed()) {
        if (!c.isSpace() && c != QLatin1Char('-')) {
            digits.append(c);
        }
    }
    if (digits.size() < 13 || digits.size() > 19) {
        return false;
    }
    int sum = 0;
    bool twice = false;
    // Runs from the right because Luhn doubles every second digit counted from the last one;
    // starting at the left would double the wrong digits for numbers of odd length.
    for (qsizetype i = digits.size() - 1; i >= 0; --i) {
        if (digits[i] < QLatin1Char('0') || digits[i] > QLatin1Char('9')) {
            return false;
        }
        int d = digits[i].unicode() - '0';
        if (twice) {
            d *= 2;
            // Subtracting 9 equals adding the two digits of the product: 7 doubled is 14, and 14 -
            // 9 = 5 = 1 + 4.
            if (d > 9) {
                d -= 9;
            }
        }
        sum += d;
        twice = !twice;
    }
    return sum % 10 == 0;
}

// Takes a month from 1 to 12 and a year of two or four digits: "4/27" and "04 - 2027" pass,
// "13/27" fails, and so does a full date like "12/25/2024".
bool ColumnMappingHeuristics::isCardExpiry(const QString& raw)
{
    if (raw.size() > kMaxTestedLength) {
        return false;
    }
    static const QRegularExpression re(QStringLiteral(R"(^(0?[1-9]|1[0-2])\s*[/-]\s*(\d{2}|\d{4})$)"));
    return re.match(raw.trimmed()).hasMatch();
}

// The pattern checks only the shape, not the calendar, so "99/99/99" counts as a date. The lower
// bound of 6 admits "1/2/24" but not "1/2/3"; the upper bound makes the general length limit
// needless here.
bool ColumnMappingHeuristics::isDate(const QString& raw)
{
    const QString value = raw.trimmed();
    if (value.size() < 6 || value.size() > 30) {
        return false;
    }
    static const QRegularExpression re(QStringLiteral(R"(^\d{1,4}[/-]\d{1,2}[/-]\d{1,4}$)"));
    return parseIso8601(value).has_value() || re.match(value).hasMatch();
}

// Chooses the type of a custom field. One line break in any sample settles on multiline at once;
// then an average length above 80 does, so lengths 100 and 70 (average 85) qualify and 100 and 50
// (average 75) don't. Dates need a strict majority.
FieldType ColumnMappingHeuristics::inferFieldType(const QStringList& samples)
{
    if (samples.isEmpty()) {
        return FieldType::text;
    }
    qsizetype total = 0;
    for (const QString& s : samples) {
        if (s.contains(QLatin1Char('\n'))) {
            return FieldType::multiline;
        }
        total += s.size();
    }
    if (double(total) / double(samples.size()) > 80.0) {
        return FieldType::multiline;
    }
    if (std::count_if(samples.begin(), samples.end(), &isDate) * 2 > samples.size()) {
        return FieldType::date;
    }
    return FieldType::text;
}

// Expects a header already passed through normalizeHeader; a raw one would miss the tables.
// CsvFormatDetector::looksLikeHeader counts these hits to recognise a header row.
bool ColumnMappingHeuristics::isKnownColumnName(const QString& normalizedHeader)
{
    return headerKeywords().contains(normalizedHeader) || bookkeepingHeaders().contains(normalizedHeader);
}

// Normalises the label itself, unlike isKnownColumnName. It is narrower than the keyword table:
// "comment" or "memo" is not a notes label here.
bool ColumnMappingHeuristics::isNotesLabel(const QString& label)
{
    const QString n = normalizeHeader(label);
    return n == QLatin1String("note") || n == QLatin1String("notes");
}

// Gives every header index a target. `used` holds the recognised keys already handed out, so the
// leftmost claimant wins; `keyed` holds the columns that got one, which the name fallback avoids
// at first. Without a header row the header text still supplies custom keys ("Column 1" gives
// "column1"), but no label is stored.
ColumnMapping ColumnMappingHeuristics::suggest(bool hasHeader, const QStringList& headers,
                                               const QList<QStringList>& rows)
{
    ColumnMapping mapping;
    QSet<QString> used;
    QSet<int> keyed;
    bool nameFound = false;
    for (int i = 0; i < headers.size(); ++i) {
        const QString& header = headers[i];
        const QStringList samples = samplesFor(rows, i);
        const auto custom = [&](std::optional<QString> label) {
            QString key = slugify(header);
            if (key.isEmpty()) {
                key = QStringLiteral("field");
            }
            return ColumnTarget::field(key, inferFieldType(samples), std::move(label));
        };
        const QString normalized = normalizeHeader(header);
        const std::optional<QString> trimmedLabel =
            hasHeader ? std::optional<QString>(header.trimmed()) : std::nullopt;
        if (hasHeader && !normalized.isEmpty()) {
            // Must come before the value tests: a "formactionorigin" column full of URLs would
            // otherwise claim the website key, leaving the real URL column to its right a custom
            // field.
            if (bookkeepingHeaders().contains(normalized)) {
                mapping.insert(i, custom(trimmedLabel));
                continue;
            }
            const auto keyword = headerKeywords().constFind(normalized);
            if (keyword != headerKeywords().constEnd()) {
                if (keyword->key == kNameKey) {
                    // Only the first name-like header names the item; a later one, such as "title"
                    // after "name", is kept as a custom field so its values aren't lost.
                    if (!nameFound) {
                        mapping.insert(i, ColumnTarget::itemName());
                        nameFound = true;
                    } else {
                        mapping.insert(i, custom(trimmedLabel));
                    }
                } else if (!used.contains(keyword->key)) {
                    mapping.insert(i, ColumnTarget::field(keyword->key, keyword->type));
                    used.insert(keyword->key);
                    keyed.insert(i);
                } else {
                    mapping.insert(i, custom(trimmedLabel));
                }
                continue;
            }
        }
        const auto inferred = inferFromValues(samples);
        // Values decide only for columns whose header said nothing. If an earlier column holds the
        // inferred key, this one becomes custom instead of competing for it.
        if (inferred && !used.contains(inferred->key)) {
            mapping.insert(i, ColumnTarget::field(inferred->key, inferred->type,
                                                  hasHeader ? std::optional<QString>(header) : std::nullopt));
            used.insert(inferred->key);
            keyed.insert(i);
        } else {
            mapping.insert(i, custom(trimmedLabel));
        }
    }
    // Has to wait until the loop ends, since the choice depends on all targets. The insert
    // replaces the column's field target, so a website column chosen here no longer counts as a
    // website field in suggestItemType.
    if (!nameFound) {
        if (const auto column = pickFallbackNameColumn(headers, rows, mapping, keyed)) {
            mapping.insert(*column, ColumnTarget::itemName());
        }
    }
    return mapping;
}

// Picks one type for all rows from the field keys present, strongest sign first. Any of number,
// cvv or cardholderName means a card; an expiration date alone doesn't. An empty mapping ends as
// password.
QString ColumnMappingHeuristics::suggestItemType(const ColumnMapping& mapping)
{
    QSet<QString> keys;
    for (const ColumnTarget& t : mapping) {
        if (t.role == ColumnRole::field) {
            keys.insert(t.fieldKey);
        }
    }
    if (keys.contains(QStringLiteral("number")) || keys.contains(QStringLiteral("cvv")) ||
        keys.contains(QStringLiteral("cardholderName"))) {
        return QStringLiteral("creditCard");
    }
    if (keys.contains(QStringLiteral("pinCode")) && !keys.contains(QStringLiteral("password"))) {
        return QStringLiteral("pin");
    }
    // Past this point there are notes and no password. Notes alone give a note, while notes with a
    // username or website still count as a login and give password.
    if (!keys.contains(QStringLiteral("notes")) || keys.contains(QStringLiteral("password"))) {
        return QStringLiteral("password");
    }
    if (!keys.contains(QStringLiteral("username")) && !keys.contains(QStringLiteral("website"))) {
        return QStringLiteral("note");
    }
    return QStringLiteral("password");
}

} // namespace quorvan
