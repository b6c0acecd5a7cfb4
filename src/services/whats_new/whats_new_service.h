#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <variant>

namespace quorvan {

class AppLocalizations;
class SettingsStore;

struct WhatsNewParagraph {
    QString text;
    bool operator==(const WhatsNewParagraph&) const = default;
};

struct WhatsNewBulletList {
    QStringList items;
    bool operator==(const WhatsNewBulletList&) const = default;
};

using WhatsNewBlock = std::variant<WhatsNewParagraph, WhatsNewBulletList>;

struct WhatsNewPage {
    QString title;
    QList<WhatsNewBlock> blocks;
    bool operator==(const WhatsNewPage&) const = default;
};

// The release notes of the running version, shown once per version. Notes are Markdown files
// ":/whats_new/<version>.md" in a small subset ("## " titles, paragraphs, "- " or "* "
// bullets) whose texts may be catalogue placeholders "{{ key }}".
class WhatsNewService {
  public:
    explicit WhatsNewService(SettingsStore& settings, QString currentVersion = QString());

    // Empty when the running version's notes were shown or it has none (recorded at once then).
    QCoro::Task<QList<WhatsNewPage>> pagesToShow();
    QCoro::Task<> markShown(QString version = QString());
    QList<WhatsNewPage> loadForVersion(const QString& version) const;
    static QList<WhatsNewPage> parseMarkdown(const QString& text);

    QString currentVersion() const { return m_version; }
    // Test seam: where the notes are read from; the application uses ":/whats_new".
    void setAssetFolder(QString folder) { m_folder = std::move(folder); }

  private:
    SettingsStore& m_settings;
    QString m_version;
    QString m_folder = QStringLiteral(":/whats_new");
};

// Every placeholder replaced by its catalogue text, or by the bare key when there is none.
QString localizeWhatsNewText(const AppLocalizations& catalogue, const QString& text);

} // namespace quorvan
