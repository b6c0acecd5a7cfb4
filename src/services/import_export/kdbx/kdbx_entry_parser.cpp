#include "services/import_export/kdbx/kdbx_entry_parser.h"

#include "database/models/otp_data.h"
#include "foundation/crypto/secret_key.h"
#include "foundation/utils/json_input.h"
#include "services/import_export/csv_value_normalizer.h"

#include <QDateTime>
#include <QStringDecoder>
#include <QUuid>
#include <QXmlStreamReader>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace quorvan {

namespace {

// The vault keeps a one-time password as its OTP settings, the form its code view reads; an
// "otpauth" address or a Base32 seed becomes that, with the period and digits of an older
// database's "TOTP Settings" ("30;6"). What cannot be read stays as stored.
QString otpFieldValue(const QString& value, const QString& seedSettings)
{
    const QString normalized = CsvValueNormalizer().normalize(value, FieldType::otp);
    if (normalized == value.trimmed()) {
        return value;
    }
    const QStringList parts = seedSettings.split(QLatin1Char(';'));
    if (parts.size() < 2) {
        return normalized;
    }
    bool periodOk = false;
    bool digitsOk = false;
    const int period = parts[0].trimmed().toInt(&periodOk);
    const int digits = parts[1].trimmed().toInt(&digitsOk);
    if (!periodOk || !digitsOk || period <= 0 || digits < 1 || digits > 10) {
        return normalized;
    }
    try {
        OtpData data = OtpData::fromJson(parseJsonInput<nlohmann::ordered_json>(normalized.toUtf8()));
        data.period = period;
        data.digits = digits;
        return data.toFieldValue();
    } catch (const std::exception&) {
        return normalized;
    }
}

// Pieces of the document handed to the XML reader at a time; small, so that the decoded text
// and the reader's own buffers stay small next to the entries.
constexpr qint64 kPieceSize = 8 * 1024;
// Text before the document element kept for taking a document type out; real files have a line.
constexpr qsizetype kMaxProlog = 1 << 20;

// Overwrites a text held only here (pieces of the decrypted document) before dropping it.
void wipeText(QString& text)
{
    if (!text.isEmpty() && text.isDetached()) {
        std::fill(text.begin(), text.end(), QChar());
    }
    text = QString();
}

// Characters XML refuses (C0 controls other than tab, line feed and carriage return, and
// U+FFFE/U+FFFF) that a careless writer may still leave in values travel through the XML reader
// as private-use characters of plane 16 (U+10FF00 + control, U+10FF20/21) and are turned back
// when a text is taken, so values keep them as written instead of failing the whole file.
constexpr char16_t kCarrierHigh = 0xDBFF;
constexpr char16_t kCarrierLow = 0xDF00;
constexpr char16_t kCarrierCount = 0x22;

bool refusedByXml(char16_t c)
{
    return (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE || c == 0xFFFF;
}

// Replaces refused characters by their carriers; false when there were none.
bool carryRefused(QString& text)
{
    const char16_t* begin = reinterpret_cast<const char16_t*>(text.constData());
    const char16_t* end = begin + text.size();
    const char16_t* first = begin;
    while (first != end && !refusedByXml(*first)) {
        ++first;
    }
    if (first == end) {
        return false;
    }
    QString out;
    out.reserve(text.size() + 64);
    out.append(QStringView(begin, first));
    for (const char16_t* at = first; at != end; ++at) {
        if (!refusedByXml(*at)) {
            out.append(QChar(*at));
            continue;
        }
        const char16_t code = *at < 0x20 ? *at : char16_t(0x20 + (*at - 0xFFFE));
        out.append(QChar(kCarrierHigh));
        out.append(QChar(char16_t(kCarrierLow + code)));
    }
    text = std::move(out);
    return true;
}

void restoreCarried(QString& text)
{
    if (!text.contains(QChar(kCarrierHigh))) {
        return;
    }
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        const char16_t next = i + 1 < text.size() ? text.at(i + 1).unicode() : 0;
        if (c == kCarrierHigh && next >= kCarrierLow && next < kCarrierLow + kCarrierCount) {
            const char16_t code = char16_t(next - kCarrierLow);
            out.append(QChar(code < 0x20 ? code : char16_t(0xFFFE + (code - 0x20))));
            ++i;
        } else {
            out.append(QChar(c));
        }
    }
    text = std::move(out);
}

// The document as text for the XML reader, a piece at a time: decoded as UTF-8 (a leading
// byte-order mark skipped, malformed sequences replaced), whatever the XML declaration names.
class DocumentFeed {
  public:
    explicit DocumentFeed(KdbxPayload& payload) : m_payload(payload) {}

    // The next piece, or nothing at the end of the document.
    std::optional<QString> next()
    {
        QByteArray bytes = m_payload.readChunk(kPieceSize);
        if (bytes.isEmpty()) {
            return std::nullopt;
        }
        QString text = m_decoder.decode(bytes);
        secureWipe(bytes);
        if (carryRefused(text)) {
            m_carried = true;
        }
        return text;
    }
    // Whether any refused character was carried; only then can a text hold carriers.
    bool carried() const { return m_carried; }

  private:
    KdbxPayload& m_payload;
    QStringDecoder m_decoder{QStringDecoder::Utf8};
    bool m_carried = false;
};

// Entities are never expanded: a document type is taken out before reading (see run()), and a
// reference to an undeclared entity stays in the text as written.
class LiteralEntities : public QXmlStreamEntityResolver {
  public:
    QString resolveUndeclaredEntity(const QString& name) override
    {
        return QStringLiteral("&amp;") + name + QLatin1Char(';');
    }
};

bool isXmlSpace(QStringView text)
{
    for (const QChar c : text) {
        if (c != QLatin1Char(' ') && c != QLatin1Char('\t') && c != QLatin1Char('\n') &&
            c != QLatin1Char('\r')) {
            return false;
        }
    }
    return true;
}

// Where "<!DOCTYPE" starts in the text before the document element: after the XML declaration,
// white space, comments and processing instructions only; -1 when it is not there.
qsizetype doctypeStart(const QString& prolog)
{
    qsizetype at = 0;
    for (;;) {
        while (at < prolog.size() && isXmlSpace(QStringView(prolog).mid(at, 1))) {
            ++at;
        }
        const QStringView rest = QStringView(prolog).mid(at);
        qsizetype end = -1;
        if (rest.startsWith(u"<?")) {
            end = prolog.indexOf(QLatin1StringView("?>"), at + 2);
            end = end < 0 ? -1 : end + 2;
        } else if (rest.startsWith(u"<!--")) {
            end = prolog.indexOf(QLatin1StringView("-->"), at + 4);
            end = end < 0 ? -1 : end + 3;
        } else {
            return rest.startsWith(u"<!DOCTYPE") ? at : -1;
        }
        if (end < 0) {
            return -1;
        }
        at = end;
    }
}

// An element's name after a namespace prefix, if any.
QStringView localName(QStringView name)
{
    const qsizetype colon = name.size() > 1 ? name.indexOf(QLatin1Char(':'), 1) : -1;
    return colon >= 0 ? name.mid(colon + 1) : name;
}

bool isZeroUuid(const QString& text)
{
    const auto decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty()) {
        return false;
    }
    return decoded.decoded.count('\0') == decoded.decoded.size();
}

// A string of an entry; `pending` names a protected value not yet unhidden (see flush()).
struct EntryString {
    QString key;
    QString value;
    int pending = -1;
};

QString lookup(const QList<EntryString>& strings, QLatin1StringView key)
{
    for (const auto& s : strings) {
        if (s.key == key) {
            return s.value;
        }
    }
    return {};
}

// Walks the document as it streams past. What it reads follows the database layout: the
// document element's first Meta (recycle bin settings) and first Root; groups below Root and
// their entries; an entry's strings, attachments and earlier versions. Elements anywhere else
// are passed over, but their protected values still move the inner stream.
class DocumentWalker {
  public:
    DocumentWalker(KdbxPayload& payload, const QString& fallbackName)
        : m_payload(payload), m_feed(payload), m_fallbackName(fallbackName)
    {
    }

    KdbxParseResult run(const KdbxWorkControl& control);

  private:
    enum class Role : quint8 {
        ignore,
        document,
        meta,
        metaEnabled,
        metaBin,
        root,
        group,
        groupUuid,
        entry,
        string,
        key,
        value,
        history,
        historyEntry,
    };
    // Which first children an element has met (only the first Meta, Root, UUID, Key, Value...
    // counts).
    enum Seen : quint8 { seenFirst = 1, seenSecond = 2 };
    struct Frame {
        Role role = Role::ignore;
        bool hasChild = false;
        quint8 seen = 0;
        int group = -1;
        int pending = -1;
    };
    struct Pending {
        qsizetype start = 0;
        qsizetype end = 0;
        bool wanted = false; // a live entry's value: its plain text is kept
        QString plain;
    };
    struct Group {
        int parent = -1;
        std::optional<QString> uuid;
        bool closed = false;
    };
    struct DeferredEntry {
        qsizetype index = 0;
        QList<EntryString> strings;
    };
    static constexpr int kRootLevel = -2;

    std::unique_ptr<QXmlStreamReader> newReader();
    void startElement(const QXmlStreamReader& xml);
    void endElement();
    Role childRole(Frame& parent, QStringView name);
    void finishRun(bool closing);
    void emitText(QStringView text);
    QString takeCollected();
    void flush();
    void finishEntry(int group);
    std::optional<bool> recycledNow(int group) const;
    std::optional<KdbxEntry> buildEntry(const QList<EntryString>& strings) const;
    QString nameFromFields(const QList<KdbxField>& fields) const;
    std::optional<QString> recycleBin() const;
    void finish();

    KdbxPayload& m_payload;
    DocumentFeed m_feed;
    LiteralEntities m_entities;
    QString m_fallbackName;
    KdbxParseResult m_result;

    std::vector<Frame> m_frames;
    // Text of the innermost element since its last child, while someone collects it.
    QString m_run;
    bool m_runIsSpace = true;
    bool m_collecting = false;
    QString m_collected;

    // Protected elements still open or not yet unhidden, in document order, and their text.
    std::vector<Pending> m_pending;
    QString m_pendingText;
    int m_openProtected = 0;

    bool m_sawMeta = false;
    bool m_metaClosed = false;
    std::optional<QString> m_binEnabled;
    std::optional<QString> m_binUuid;
    std::optional<QString> m_bin; // once the first Meta has closed
    bool m_sawRoot = false;
    bool m_documentDone = false;
    std::vector<Group> m_groups;

    // The live entry being read and its string being read.
    QList<EntryString> m_strings;
    QString m_key;
    QString m_value;
    int m_valuePending = -1;

    // The entries kept so far. An entry of the recycle bin is dropped as soon as that is known;
    // where it is not known yet (the bin or a group's UUID comes later) the entry is kept with
    // its group for the end (index -1: it made no record but still counts).
    KdbxEntryList m_entries;
    std::vector<std::pair<qsizetype, int>> m_undecided;
    std::vector<qsizetype> m_rootLevel;
    std::vector<DeferredEntry> m_deferred;
    qsizetype m_unfilled = 0;
};

std::unique_ptr<QXmlStreamReader> DocumentWalker::newReader()
{
    auto xml = std::make_unique<QXmlStreamReader>();
    xml->setNamespaceProcessing(false);
    xml->setEntityResolver(&m_entities);
    return xml;
}

KdbxParseResult DocumentWalker::run(const KdbxWorkControl& control)
{
    m_result.parseTime = QDateTime::currentMSecsSinceEpoch();
    std::unique_ptr<QXmlStreamReader> xml = newReader();
    // Everything before the document element, kept so that a document type can be taken out:
    // the reader is started again on the same text without it.
    QString prolog;
    bool inProlog = true;
    bool prologTooLong = false;
    bool inputEnded = false;
    std::optional<QString> xmlError;
    while (!m_documentDone) {
        const QXmlStreamReader::TokenType token = xml->readNext();
        if (xml->hasError()) {
            if (xml->error() == QXmlStreamReader::PrematureEndOfDocumentError && !inputEnded) {
                control.checkCancelled();
                control.report(m_payload.percentRead());
                std::optional<QString> piece = m_feed.next();
                if (!piece) {
                    inputEnded = true;
                    continue;
                }
                if (inProlog && prolog.size() + piece->size() <= kMaxProlog) {
                    prolog += *piece;
                } else if (inProlog) {
                    prologTooLong = true;
                }
                xml->addData(*piece);
                wipeText(*piece);
                continue;
            }
            xmlError = QStringLiteral("%1 at offset %2").arg(xml->errorString()).arg(xml->characterOffset());
            break;
        }
        switch (token) {
        case QXmlStreamReader::DTD:
            if (inProlog) {
                // The reader names where the document type ends, not where it starts.
                const qsizetype start = prologTooLong ? -1 : doctypeStart(prolog);
                if (start < 0 || start >= xml->characterOffset()) {
                    xmlError = QStringLiteral("unexpected document type");
                    break;
                }
                prolog = prolog.left(start) + prolog.mid(xml->characterOffset());
                xml = newReader();
                xml->addData(prolog);
                continue;
            }
            break;
        case QXmlStreamReader::StartElement:
            if (inProlog) {
                inProlog = false;
                wipeText(prolog);
            }
            startElement(*xml);
            break;
        case QXmlStreamReader::EndElement:
            endElement();
            break;
        case QXmlStreamReader::Characters:
            if (m_frames.empty()) {
                break;
            }
            if (xml->isCDATA()) {
                finishRun(false);
                emitText(xml->text());
                m_frames.back().hasChild = true;
            } else if (m_collecting || m_openProtected > 0) {
                m_run += xml->text();
                m_runIsSpace = m_runIsSpace && isXmlSpace(xml->text());
            }
            break;
        case QXmlStreamReader::Comment:
        case QXmlStreamReader::ProcessingInstruction:
            finishRun(false);
            break;
        default:
            break;
        }
        if (xmlError) {
            break;
        }
    }
    xml.reset();
    // Damage behind the last element still counts, and a damaged block explains broken XML.
    m_payload.drain();
    if (xmlError) {
        throw KdbxFormatException(QStringLiteral("the database XML could not be read: ") + *xmlError);
    }
    if (!m_sawRoot) {
        throw KdbxFormatException(QStringLiteral("the database has no Root element"));
    }
    finish();
    control.report(100);
    return std::move(m_result);
}

DocumentWalker::Role DocumentWalker::childRole(Frame& parent, QStringView name)
{
    auto first = [&parent](Seen which) {
        const bool isFirst = (parent.seen & which) == 0;
        parent.seen |= which;
        return isFirst;
    };
    // The first child named `a` or the first named `b`; any other child is passed over.
    auto firstOf = [&](QStringView a, Role roleA, QStringView b, Role roleB) {
        if (name == a && first(seenFirst)) {
            return roleA;
        }
        return name == b && first(seenSecond) ? roleB : Role::ignore;
    };
    switch (parent.role) {
    case Role::document: {
        const Role role = firstOf(u"Meta", Role::meta, u"Root", Role::root);
        m_sawMeta = m_sawMeta || role == Role::meta;
        m_sawRoot = m_sawRoot || role == Role::root;
        return role;
    }
    case Role::meta:
        return firstOf(u"RecycleBinEnabled", Role::metaEnabled, u"RecycleBinUUID", Role::metaBin);
    case Role::root:
        return name == u"Group" ? Role::group : name == u"Entry" ? Role::entry : Role::ignore;
    case Role::group: {
        if (name == u"UUID" && first(seenFirst)) {
            return Role::groupUuid;
        }
        const QStringView local = localName(name);
        return local == u"Entry" ? Role::entry : local == u"Group" ? Role::group : Role::ignore;
    }
    case Role::entry: {
        const QStringView local = localName(name);
        if (local == u"String") {
            return Role::string;
        }
        if (local == u"Binary") {
            ++m_result.skippedAttachments;
            return Role::ignore;
        }
        return local == u"History" ? Role::history : Role::ignore;
    }
    case Role::string:
        return firstOf(u"Key", Role::key, u"Value", Role::value);
    case Role::history:
        if (name == u"Entry") {
            ++m_result.skippedHistory;
            return Role::historyEntry;
        }
        return Role::ignore;
    case Role::historyEntry:
        return localName(name) == u"History" ? Role::history : Role::ignore;
    default:
        return Role::ignore;
    }
}

void DocumentWalker::startElement(const QXmlStreamReader& xml)
{
    Frame frame;
    if (m_frames.empty()) {
        frame.role = Role::document;
    } else {
        finishRun(false);
        Frame& parent = m_frames.back();
        parent.hasChild = true;
        frame.role = childRole(parent, xml.qualifiedName());
        frame.group = parent.group;
    }
    const QXmlStreamAttributes attributes = xml.attributes();
    if (!attributes.isEmpty() &&
        attributes.value(QLatin1StringView("Protected")).toString().toLower() == u"true") {
        frame.pending = int(m_pending.size());
        m_pending.push_back(Pending{m_pendingText.size(), 0, frame.role == Role::value, {}});
        ++m_openProtected;
    }
    switch (frame.role) {
    case Role::metaEnabled:
    case Role::metaBin:
    case Role::groupUuid:
    case Role::key:
        m_collecting = true;
        break;
    case Role::value:
        m_collecting = true;
        m_valuePending = frame.pending;
        break;
    case Role::group:
        frame.group = int(m_groups.size());
        m_groups.push_back(Group{m_frames.back().role == Role::root ? -1 : m_frames.back().group, {}});
        break;
    case Role::entry:
        frame.group = m_frames.back().role == Role::root ? kRootLevel : m_frames.back().group;
        m_strings.clear();
        break;
    case Role::string:
        m_key.clear();
        m_value.clear();
        m_valuePending = -1;
        break;
    default:
        break;
    }
    m_frames.push_back(frame);
}

void DocumentWalker::endElement()
{
    finishRun(true);
    const Frame frame = m_frames.back();
    m_frames.pop_back();
    if (frame.pending >= 0) {
        m_pending[size_t(frame.pending)].end = m_pendingText.size();
        if (--m_openProtected == 0) {
            flush();
        }
    }
    switch (frame.role) {
    case Role::metaEnabled:
        m_binEnabled = takeCollected();
        break;
    case Role::metaBin:
        m_binUuid = takeCollected();
        break;
    case Role::groupUuid:
        m_groups[size_t(frame.group)].uuid = takeCollected().trimmed();
        break;
    case Role::key:
        m_key = takeCollected();
        break;
    case Role::value:
        if (frame.pending < 0) {
            m_value = takeCollected();
        } else {
            takeCollected(); // the value comes from the inner stream
        }
        break;
    case Role::string:
        if ((frame.seen & seenSecond) != 0 && !m_key.isEmpty()) {
            const EntryString s{m_key, m_value, m_valuePending};
            auto it = std::find_if(m_strings.begin(), m_strings.end(),
                                   [&](const EntryString& existing) { return existing.key == s.key; });
            if (it != m_strings.end()) {
                *it = s;
            } else {
                m_strings.append(s);
            }
        }
        break;
    case Role::entry:
        finishEntry(frame.group);
        break;
    case Role::group:
        m_groups[size_t(frame.group)].closed = true;
        break;
    case Role::meta:
        m_metaClosed = true;
        m_bin = recycleBin();
        break;
    case Role::document:
        m_documentDone = true;
        break;
    default:
        break;
    }
}

// The text between two children of an element. A run of white space alone is layout and is
// dropped, unless it is all the element holds (a value of spaces stays a value of spaces).
void DocumentWalker::finishRun(bool closing)
{
    if (m_run.isEmpty()) {
        return;
    }
    if (!m_runIsSpace || (closing && !m_frames.back().hasChild)) {
        emitText(m_run);
        m_frames.back().hasChild = true;
    }
    m_run.clear();
    m_runIsSpace = true;
}

void DocumentWalker::emitText(QStringView text)
{
    if (m_collecting) {
        m_collected += text;
    }
    if (m_openProtected > 0) {
        m_pendingText += text;
    }
}

QString DocumentWalker::takeCollected()
{
    m_collecting = false;
    QString text = std::move(m_collected);
    m_collected = QString();
    if (m_feed.carried()) {
        restoreCarried(text);
    }
    return text;
}

// Unhides every protected value whose element has closed, in document order: the keystream
// moves on for each of them exactly as the writer moved it, so no later value is garbled by
// one the import itself skips. Runs when the outermost protected element closes.
void DocumentWalker::flush()
{
    KdbxProtectedStream& stream = m_payload.stream();
    for (Pending& p : m_pending) {
        QString text;
        QStringView trimmed = QStringView(m_pendingText).mid(p.start, p.end - p.start).trimmed();
        if (m_feed.carried()) {
            text = trimmed.toString();
            restoreCarried(text);
            trimmed = QStringView(text).trimmed();
        }
        if (trimmed.isEmpty()) {
            continue;
        }
        const auto decoded =
            QByteArray::fromBase64Encoding(trimmed.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            continue;
        }
        QByteArray bytes = stream.decrypt(decoded.decoded);
        if (p.wanted) {
            p.plain = QString::fromUtf8(bytes);
        }
        secureWipe(bytes);
    }
    auto resolve = [this](QString& value, int& pending) {
        if (pending >= 0) {
            value = m_pending[size_t(pending)].plain;
            pending = -1;
        }
    };
    resolve(m_value, m_valuePending);
    for (EntryString& s : m_strings) {
        resolve(s.value, s.pending);
    }
    for (DeferredEntry& deferred : m_deferred) {
        for (EntryString& s : deferred.strings) {
            resolve(s.value, s.pending);
        }
        if (const std::optional<KdbxEntry> entry = buildEntry(deferred.strings)) {
            m_entries.fill(deferred.index, *entry);
            --m_unfilled;
        }
    }
    m_deferred.clear();
    m_pending.clear();
    m_pendingText.clear();
}

// Whether a group lies in the recycle bin, or nothing while that can still change.
std::optional<bool> DocumentWalker::recycledNow(int group) const
{
    if (!m_metaClosed) {
        return std::nullopt;
    }
    if (!m_bin) {
        return false;
    }
    bool unknown = false;
    for (int g = group; g >= 0; g = m_groups[size_t(g)].parent) {
        const Group& each = m_groups[size_t(g)];
        if (each.uuid && *each.uuid == *m_bin) {
            return true;
        }
        unknown = unknown || (!each.uuid && !each.closed);
    }
    return unknown ? std::nullopt : std::optional<bool>(false);
}

void DocumentWalker::finishEntry(int group)
{
    const std::optional<bool> recycled = group == kRootLevel ? false : recycledNow(group);
    if (recycled == true) {
        ++m_result.skippedRecycled;
        m_strings.clear();
        return;
    }
    const bool waiting = std::any_of(m_strings.cbegin(), m_strings.cend(),
                                     [](const EntryString& s) { return s.pending >= 0; });
    qsizetype index = -1;
    if (waiting) {
        index = m_entries.size();
        m_deferred.push_back(DeferredEntry{index, m_strings});
        m_entries.appendPlaceholder();
        ++m_unfilled;
    } else if (const std::optional<KdbxEntry> entry = buildEntry(m_strings)) {
        index = m_entries.size();
        m_entries.append(*entry);
    }
    if (group == kRootLevel) {
        if (index >= 0) {
            m_rootLevel.push_back(index);
        }
    } else if (!recycled) {
        m_undecided.emplace_back(index, group);
    }
    m_strings.clear();
}

std::optional<KdbxEntry> DocumentWalker::buildEntry(const QList<EntryString>& strings) const
{
    KdbxEntry entry;
    auto add = [&entry](KdbxFieldKind kind, const QString& label, const QString& value) {
        if (!value.isEmpty()) {
            entry.fields.append(KdbxField{kind, label, value});
        }
    };
    add(KdbxFieldKind::website, {}, lookup(strings, QLatin1StringView("URL")));
    add(KdbxFieldKind::username, {}, lookup(strings, QLatin1StringView("UserName")));
    add(KdbxFieldKind::password, {}, lookup(strings, QLatin1StringView("Password")));
    // An empty "otp" string must not hide a seed kept under the older name.
    QString otp = lookup(strings, QLatin1StringView("otp"));
    const bool seed = otp.isEmpty();
    if (seed) {
        otp = lookup(strings, QLatin1StringView("TOTP Seed"));
    }
    add(KdbxFieldKind::otp, {},
        otpFieldValue(otp, seed ? lookup(strings, QLatin1StringView("TOTP Settings")) : QString()));
    add(KdbxFieldKind::notes, {}, lookup(strings, QLatin1StringView("Notes")));
    static const QStringList standard = {QStringLiteral("Title"),    QStringLiteral("UserName"),
                                         QStringLiteral("Password"), QStringLiteral("URL"),
                                         QStringLiteral("Notes"),    QStringLiteral("otp"),
                                         QStringLiteral("TOTP Seed")};
    for (const EntryString& s : strings) {
        if (!standard.contains(s.key)) {
            add(KdbxFieldKind::custom, s.key, s.value);
        }
    }
    const QString title = lookup(strings, QLatin1StringView("Title")).trimmed();
    if (entry.fields.isEmpty() && title.isEmpty()) {
        return std::nullopt;
    }
    entry.name = title.isEmpty() ? nameFromFields(entry.fields) : title;
    return entry;
}

QString DocumentWalker::nameFromFields(const QList<KdbxField>& fields) const
{
    for (const KdbxField& field : fields) {
        if (field.kind == KdbxFieldKind::password || field.kind == KdbxFieldKind::otp) {
            continue;
        }
        return field.value.size() <= 60 ? field.value : field.value.left(60) + QStringLiteral("...");
    }
    return m_fallbackName;
}

std::optional<QString> DocumentWalker::recycleBin() const
{
    if (!m_sawMeta || !m_binUuid) {
        return std::nullopt;
    }
    if (m_binEnabled && m_binEnabled->trimmed().toLower() == QLatin1String("false")) {
        return std::nullopt;
    }
    const QString uuid = m_binUuid->trimmed();
    if (uuid.isEmpty() || isZeroUuid(uuid)) {
        return std::nullopt;
    }
    return uuid;
}

// What was left undecided is settled at the end, when the recycle bin and every group are
// known; entries right below Root follow those of the groups.
void DocumentWalker::finish()
{
    const std::optional<QString> bin = recycleBin();
    std::vector<bool> recycled(m_groups.size(), false);
    for (size_t g = 0; g < m_groups.size(); ++g) {
        const Group& group = m_groups[g];
        recycled[g] = (group.parent >= 0 && recycled[size_t(group.parent)]) ||
                      (bin && group.uuid && *group.uuid == *bin);
    }
    std::vector<qsizetype> dropped; // ascending, as entries were read
    for (const auto& [index, group] : m_undecided) {
        if (recycled[size_t(group)]) {
            ++m_result.skippedRecycled;
            if (index >= 0) {
                dropped.push_back(index);
            }
        }
    }
    if (!dropped.empty() || !m_rootLevel.empty() || m_unfilled > 0) {
        std::vector<qsizetype> order;
        auto nextDropped = dropped.cbegin();
        auto nextRootLevel = m_rootLevel.cbegin();
        for (qsizetype i = 0; i < m_entries.size(); ++i) {
            if (nextDropped != dropped.cend() && *nextDropped == i) {
                ++nextDropped;
            } else if (nextRootLevel != m_rootLevel.cend() && *nextRootLevel == i) {
                ++nextRootLevel;
            } else if (!m_entries.isPlaceholder(i)) {
                order.push_back(i);
            }
        }
        for (const qsizetype i : m_rootLevel) {
            if (!m_entries.isPlaceholder(i)) {
                order.push_back(i);
            }
        }
        m_entries.keep(order);
    }
    m_result.entries = std::move(m_entries);
}

struct FieldShape {
    const char* key;
    const char* label;
    const char* type;
};

FieldShape shapeOf(KdbxFieldKind kind)
{
    switch (kind) {
    case KdbxFieldKind::website:
        return {"website", "Website", "text"};
    case KdbxFieldKind::username:
        return {"username", "Username", "text"};
    case KdbxFieldKind::password:
        return {"password", "Password", "password"};
    case KdbxFieldKind::otp:
        return {"totp", "One-time password", "otp"};
    case KdbxFieldKind::notes:
        return {"notes", "Notes", "notes"};
    case KdbxFieldKind::custom:
        break;
    }
    return {nullptr, nullptr, "text"};
}

} // namespace

ParsedItem KdbxParseResult::toItem(const KdbxEntry& entry, const QString& id, qint64 lastModified)
{
    ParsedItem item;
    item.id = id;
    item.name = entry.name;
    item.type = QStringLiteral("password");
    int order = 0;
    for (const KdbxField& field : entry.fields) {
        const FieldShape shape = shapeOf(field.kind);
        nlohmann::ordered_json f;
        if (shape.key != nullptr) {
            f["key"] = shape.key;
            f["label"] = shape.label;
        } else {
            f["key"] = KdbxEntryParser::slugify(field.label).toStdString();
            f["label"] = field.label.toStdString();
        }
        f["value"] = field.value.toStdString();
        f["type"] = shape.type;
        f["order"] = order++;
        item.fields.append(std::move(f));
    }
    item.version = 1;
    item.lastModified = lastModified;
    return item;
}

QList<ParsedItem> KdbxParseResult::toItems(const IdGenerator& ids) const
{
    QList<ParsedItem> items;
    items.reserve(entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QString id = ids ? ids() : QUuid::createUuid().toString(QUuid::WithoutBraces);
        items.append(toItem(entries.at(i), id, parseTime));
    }
    return items;
}

QString KdbxEntryParser::slugify(const QString& name)
{
    QString spaced;
    spaced.reserve(name.size());
    bool inRun = false;
    for (const QChar c : name.toLower()) {
        const bool keep = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                          (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
        if (keep) {
            spaced += c;
            inRun = false;
        } else if (!inRun) {
            spaced += QLatin1Char(' ');
            inRun = true;
        }
    }
    const QStringList parts = spaced.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        return QStringLiteral("field");
    }
    QString slug = parts.first();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        slug += parts[i].left(1).toUpper() + parts[i].mid(1);
    }
    return slug;
}

KdbxParseResult KdbxEntryParser::parse(KdbxPayload& payload, const QString& fallbackName,
                                       const KdbxWorkControl& control) const
{
    return DocumentWalker(payload, fallbackName).run(control);
}

} // namespace quorvan
