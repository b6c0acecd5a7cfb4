#pragma once

#include <QString>

namespace quorvan {

// Menus and buttons read "&" as the mark of a keyboard mnemonic ("Tasks &Events" shows an
// underlined E and no "&"). Texts of the catalogue and outside texts are shown as written:
// every "&" is doubled before it reaches a menu entry or a button.
inline QString literalMnemonic(QString text)
{
    return text.replace(QLatin1Char('&'), QLatin1String("&&"));
}

} // namespace quorvan
