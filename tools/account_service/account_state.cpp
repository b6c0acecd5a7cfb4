/*
 * Turns an AccountState into a JSON document and back. encodeState writes each table as an object
 * with one inner object per entry; decodeState parses the bytes and lets readState check the
 * members through Reader, which throws AccountStateError at the first one that is missing or of
 * the wrong type. Account ids are the keys of the accounts table, and the e-mail index is rebuilt
 * from the accounts instead of being written. The writing and the reading half must be changed
 * together, because a member that is read but not written makes the next load fail.
 */
#include "account_state.h"

#include "foundation/utils/json_input.h"

#include <nlohmann/json.hpp>

#include <QStringList>

#include <limits>

namespace quorvan::account_service {

namespace {

using Json = nlohmann::json;

// Raised whenever the layout changes: a file of another layout is refused, never misread.
constexpr qint64 kFormat = 1;

Json text(const QString& value)
{
    return value.toStdString();
}

// An absent value is written as null and not left out, because Reader::member refuses a missing
// member.
Json optionalText(const std::optional<QString>& value)
{
    return value ? text(*value) : Json();
}

// Base64, because raw bytes need not be valid UTF-8 and JSON text has to be.
Json bytes(const QByteArray& value)
{
    return value.toBase64().toStdString();
}

Json optionalBytes(const std::optional<QByteArray>& value)
{
    return value ? bytes(*value) : Json();
}

// Invalid times (a lock never set) are written as null.
Json isoTime(const QDateTime& value)
{
    return value.isValid() ? text(value.toUTC().toString(Qt::ISODateWithMs)) : Json();
}

// One place to throw from; decodeState's caller adds the path of the file to this message.
[[noreturn]] void damaged(const QString& what)
{
    throw AccountStateError(what);
}

// Reads the members of one object of the document. Errors name the table and the member, never a
// key or a value: keys of several tables are bearer tokens.
class Reader {
  public:
    Reader(const Json& object, const char* where) : m_object(object), m_where(where)
    {
        if (!object.is_object()) {
            damaged(QStringLiteral("an entry of \"%1\" is not an object").arg(QLatin1String(where)));
        }
    }

    // The other readers go through here, so a missing member fails in the same way for each type.
    // A null counts as present and is left to the caller to judge.
    const Json& member(const char* name) const
    {
        const auto it = m_object.find(name);
        if (it == m_object.end()) {
            fail(name, "missing");
        }
        return *it;
    }

    QString text(const char* name) const
    {
        const Json& v = member(name);
        if (!v.is_string()) {
            fail(name, "not text");
        }
        return QString::fromStdString(v.get<std::string>());
    }

    // Null means no value. A member that is not there at all still fails, since it is looked up
    // first.
    std::optional<QString> optionalText(const char* name) const
    {
        return member(name).is_null() ? std::nullopt : std::optional<QString>(text(name));
    }

    qint64 integer(const char* name) const
    {
        const auto n = jsonInt64(member(name));
        if (!n) {
            fail(name, "not a whole number");
        }
        return *n;
    }

    std::optional<qint64> optionalInteger(const char* name) const
    {
        return member(name).is_null() ? std::nullopt : std::optional<qint64>(integer(name));
    }

    // The range is checked before narrowing, so 2147483648 is refused and does not wrap into a
    // negative int.
    int count(const char* name) const
    {
        const qint64 n = integer(name);
        if (n < 0 || n > std::numeric_limits<int>::max()) {
            fail(name, "not a count");
        }
        return int(n);
    }

    bool flag(const char* name) const
    {
        const Json& v = member(name);
        if (!v.is_boolean()) {
            fail(name, "not a boolean");
        }
        return v.get<bool>();
    }

    // Aborting on errors matters: by default Qt skips characters that are not Base64, and a
    // damaged secret would load as a different one.
    QByteArray bytes(const char* name) const
    {
        const auto r =
            QByteArray::fromBase64Encoding(text(name).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!r) {
            fail(name, "not Base64");
        }
        return r.decoded;
    }

    std::optional<QByteArray> optionalBytes(const char* name) const
    {
        return member(name).is_null() ? std::nullopt : std::optional<QByteArray>(bytes(name));
    }

    // Reads what isoTime writes, but refuses null. Use optionalTime for a time that may be unset.
    QDateTime time(const char* name) const
    {
        const QDateTime t = QDateTime::fromString(text(name), Qt::ISODateWithMs);
        if (!t.isValid()) {
            fail(name, "not a time");
        }
        return t;
    }

    // Gives back the invalid QDateTime that isoTime wrote as null, so a lock never set survives
    // the round trip.
    QDateTime optionalTime(const char* name) const
    {
        return member(name).is_null() ? QDateTime() : time(name);
    }

    // The reference points into the parsed document, so a Reader built on it is good for as long
    // as the document is.
    const Json& object(const char* name) const
    {
        const Json& v = member(name);
        if (!v.is_object()) {
            fail(name, "not an object");
        }
        return v;
    }

  private:
    // Marked noreturn because the callers go on to use the iterator or value that the failed check
    // was about.
    [[noreturn]] void fail(const char* name, const char* problem) const
    {
        damaged(QStringLiteral("\"%1\" of \"%2\" is %3")
                    .arg(QLatin1String(name), QLatin1String(m_where), QLatin1String(problem)));
    }

    // Held by reference, not copied: the document must outlive the Reader.
    const Json& m_object;
    const char* m_where;
};

// Works for tables keyed by text; the callback turns one value into its JSON object. QHash gives
// its entries in no fixed order, but the JSON object sorts its keys, so the output does not depend
// on that order.
template <class T, class Write> Json writeTable(const QHash<QString, T>& table, Write write)
{
    // Made an object at once: an empty table must come out as {} because a default Json is null,
    // which Reader::object refuses.
    Json out = Json::object();
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        out[it.key().toStdString()] = write(it.value());
    }
    return out;
}

// The reverse of writeTable. Each entry is wrapped in a Reader that carries the table's name, not
// the entry's key, for its error messages.
template <class T, class Read> QHash<QString, T> readTable(const Reader& root, const char* name, Read read)
{
    QHash<QString, T> table;
    for (const auto& [key, value] : root.object(name).items()) {
        table.insert(QString::fromStdString(key), read(Reader(value, name)));
    }
    return table;
}

// The id is not among the members, since it is the key under which writeTable stores the account.
Json writeAccount(const Account& a)
{
    // Stays null when the account has no parameters, which readAccount takes as none.
    Json kdf;
    if (a.kdfParams) {
        kdf = {{"algorithm", text(a.kdfParams->algorithm)},
               {"memory_kib", a.kdfParams->memoryKib},
               {"iterations", a.kdfParams->iterations},
               {"parallelism", a.kdfParams->parallelism}};
    }
    return {{"email", text(a.email)},
            {"salt", text(a.salt)},
            {"verifier", text(a.verifier)},
            {"encrypted_data_key", text(a.encryptedDataKey)},
            {"ppk", {{"public_key", text(a.ppk.publicKey)}, {"private_key", text(a.ppk.privateKey)}}},
            {"kdf_version", a.kdfVersion ? Json(*a.kdfVersion) : Json()},
            {"kdf_params", kdf},
            {"email_verified", a.emailVerified},
            {"created_at", isoTime(a.createdAt)},
            {"password_changed_at", isoTime(a.passwordChangedAt)},
            {"verification_deadline", isoTime(a.verificationDeadline)},
            {"totp_secret", optionalBytes(a.totpSecret)},
            {"pending_totp_secret", optionalBytes(a.pendingTotpSecret)},
            {"encrypted_recovery_key", optionalText(a.encryptedRecoveryKey)},
            {"recovery_key_created_at", optionalText(a.recoveryKeyCreatedAt)},
            {"trusted_devices", writeTable(a.trustedDevices,
                                           [](const QDateTime& until) -> Json {
                                               // An object even for a single value, because
                                               // readTable builds a Reader for each entry and that
                                               // refuses anything but an object.
                                               return {{"until", isoTime(until)}};
                                           })},
            {"delete_code", optionalText(a.deleteCode)},
            {"delete_attempts", a.deleteAttempts}};
}

// Leaves the id empty; readState fills it from the table key. The times read with time() are
// required, so a null in one of them makes the whole document fail.
Account readAccount(const Reader& r)
{
    Account a;
    a.email = r.text("email");
    a.salt = r.text("salt");
    a.verifier = r.text("verifier");
    a.encryptedDataKey = r.text("encrypted_data_key");
    const Reader ppk(r.object("ppk"), "ppk");
    a.ppk = {ppk.text("public_key"), ppk.text("private_key")};
    a.kdfVersion = r.optionalInteger("kdf_version");
    // Null has to be asked for first, as object() would refuse it.
    if (!r.member("kdf_params").is_null()) {
        const Reader kdf(r.object("kdf_params"), "kdf_params");
        a.kdfParams = KdfParams{kdf.text("algorithm"), kdf.integer("memory_kib"), kdf.integer("iterations"),
                                kdf.integer("parallelism")};
    }
    a.emailVerified = r.flag("email_verified");
    a.createdAt = r.time("created_at");
    a.passwordChangedAt = r.time("password_changed_at");
    a.verificationDeadline = r.time("verification_deadline");
    a.totpSecret = r.optionalBytes("totp_secret");
    a.pendingTotpSecret = r.optionalBytes("pending_totp_secret");
    a.encryptedRecoveryKey = r.optionalText("encrypted_recovery_key");
    a.recoveryKeyCreatedAt = r.optionalText("recovery_key_created_at");
    a.trustedDevices =
        readTable<QDateTime>(r, "trusted_devices", [](const Reader& device) { return device.time("until"); });
    a.deleteCode = r.optionalText("delete_code");
    a.deleteAttempts = r.count("delete_attempts");
    return a;
}

AccountState readState(const Json& document)
{
    const Reader root(document, "state");
    // Checked before the tables are touched, so a document of another layout is reported as such
    // and not as one with a missing member.
    if (root.integer("format") != kFormat) {
        damaged(QStringLiteral("its format is not %1").arg(kFormat));
    }
    AccountState s;
    s.accounts = readTable<Account>(root, "accounts", readAccount);
    // Fills in what the document does not hold as members: the id, taken from the key, and the
    // index from address to id. Two accounts with one address are refused because the index can
    // point to just one of them, and the other could no longer sign in.
    for (auto it = s.accounts.begin(); it != s.accounts.end(); ++it) {
        it->id = it.key();
        if (s.idByEmail.contains(it->email)) {
            damaged(QStringLiteral("two accounts have the same address"));
        }
        s.idByEmail.insert(it->email, it->id);
    }
    const Json& deleted = root.member("deleted_emails");
    if (!deleted.is_array()) {
        damaged(QStringLiteral("\"deleted_emails\" is not a list"));
    }
    for (const Json& email : deleted) {
        if (!email.is_string()) {
            damaged(QStringLiteral("an entry of \"deleted_emails\" is not text"));
        }
        // An address listed twice is not an error; the set keeps it once.
        s.deletedEmails.insert(QString::fromStdString(email.get<std::string>()));
    }
    // The values are given in the order of the struct's fields. Several are plain text, so two
    // swapped ones would still compile.
    s.sessions = readTable<Session>(root, "sessions", [](const Reader& r) {
        return Session{r.text("account_id"), r.text("device_id"), r.optionalText("ended_code")};
    });
    s.preAuths = readTable<PreAuth>(root, "pre_auths", [](const Reader& r) {
        return PreAuth{r.text("account_id"), r.text("device_id"), r.text("m2"), r.time("expires"),
                       r.count("attempts")};
    });
    s.stepUpGrants = readTable<StepUpGrant>(root, "step_up_grants", [](const Reader& r) {
        return StepUpGrant{r.text("account_id"), r.text("action"), r.time("expires")};
    });
    s.recoveries = readTable<Recovery>(root, "recoveries", [](const Reader& r) {
        return Recovery{r.text("email"), r.text("code"), r.time("expires"), r.count("attempts")};
    });
    s.completions = readTable<RecoveryCompletion>(root, "recovery_completions", [](const Reader& r) {
        return RecoveryCompletion{r.text("account_id"), r.text("challenge"), r.time("expires")};
    });
    s.mailbox = readTable<QString>(root, "mailbox", [](const Reader& r) { return r.text("code"); });
    // Files written before wrong tries of mailed codes were kept have no such table.
    if (document.contains("code_attempts")) {
        // Without the table codeAttempts stays empty, which counts as no wrong tries.
        s.codeAttempts =
            readTable<int>(root, "code_attempts", [](const Reader& r) { return r.count("tries"); });
    }
    // Uses optionalTime because an address with failures below the limit has no lock yet and its
    // time was written as null.
    s.failedSignIns = readTable<QPair<int, QDateTime>>(root, "failed_sign_ins", [](const Reader& r) {
        return QPair<int, QDateTime>(r.count("count"), r.optionalTime("locked_until"));
    });
    return s;
}

} // namespace

// The same state must give the same bytes, since AccountStateFile compares two encodings to tell
// whether anything changed.
QByteArray encodeState(const AccountState& s)
{
    // A set has no fixed order and a JSON array is not sorted for us as object keys are, so the
    // addresses are sorted here.
    QStringList deletedEmails = s.deletedEmails.values();
    deletedEmails.sort();
    Json deleted = Json::array();
    for (const QString& email : deletedEmails) {
        deleted.push_back(text(email));
    }
    const Json document = {
        {"format", kFormat},
        {"accounts", writeTable(s.accounts, writeAccount)},
        {"deleted_emails", deleted},
        {"sessions", writeTable(s.sessions,
                                [](const Session& x) -> Json {
                                    return {{"account_id", text(x.accountId)},
                                            {"device_id", text(x.deviceId)},
                                            {"ended_code", optionalText(x.endedCode)}};
                                })},
        {"pre_auths", writeTable(s.preAuths,
                                 [](const PreAuth& x) -> Json {
                                     return {{"account_id", text(x.accountId)},
                                             {"device_id", text(x.deviceId)},
                                             {"m2", text(x.m2)},
                                             {"expires", isoTime(x.expires)},
                                             {"attempts", x.attempts}};
                                 })},
        {"step_up_grants", writeTable(s.stepUpGrants,
                                      [](const StepUpGrant& x) -> Json {
                                          return {{"account_id", text(x.accountId)},
                                                  {"action", text(x.action)},
                                                  {"expires", isoTime(x.expires)}};
                                      })},
        {"recoveries", writeTable(s.recoveries,
                                  [](const Recovery& x) -> Json {
                                      return {{"email", text(x.email)},
                                              {"code", text(x.code)},
                                              {"expires", isoTime(x.expires)},
                                              {"attempts", x.attempts}};
                                  })},
        {"recovery_completions", writeTable(s.completions,
                                            [](const RecoveryCompletion& x) -> Json {
                                                return {{"account_id", text(x.accountId)},
                                                        {"challenge", text(x.challenge)},
                                                        {"expires", isoTime(x.expires)}};
                                            })},
        {"mailbox", writeTable(s.mailbox,
                               [](const QString& code) -> Json {
                                   // Wrapped in an object like the entries of the other tables, so
                                   // that readTable can treat it the same way.
                                   return {{"code", text(code)}};
                               })},
        {"code_attempts", writeTable(s.codeAttempts,
                                     [](int tries) -> Json {
                                         return {{"tries", tries}};
                                     })},
        {"failed_sign_ins", writeTable(s.failedSignIns, [](const QPair<int, QDateTime>& x) -> Json {
             return {{"count", x.first}, {"locked_until", isoTime(x.second)}};
         })}};
    // Indented by one space per level and ended with a newline.
    return QByteArray::fromStdString(document.dump(1)) + '\n';
}

AccountState decodeState(const QByteArray& document)
{
    const Json json = parseJsonInput<Json>(document);
    // A discarded value is how the parser reports bad input here, so it must be tested before the
    // value is used.
    if (json.is_discarded()) {
        damaged(QStringLiteral("it is not valid JSON"));
    }
    // Reader would refuse this too, but with a message about an entry instead of the whole
    // document.
    if (!json.is_object()) {
        damaged(QStringLiteral("it is not a JSON object"));
    }
    return readState(json);
}

} // namespace quorvan::account_service
