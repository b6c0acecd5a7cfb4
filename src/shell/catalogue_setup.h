#pragma once

#include <QString>

namespace quorvan {

// Makes the catalogue of a language (English for an unsupported code) the current one, sets the
// interface language and the layout direction.
void useCatalogue(const QString& languageCode);

} // namespace quorvan
