#pragma once

#include <QString>
#include <QUrl>

#include <functional>

namespace quorvan {
class AppLocalizations;
}

namespace quorvan::sharing {

// Invites a person who does not use the application yet: opens the mail program with a prepared
// message. Nothing is sent or stored by the application itself.
class InviteService {
  public:
    // Hands a link to the system; false when nothing could open it.
    using LinkOpener = std::function<bool(const QUrl&)>;

    // "mailto:" + address + subject + body, each percent-encoded as a URI component.
    static QUrl inviteLink(const QString& email, const QString& subject, const QString& body);
    // The link in the interface language; an empty address gives an empty link.
    static QUrl inviteLink(const QString& email, const AppLocalizations& l10n);
    // Opens the link; false when the address is empty or no mail program took it (the caller
    // then shows "Could not launch email client" while its screen is still shown).
    static bool sendInvite(const QString& email, const AppLocalizations& l10n, const LinkOpener& opener = {});
    // RFC 3986 encoding of a URI component: only letters, digits and -_.!~*'() stay as they are.
    static QByteArray encodeComponent(const QString& text);
};

} // namespace quorvan::sharing
