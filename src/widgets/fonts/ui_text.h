#pragma once

#include <QString>
#include <Qt>

class QPainter;
class QRect;

class QFontMetrics;

namespace quorvan {

// The interface language as a bare code ("en", "hi", "ur"); read by the formatting helpers and
// the font rules. Set together with the catalogue (texts themselves come from
// AppLocalizations by l10n::key).
QString uiLanguage();
void setUiLanguage(const QString& languageCode);

// The base direction a paragraph of text is laid out in under an interface of the given
// direction. Qt lays plain text out in the direction of its first letter, so an Urdu sentence
// that opens with a Latin name ("OTP ...", "Quorvan ...") would read left to right and stand at
// the wrong edge. A text that holds a letter of a right-to-left script follows a right-to-left
// interface; any other text (a name, an address, a number, every text of a left-to-right
// interface) keeps the direction of its first letter.
Qt::LayoutDirection paragraphDirection(QStringView text, Qt::LayoutDirection interfaceDirection);

// `text` for a place that lays it out by its first letter and takes no direction from outside (a
// field's placeholder): with a right-to-left mark in front where paragraphDirection gives right
// to left and the first letter does not. Only for showing a text of the interface: the catalogue
// holds no such mark, and text the user typed, copies or that is stored never gets one.
QString shownInDirection(const QString& text, Qt::LayoutDirection interfaceDirection);

// `text` cut to `width` with an ellipsis at the end of the text's own reading, for a painter that
// lays it out in the interface's direction. An ellipsis is a neutral mark and takes the direction
// of the paragraph around it, so a Latin name cut in a right-to-left row showed it at the name's
// left, an Urdu name cut in a left-to-right row at its right. A mark of the text's own direction
// behind the ellipsis keeps it where the text ends; a text that fits comes back as it is.
QString elidedInOwnDirection(const QFontMetrics& metrics, const QString& text, int width,
                             Qt::LayoutDirection interfaceDirection);

// Draws one line of `text` laid out by its own first strong letter, placed in `rect` by `flags`
// as the painter's direction places it: a painter lays a text out in its own direction, so a
// Latin name in a right-to-left row read ".Mail, Inc" for "Mail, Inc.".
void drawInOwnDirection(QPainter& painter, const QRect& rect, int flags, const QString& text);

} // namespace quorvan
