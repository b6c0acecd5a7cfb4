#pragma once

#include <QByteArray>

namespace quorvan::test {

// JSON nested `levels` deep around `inner`, as an attacker or a broken peer would send it: 100,000
// levels of arrays take about 200 KB and exhaust the stack of any reader that recurses per level.
inline QByteArray deepJson(int levels = 100000, const QByteArray& inner = "1")
{
    return QByteArray(levels, '[') + inner + QByteArray(levels, ']');
}

} // namespace quorvan::test
