#include "widgets/fonts/ui_text.h"

namespace quorvan {

namespace {

QString& languageSlot()
{
    static QString language = QStringLiteral("en");
    return language;
}

} // namespace

QString uiLanguage()
{
    return languageSlot();
}

void setUiLanguage(const QString& languageCode)
{
    languageSlot() = languageCode.isEmpty() ? QStringLiteral("en") : languageCode;
}

} // namespace quorvan
