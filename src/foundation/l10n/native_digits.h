#pragma once

#include <QString>

namespace quorvan {

// The one digit table of the interface: `text` with its ASCII digits written in the digits of the
// language of `localeName` ("ur", "hi_IN"), so that every date, time, count and size of one
// language reads in one digit system. Languages without digits of their own (Tamil, as it is
// written today, and the European ones) keep the text as it is.
QString nativeDigits(const QString& text, const QString& localeName);

} // namespace quorvan
