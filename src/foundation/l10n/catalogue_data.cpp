/*
 * Reads the message key list and the texts of each language from the application's resources and
 * turns them into checked token lists, looked up by key index. KeyTable::instance builds the key
 * table once; LanguageTexts::load parses a language against it and keeps the result per code, with
 * TokenParser checking the messages that take parameters. Broken key data throws L10nError, while
 * a message that breaks the rules is dropped and noted as a problem. The key index ties the two
 * sides together, so texts must be read with the table they were parsed with.
 */
#include "foundation/l10n/catalogue_data.h"

#include "foundation/l10n/l10n_error.h"
#include "foundation/utils/json_input.h"

#include <QFile>
#include <QHash>
#include <QMutex>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace quorvan::l10n {

Q_LOGGING_CATEGORY(lcL10n, "quorvan.l10n")

namespace {

using json = nlohmann::json;

// The order must match PluralArm, because a name's position here is used as the index into arms
// and present: "one" is at 1, which is ArmOne.
constexpr std::array<const char*, 3> kArmNames{"zero", "one", "other"};

QString qs(const std::string& s)
{
    return QString::fromStdString(s);
}

// Turns a parameter name into a zero-based index, "p2" into 1, and gives -1 for a name of another
// form. Callers still have to check the index against the key's own parameters.
int paramIndex(const std::string& name)
{
    // Parameters are named p1..p3.
    if (name.size() != 2 || name[0] != 'p' || name[1] < '1' || name[1] > '9') {
        return -1;
    }
    return name[1] - '1';
}

QByteArray readResourceBytes(const QString& path, bool* exists)
{
    QFile file(path);
    *exists = file.exists();
    // exists is already set at this point, so a file that is there but cannot be opened gives
    // empty bytes with exists true, unlike a missing one.
    if (!*exists || !file.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    return file.readAll();
}

json readResource(const QString& path, bool* exists)
{
    const QByteArray bytes = readResourceBytes(path, exists);
    // A missing file gives a null value, which does not count as discarded, so the caller has to
    // test exists as well.
    return *exists ? parseJsonInput<json>(bytes) : json();
}

ParamType parseType(const std::string& type, const std::string& key)
{
    if (type == "integer")
        return ParamType::Integer;
    if (type == "text")
        return ParamType::Text;
    if (type == "value")
        return ParamType::Value;
    throw L10nError(QStringLiteral("Message key %1 has an unknown parameter type %2").arg(qs(key), qs(type)));
}

// Parses a token list of one message, checking it against the key's parameters and arms.
class TokenParser {
  public:
    // Holds references to the key's rules and to the problem list, so both must outlive the
    // parser. It also remembers what one message used, so each message needs a parser of its own.
    TokenParser(const KeySpec& spec, QStringList& problems, const QString& where)
        : spec_(spec), problems_(problems), where_(where), used_(spec.params.size(), false)
    {
    }

    // Fills out token by token, so after a false return it may hold part of a message and must be
    // thrown away. The first failure ends the parse, which gives one problem per rejected message.
    bool parseMessage(const json& value, TokenList& out)
    {
        if (!value.is_array()) {
            return fail(QStringLiteral("a message with parameters must be a list of tokens"));
        }
        if (!parseList(value, out, false)) {
            return false;
        }
        // Use is counted over the whole message, so a parameter that appears in a single arm
        // passes.
        for (size_t i = 0; i < used_.size(); ++i) {
            if (!used_[i]) {
                return fail(QStringLiteral("parameter p%1 is not used").arg(i + 1));
            }
        }
        if (spec_.pluralParam >= 0 && !sawPlural_) {
            return fail(QStringLiteral("the plural arms are missing"));
        }
        return true;
    }

  private:
    bool fail(const QString& what)
    {
        problems_.append(where_ + QStringLiteral(": ") + what);
        return false;
    }

    bool parseList(const json& list, TokenList& out, bool insidePlural)
    {
        for (const json& item : list) {
            Token token;
            if (item.is_string()) {
                token.literal = qs(item.get<std::string>());
            } else if (item.is_object() && item.contains("param") && item.size() == 1) {
                const json& name = item["param"];
                const int index = name.is_string() ? paramIndex(name.get<std::string>()) : -1;
                // The index is -1 for a name that is no string or has another form. The upper
                // bound rejects p3 in a message of two parameters, where the highest index is 1.
                if (index < 0 || index >= static_cast<int>(spec_.params.size())) {
                    return fail(QStringLiteral("unknown parameter %1").arg(qs(name.dump())));
                }
                used_[static_cast<size_t>(index)] = true;
                token.kind = Token::Kind::Param;
                token.param = index;
            } else if (item.is_object() && item.contains("plural")) {
                // Arms are parsed by this same function with insidePlural set, so the recursion
                // stops one level down.
                if (insidePlural) {
                    return fail(QStringLiteral("plural arms cannot nest"));
                }
                if (!parsePlural(item, token)) {
                    return false;
                }
            } else {
                return fail(QStringLiteral("unknown token %1").arg(qs(item.dump())));
            }
            out.push_back(std::move(token));
        }
        return true;
    }

    bool parsePlural(const json& item, Token& token)
    {
        const json& name = item["plural"];
        const int index = name.is_string() ? paramIndex(name.get<std::string>()) : -1;
        // pluralParam is tested on its own because a bad name also gives -1, which would equal the
        // -1 of a key without arms.
        if (spec_.pluralParam < 0 || index != spec_.pluralParam) {
            return fail(
                QStringLiteral("plural arms by %1 are not declared for this key").arg(qs(name.dump())));
        }
        // Choosing the arm counts as use, so arms that never print the number are accepted.
        used_[static_cast<size_t>(index)] = true;
        auto plural = std::make_shared<Plural>();
        plural->param = index;
        for (auto it = item.begin(); it != item.end(); ++it) {
            if (it.key() == "plural")
                continue;
            const auto arm = std::find(kArmNames.begin(), kArmNames.end(), it.key());
            if (arm == kArmNames.end() || !it.value().is_array()) {
                return fail(QStringLiteral("unknown plural arm %1").arg(qs(it.key())));
            }
            const auto a = static_cast<size_t>(arm - kArmNames.begin());
            plural->present[a] = true;
            if (!parseList(it.value(), plural->arms[a], true)) {
                return false;
            }
        }
        // The match must be exact: a key declared with one and other rejects a text that lacks
        // "one" as well as a text that adds "zero".
        if (plural->present != spec_.arms) {
            return fail(QStringLiteral("plural arms differ from the key list"));
        }
        sawPlural_ = true;
        token.kind = Token::Kind::Plural;
        token.plural = std::move(plural);
        return true;
    }

    const KeySpec& spec_;
    QStringList& problems_;
    QString where_;
    std::vector<bool> used_;
    bool sawPlural_ = false;
};

} // namespace

const KeyTable& KeyTable::instance()
{
    // A local static is built once even when several threads arrive together. If the build throws,
    // it stays unset and the next call tries again.
    static const KeyTable table = [] {
        bool exists = false;
        const json doc = readResource(QStringLiteral(":/l10n/keys.json"), &exists);
        if (!exists || doc.is_discarded()) {
            throw L10nError(QStringLiteral("The message key list is missing from the application resources"));
        }
        return parse(doc);
    }();
    return table;
}

KeyTable KeyTable::parse(const json& doc)
{
    KeyTable table;
    for (const json& code : doc.at("locales")) {
        table.locales_.append(qs(code.get<std::string>()));
    }
    const json& keys = doc.at("keys");
    table.keys_.reserve(keys.size());
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        KeySpec spec;
        spec.name = it.key();
        const json& entry = it.value();
        if (entry.contains("params")) {
            for (const json& p : entry["params"]) {
                spec.params.push_back(
                    {parseType(p.at("type").get<std::string>(), spec.name), p.value("compact", false)});
            }
        }
        if (entry.contains("plural")) {
            spec.pluralParam = paramIndex(entry["plural"].at("param").get<std::string>());
            // Checked here so that TokenParser can index its used_ list with this parameter
            // without a bound check of its own.
            if (spec.pluralParam < 0 || spec.pluralParam >= static_cast<int>(spec.params.size())) {
                throw L10nError(
                    QStringLiteral("Message key %1 chooses arms by an unknown parameter").arg(qs(spec.name)));
            }
            for (const json& arm : entry["plural"].at("arms")) {
                const auto a = std::find(kArmNames.begin(), kArmNames.end(), arm.get<std::string>());
                if (a == kArmNames.end()) {
                    throw L10nError(
                        QStringLiteral("Message key %1 has an unknown plural arm").arg(qs(spec.name)));
                }
                spec.arms[static_cast<size_t>(a - kArmNames.begin())] = true;
            }
            // Since a text must have exactly the declared arms, this also ensures that every
            // accepted plural has an other arm.
            if (!spec.arms[ArmOther]) {
                throw L10nError(QStringLiteral("Message key %1 has no other arm").arg(qs(spec.name)));
            }
        }
        // Must come before the push: the current size is the index the key is about to get, and
        // the move below empties spec.
        table.index_.emplace(spec.name, static_cast<int>(table.keys_.size()));
        table.keys_.push_back(std::move(spec));
    }
    // Resolved after every key is known; a repeat of a repeat is not allowed.
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        if (!it.value().contains("sameAs"))
            continue;
        const std::string target = it.value()["sameAs"].get<std::string>();
        const int t = table.indexOf(target);
        // The index is tested first, so keys.at is reached only for a known key. A key that
        // repeats itself is refused too, because its target contains sameAs.
        if (t < 0 || keys.at(target).contains("sameAs")) {
            throw L10nError(
                QStringLiteral("Message key %1 repeats an unknown key %2").arg(qs(it.key()), qs(target)));
        }
        table.keys_[static_cast<size_t>(table.indexOf(it.key()))].sameAs = t;
    }
    return table;
}

int KeyTable::indexOf(std::string_view key) const
{
    const auto it = index_.find(key);
    return it == index_.end() ? -1 : it->second;
}

std::shared_ptr<const LanguageTexts> LanguageTexts::load(const QString& code)
{
    static QMutex mutex;
    static QHash<QString, std::shared_ptr<const LanguageTexts>> cache;
    // Held through the parse, so threads asking for the same code at once read its file only once.
    QMutexLocker lock(&mutex);
    if (const auto it = cache.constFind(code); it != cache.constEnd()) {
        return *it;
    }
    // Outside the try block on purpose of scope: a broken key list reaches the caller as an error,
    // and nothing is cached for the code.
    const KeyTable& table = KeyTable::instance();
    bool exists = false;
    const QByteArray bytes = readResourceBytes(QStringLiteral(":/l10n/%1.json").arg(code), &exists);
    std::shared_ptr<const LanguageTexts> texts;
    if (exists) {
        try {
            texts = parse(bytes, table);
            for (const QString& problem : texts->problems()) {
                qCWarning(lcL10n) << "AppLocalizations:" << code << problem;
            }
        } catch (const L10nError& e) {
            qCWarning(lcL10n) << "AppLocalizations: unreadable texts for" << code << e.what();
        }
    }
    // Reached when the file is missing or unreadable. The empty set still has a slot for every
    // key, so lookups work and find no message.
    if (!texts) {
        texts = parse(json::object({{"messages", json::object()}}), table);
    }
    // Empty sets are cached as well, so a broken file is parsed and warned about once, not at
    // every lookup.
    cache.insert(code, texts);
    return texts;
}

std::shared_ptr<const LanguageTexts> LanguageTexts::parse(const QByteArray& bytes, const KeyTable& table)
{
    const json doc = parseJsonInput<json>(bytes);
    if (doc.is_discarded()) {
        throw L10nError(QStringLiteral("Catalogue texts are not JSON or nest too deeply"));
    }
    return parse(doc, table);
}

std::shared_ptr<const LanguageTexts> LanguageTexts::parse(const json& doc, const KeyTable& table)
{
    auto texts = std::make_shared<LanguageTexts>();
    // One null slot per key; a slot that stays null marks a message as missing.
    texts->messages_.resize(static_cast<size_t>(table.size()));
    const auto messages = doc.find("messages");
    if (messages == doc.end() || !messages->is_object()) {
        texts->problems_.append(QStringLiteral("no messages object"));
        return texts;
    }
    for (auto it = messages->begin(); it != messages->end(); ++it) {
        const QString where = qs(it.key());
        const int index = table.indexOf(it.key());
        if (index < 0) {
            texts->problems_.append(where + QStringLiteral(": unknown key"));
            continue;
        }
        const KeySpec& spec = table.at(index);
        if (spec.sameAs >= 0) {
            texts->problems_.append(where + QStringLiteral(": repeats ") + qs(table.at(spec.sameAs).name) +
                                    QStringLiteral(" and has no text of its own"));
            continue;
        }
        auto tokens = std::make_unique<TokenList>();
        if (spec.params.empty()) {
            if (!it.value().is_string()) {
                texts->problems_.append(where + QStringLiteral(": a plain message must be a string"));
                continue;
            }
            // A plain string becomes a single literal token, so readers handle both kinds of
            // message as token lists.
            tokens->push_back(Token{Token::Kind::Literal, qs(it.value().get<std::string>()), -1, nullptr});
        } else if (!TokenParser(spec, texts->problems_, where).parseMessage(it.value(), *tokens)) {
            // The parser has already recorded the problem; the partly filled list is dropped and
            // the slot stays null.
            continue;
        }
        texts->messages_[static_cast<size_t>(index)] = std::move(tokens);
        ++texts->count_;
    }
    return texts;
}

// The list belongs to this object, so the pointer is good only while the caller keeps the texts
// alive. Null means an index out of range or a missing message.
const TokenList* LanguageTexts::message(int keyIndex) const
{
    if (keyIndex < 0 || keyIndex >= static_cast<int>(messages_.size())) {
        return nullptr;
    }
    return messages_[static_cast<size_t>(keyIndex)].get();
}

QStringList LanguageTexts::missingKeys(const KeyTable& table) const
{
    QStringList missing;
    for (int i = 0; i < table.size(); ++i) {
        // A key that repeats another can never have a text of its own, so it is not reported as
        // missing.
        if (table.at(i).sameAs < 0 && message(i) == nullptr) {
            missing.append(qs(table.at(i).name));
        }
    }
    return missing;
}

} // namespace quorvan::l10n
