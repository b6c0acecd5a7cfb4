#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The catalogue's texts are data (resources/l10n/*.json); this layer parses and checks them once
// per language and keeps them immutable, so catalogues built from them are cheap to copy.
namespace quorvan::l10n {

Q_DECLARE_LOGGING_CATEGORY(lcL10n)

enum class ParamType { Integer, Text, Value };

enum PluralArm { ArmZero = 0, ArmOne = 1, ArmOther = 2 };

struct ParamSpec {
    ParamType type = ParamType::Text;
    bool compact = false;
};

struct KeySpec {
    std::string name;
    std::vector<ParamSpec> params;
    int pluralParam = -1;       // index into params, -1 when the message has no arms
    std::array<bool, 3> arms{}; // which of zero, one, other it has
    int sameAs = -1;            // a key that repeats another key's texts
};

struct Plural;

struct Token {
    enum class Kind { Literal, Param, Plural };
    Kind kind = Kind::Literal;
    QString literal;
    int param = -1;
    std::shared_ptr<const Plural> plural;
};
using TokenList = std::vector<Token>;

struct Plural {
    int param = 0;
    std::array<bool, 3> present{};
    std::array<TokenList, 3> arms;
};

class KeyTable {
  public:
    // The table compiled into the application (":/l10n/keys.json"), loaded on first use.
    static const KeyTable& instance();
    static KeyTable parse(const nlohmann::json& doc);

    int indexOf(std::string_view key) const;
    const KeySpec& at(int index) const { return keys_[static_cast<size_t>(index)]; }
    int size() const { return static_cast<int>(keys_.size()); }
    const QStringList& locales() const { return locales_; }

  private:
    // Transparent, so that lookups by string_view do not allocate.
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    std::vector<KeySpec> keys_;
    std::unordered_map<std::string, int, KeyHash, std::equal_to<>> index_;
    QStringList locales_;
};

// One language's texts, indexed like the key table. Messages that break the key table's rules are
// dropped (reported in problems()) so that the lookup falls back to English for them.
class LanguageTexts {
  public:
    // Cached per code; a language without a file yields an empty set.
    static std::shared_ptr<const LanguageTexts> load(const QString& code);
    static std::shared_ptr<const LanguageTexts> parse(const nlohmann::json& doc, const KeyTable& table);
    // From a file's bytes; throws L10nError when they are not JSON or nest too deeply to read.
    static std::shared_ptr<const LanguageTexts> parse(const QByteArray& bytes, const KeyTable& table);

    const TokenList* message(int keyIndex) const;
    int messageCount() const { return count_; }
    const QStringList& problems() const { return problems_; }
    QStringList missingKeys(const KeyTable& table) const;

  private:
    std::vector<std::unique_ptr<const TokenList>> messages_;
    QStringList problems_;
    int count_ = 0;
};

} // namespace quorvan::l10n
