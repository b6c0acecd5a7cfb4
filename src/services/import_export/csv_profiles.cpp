/*
 * Holds the table of known CSV layouts and picks the one that fits a set of headers. Headers and
 * table keys meet in the form normalizeHeader produces, so a column name written in the table must
 * consist of lower-case a-z and digits or it can never match. The table is built on first use and
 * searched in order, and the first layout that fits wins, which makes the order part of the logic.
 */
#include "services/import_export/csv_profiles.h"

#include <QSet>

namespace quorvan {

namespace {

// Reads the bytes as Latin-1, so literals passed here should stay ASCII; a UTF-8 sequence would
// turn into several wrong characters.
QString s(const char* text)
{
    return QString::fromLatin1(text);
}

ColumnTarget website()
{
    return ColumnTarget::field(s("website"), FieldType::text);
}
ColumnTarget userName()
{
    return ColumnTarget::field(s("username"), FieldType::text);
}
ColumnTarget password()
{
    return ColumnTarget::field(s("password"), FieldType::password);
}
ColumnTarget totp()
{
    return ColumnTarget::field(s("totp"), FieldType::password);
}
ColumnTarget notes()
{
    return ColumnTarget::field(s("notes"), FieldType::notes);
}

// Names are copied unchanged, without normalizeHeader, so they must be given in normalized form. A
// column listed twice keeps its last target. The type settings stay at their defaults, and a
// layout with a type column sets them on the result.
CsvProfile profile(const char* id, const char* name, std::initializer_list<const char*> required,
                   std::initializer_list<std::pair<const char*, ColumnTarget>> columns)
{
    CsvProfile p;
    p.id = s(id);
    p.displayName = s(name);
    for (const char* column : required) {
        p.requiredColumns.append(s(column));
    }
    for (const auto& [column, target] : columns) {
        p.columns.insert(s(column), target);
    }
    return p;
}

// Order matters where one layout's required columns include another's. A KeePass header (group,
// title, username, password, url) also holds title, username and password, all that 1Password
// requires, so KeePass has to come first. LastPass likewise stands before the browser layout,
// whose four required names it contains.
QList<CsvProfile> buildProfiles()
{
    const ColumnTarget ignore = ColumnTarget::ignored();
    const ColumnTarget name = ColumnTarget::itemName();
    CsvProfile bitwarden =
        profile("bitwarden", "Bitwarden", {"type", "name", "loginuri", "loginusername", "loginpassword"},
                {{"name", name},
                 {"type", ColumnTarget::itemType()},
                 {"loginuri", website()},
                 {"loginusername", userName()},
                 {"loginpassword", password()},
                 {"logintotp", totp()},
                 {"notes", notes()},
                 {"folder", ignore},
                 {"favorite", ignore},
                 {"reprompt", ignore},
                 {"fields", ignore}});
    // The map translates the file's type names into item types, so "login" becomes "password" and
    // "card" becomes "creditCard". The other layouts leave typeColumn unset, even 1Password, whose
    // type column is ignored.
    bitwarden.typeColumn = s("type");
    bitwarden.typeMap = {{s("login"), s("password")}, {s("note"), s("note")}, {s("card"), s("creditCard")}};
    return {
        bitwarden,
        profile("lastpass", "LastPass", {"url", "username", "password", "extra", "name"},
                {{"name", name},
                 {"url", website()},
                 {"username", userName()},
                 {"password", password()},
                 {"totp", totp()},
                 {"extra", notes()},
                 {"notes", notes()},
                 {"grouping", ignore},
                 {"fav", ignore}}),
        profile("keepass", "KeePass", {"group", "title", "username", "password", "url"},
                {{"title", name},
                 {"url", website()},
                 {"username", userName()},
                 {"password", password()},
                 {"totp", totp()},
                 {"notes", notes()},
                 {"group", ignore},
                 {"modified", ignore},
                 {"created", ignore}}),
        profile("onepassword", "1Password", {"title", "username", "password"},
                {{"title", name},
                 {"url", website()},
                 {"urls", website()},
                 {"username", userName()},
                 {"password", password()},
                 {"otpauth", totp()},
                 {"notes", notes()},
                 {"notesplain", notes()},
                 {"type", ignore},
                 {"favorite", ignore},
                 {"archived", ignore}}),
        profile("firefox", "Firefox", {"url", "username", "password", "formactionorigin"},
                {{"url", website()},
                 {"username", userName()},
                 {"password", password()},
                 {"httprealm", ignore},
                 {"formactionorigin", ignore},
                 {"guid", ignore},
                 {"timecreated", ignore},
                 {"timelastused", ignore},
                 {"timepasswordchanged", ignore}}),
        profile("browser", "Browser", {"name", "url", "username", "password"},
                {{"name", name},
                 {"url", website()},
                 {"username", userName()},
                 {"password", password()},
                 {"note", notes()},
                 {"notes", notes()}}),
    };
}

} // namespace

// The ignore role leaves the switch and shares the final return, which also covers a value outside
// the enum.
QString toString(ColumnRole role)
{
    switch (role) {
    case ColumnRole::field:
        return s("field");
    case ColumnRole::itemName:
        return s("itemName");
    case ColumnRole::itemType:
        return s("itemType");
    case ColumnRole::ignore:
        break;
    }
    return s("ignore");
}

// Compares against toString's own output, so both directions share one spelling. A new role must
// be added to this list too, or its text would not be read back. The comparison is case-sensitive:
// "itemname" gives no role.
std::optional<ColumnRole> columnRoleFromString(const QString& name)
{
    for (ColumnRole role :
         {ColumnRole::field, ColumnRole::itemName, ColumnRole::itemType, ColumnRole::ignore}) {
        if (toString(role) == name) {
            return role;
        }
    }
    return std::nullopt;
}

ColumnTarget ColumnTarget::field(const QString& key, FieldType type, std::optional<QString> label)
{
    return {ColumnRole::field, key, std::move(label), type};
}

ColumnTarget ColumnTarget::copyWith(FieldType type) const
{
    ColumnTarget copy = *this;
    copy.fieldType = type;
    return copy;
}

QString ColumnTarget::toString() const
{
    return s("ColumnTarget(") + quorvan::toString(role) + s(", ") + fieldKey + s(", ") +
           quorvan::toString(fieldType) + s(")");
}

// Lowering comes before filtering, because capitals would otherwise be dropped: "Login_URI"
// becomes "loginuri", not "ogin". A header without any Latin letter or digit becomes an empty
// string.
QString normalizeHeader(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text.toLower()) {
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
            (c >= QLatin1Char('0') && c <= QLatin1Char('9'))) {
            out.append(c);
        }
    }
    return out;
}

// The static is initialized once, even with concurrent first calls, and the returned reference
// stays valid until the program shuts down.
const QList<CsvProfile>& csvProfiles()
{
    static const QList<CsvProfile> profiles = buildProfiles();
    return profiles;
}

// Works on a set, so the order of the columns and repeated headers make no difference. Extra
// columns do not prevent a match, except for the browser layout.
std::optional<CsvProfile> detectProfile(const QStringList& normalizedHeaders)
{
    const QSet<QString> present(normalizedHeaders.begin(), normalizedHeaders.end());
    for (const CsvProfile& p : csvProfiles()) {
        const bool required = std::all_of(p.requiredColumns.begin(), p.requiredColumns.end(),
                                          [&](const QString& c) { return present.contains(c); });
        if (!required) {
            continue;
        }
        // The browser layout's required names are so common that many files contain them. It
        // therefore also demands that every header is one of its columns: name, url, username,
        // password, note is accepted, while an added "group" column, or one with an empty header,
        // rules it out.
        if (p.id == QLatin1String("browser") &&
            !std::all_of(present.begin(), present.end(),
                         [&](const QString& c) { return p.columns.contains(c); })) {
            continue;
        }
        return p;
    }
    return std::nullopt;
}

// Browser exports share one layout, so only the label can tell them apart. The first key found
// anywhere in the lowered label decides: "Chrome Passwords.csv" gives "Chrome", and a label naming
// none of them gives "Browser".
QString profileDisplayName(const CsvProfile& profile, const QString& label)
{
    if (profile.id != QLatin1String("browser")) {
        return profile.displayName;
    }
    static const std::pair<const char*, const char*> browsers[] = {{"chrome", "Chrome"},
                                                                   {"edge", "Microsoft Edge"},
                                                                   {"brave", "Brave"},
                                                                   {"vivaldi", "Vivaldi"},
                                                                   {"opera", "Opera"}};
    const QString lower = label.toLower();
    for (const auto& [key, name] : browsers) {
        if (lower.contains(QLatin1String(key))) {
            return s(name);
        }
    }
    return s("Browser");
}

} // namespace quorvan
