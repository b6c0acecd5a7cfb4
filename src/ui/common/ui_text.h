#pragma once

#include <QString>
#include <QVariantList>

#include <functional>

namespace quorvan {

// Every text the interface shows comes from the message catalogue by key. Views call
// only these two functions; the catalogue is plugged in once at start-up.
QString uiText(const QString& key);
QString uiText(const QString& key, const QVariantList& args);

using UiTextLookup = std::function<QString(const QString& key, const QVariantList& args)>;

// Replaces the lookup behind uiText. An empty function restores the default, which
// answers the key itself (so a missing catalogue shows keys, never blanks).
void setUiTextLookup(UiTextLookup lookup);

// The interface language as a bare code ("en", "hi", "ur"); read by the formatting
// helpers and the font rules. Set together with the catalogue.
QString uiLanguage();
void setUiLanguage(const QString& languageCode);

} // namespace quorvan
