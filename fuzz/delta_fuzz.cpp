#include "foundation/utils/quill_utils.h"
#include "fuzz_target.h"

using namespace quorvan;

// Rich-text notes as Quill Delta JSON.
QUORVAN_FUZZ_TARGET(delta)
{
    const QString text = QString::fromUtf8(fuzz::bytesOf(data, size));
    QuillUtils::quillDeltaToPlainText(text);
    return 0;
}
