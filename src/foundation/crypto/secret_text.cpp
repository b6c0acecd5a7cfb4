/*
 * Overwrites a string's UTF-16 units in place before emptying it, but only when unshared, because
 * data() would otherwise detach and overwrite a copy.
 */
#include "foundation/crypto/secret_text.h"

#include <openssl/crypto.h>

namespace quorvan {

void secureWipe(QString& text)
{
    if (!text.isEmpty() && !text.isDetached()) {
        text = QString();
        return;
    }
    if (!text.isEmpty()) {
        OPENSSL_cleanse(text.data(), std::size_t(text.size()) * sizeof(QChar));
    }
    text.clear();
}

void secureWipe(std::optional<QString>& text)
{
    if (text) {
        secureWipe(*text);
        text.reset();
    }
}

} // namespace quorvan
