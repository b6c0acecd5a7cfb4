/*
 * Builds a percent-encoded mailto link and hands it to the given opener or, without one, to the
 * desktop's default handler. An empty address gives an empty link, which sendInvite reports as
 * false.
 */
#include "services/sharing/invite_service.h"

#include "foundation/l10n/app_localizations.h"
#include "services/app/app_links.h"

#include <QDesktopServices>

namespace quorvan::sharing {

QByteArray InviteService::encodeComponent(const QString& text)
{
    return text.toUtf8().toPercentEncoding(QByteArrayLiteral("!*'()"));
}

QUrl InviteService::inviteLink(const QString& email, const QString& subject, const QString& body)
{
    // The parts are encoded before joining, so an & in the body cannot start a new field: "a&b c"
    // becomes "a%26b%20c".
    const QByteArray link = QByteArrayLiteral("mailto:") + encodeComponent(email) +
                            QByteArrayLiteral("?subject=") + encodeComponent(subject) +
                            QByteArrayLiteral("&body=") + encodeComponent(body);
    // The bytes are already encoded; fromEncoded keeps them from being encoded twice.
    return QUrl::fromEncoded(link, QUrl::StrictMode);
}

QUrl InviteService::inviteLink(const QString& email, const AppLocalizations& l10n)
{
    if (email.isEmpty()) {
        return {};
    }
    return inviteLink(email, l10n.text("inviteSubject"),
                      l10n.text("inviteBody") + QString::fromLatin1(app_links::kWebsite));
}

bool InviteService::sendInvite(const QString& email, const AppLocalizations& l10n, const LinkOpener& opener)
{
    const QUrl link = inviteLink(email, l10n);
    if (link.isEmpty()) {
        return false;
    }
    try {
        return opener ? opener(link) : QDesktopServices::openUrl(link);
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace quorvan::sharing
