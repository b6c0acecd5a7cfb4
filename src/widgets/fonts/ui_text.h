#pragma once

#include <QString>

namespace quorvan {

// The interface language as a bare code ("en", "hi", "ur"); read by the formatting helpers and
// the font rules. Set together with the catalogue (texts themselves come from
// AppLocalizations by l10n::key).
QString uiLanguage();
void setUiLanguage(const QString& languageCode);

} // namespace quorvan
