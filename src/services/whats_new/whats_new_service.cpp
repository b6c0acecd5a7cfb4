/*
 * Finds the release notes of the running version, parses them into pages and fills in their
 * placeholders. pagesToShow compares the version with the one stored in the settings, then loads
 * and parses the matching file. Pages it returns are not recorded as shown, so the caller has to
 * call markShown or they come back on the next request. Placeholders stay in the parsed text until
 * localizeWhatsNewText is applied to it.
 */
#include "services/whats_new/whats_new_service.h"

#include "foundation/l10n/app_localizations.h"
#include "foundation/runtime/app_version.h"
#include "store/repositories/settings_store.h"

#include <QFile>
#include <QRegularExpression>

namespace quorvan {

namespace {
constexpr qint64 kMaxNotesBytes = 256 * 1024;
}

WhatsNewService::WhatsNewService(SettingsStore& settings, QString currentVersion)
    : m_settings(settings), m_version(std::move(currentVersion))
{
    if (m_version.isEmpty()) {
        m_version = appVersionText();
    }
}

QCoro::Task<QList<WhatsNewPage>> WhatsNewService::pagesToShow()
{
    SettingsStore& settings = m_settings;
    // The stored version is looked up only once the settings are ready.
    co_await settings.ready();
    const auto shown = settings.find(setting::whatsNewLastShownVersion);
    if (shown == m_version) {
        co_return {};
    }
    QList<WhatsNewPage> pages = loadForVersion(m_version);
    if (pages.isEmpty()) {
        co_await markShown(m_version);
    }
    co_return pages;
}

QCoro::Task<> WhatsNewService::markShown(QString version)
{
    // An empty argument stands for the running version.
    co_await m_settings.save(setting::whatsNewLastShownVersion, version.isEmpty() ? m_version : version);
}

QList<WhatsNewPage> WhatsNewService::loadForVersion(const QString& version) const
{
    // The version names a compiled-in file; anything that could leave the folder is refused.
    static const QRegularExpression safe(QStringLiteral("^[0-9A-Za-z._+-]+$"));
    // The pattern admits dots, as in "1.2.0", so ".." needs a test of its own; a slash already
    // fails the pattern.
    if (!safe.match(version).hasMatch() || version.contains(QStringLiteral(".."))) {
        return {};
    }
    QFile file(m_folder + QLatin1Char('/') + version + QStringLiteral(".md"));
    // A file above 256 KiB counts as having no notes, just like a missing one.
    if (!file.exists() || !file.open(QIODevice::ReadOnly) || file.size() > kMaxNotesBytes) {
        return {};
    }
    return parseMarkdown(QString::fromUtf8(file.readAll()));
}

QList<WhatsNewPage> WhatsNewService::parseMarkdown(const QString& text)
{
    QList<WhatsNewPage> pages;
    // Unset until the first "## " heading; text before that belongs to no page and is dropped.
    std::optional<QString> title;
    QList<WhatsNewBlock> blocks;
    QStringList paragraph;
    QStringList bullets;

    // Wrapped lines become one paragraph: "a" followed by "b" gives "a b".
    const auto flushParagraph = [&] {
        if (!paragraph.isEmpty()) {
            blocks << WhatsNewParagraph{paragraph.join(QLatin1Char(' ')).trimmed()};
            paragraph.clear();
        }
    };
    const auto flushBullets = [&] {
        if (!bullets.isEmpty()) {
            blocks << WhatsNewBulletList{bullets};
            bullets.clear();
        }
    };
    // At most one of the two buffers holds text here, because each kind of line flushes the other,
    // so blocks keep their order in the file.
    const auto flushPage = [&] {
        flushParagraph();
        flushBullets();
        if (title) {
            pages << WhatsNewPage{*title, blocks};
        }
        title.reset();
        blocks.clear();
    };

    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        // A "### " line does not match, since its third character is no space, and is read as
        // paragraph text.
        if (line.startsWith(QLatin1String("## "))) {
            flushPage();
            title = line.mid(3).trimmed();
            continue;
        }
        if (!title) {
            continue;
        }
        if (line.isEmpty()) {
            flushParagraph();
            flushBullets();
        } else if (line.startsWith(QLatin1String("- ")) || line.startsWith(QLatin1String("* "))) {
            flushParagraph();
            bullets << line.mid(2).trimmed();
        } else {
            // An unmarked line ends the list, so a bullet cannot continue on a second line.
            flushBullets();
            paragraph << line;
        }
    }
    // No heading follows the last page to flush it.
    flushPage();
    return pages;
}

QString localizeWhatsNewText(const AppLocalizations& catalogue, const QString& text)
{
    static const QRegularExpression placeholder(QStringLiteral("\\{\\{\\s*([A-Za-z0-9_]+)\\s*\\}\\}"));
    QString out;
    qsizetype last = 0;
    auto it = placeholder.globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        // For "Hi {{ name }}!" this copies "Hi ", the text for "name" follows, last moves from 0
        // to 13, and the tail adds "!".
        out += text.mid(last, match.capturedStart() - last);
        const QString key = match.captured(1);
        out += resolveWhatsNewKey(catalogue, key).value_or(key);
        last = match.capturedEnd();
    }
    out += text.mid(last);
    return out;
}

} // namespace quorvan
