#pragma once

#include <QString>

namespace quorvan {

// The one digit table of the interface: `text` with its ASCII digits written in the digits of the
// language of `localeName` ("ur", "hi_IN"), so that every date, time, count and size of one
// language reads in one digit system. Languages without digits of their own (Tamil, as it is
// written today, and the European ones) keep the text as it is.
QString nativeDigits(const QString& text, const QString& localeName);

// The way back: decimal digits of any script ("۲", "२") written as ASCII digits, so that what a user
// types in the language's digits reads as the number it is.
QString asciiDigits(const QString& text);

} // namespace quorvan
