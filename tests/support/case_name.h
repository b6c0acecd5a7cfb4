#pragma once

// Readable names for the cases of parameterised tests, so CTest lists "Table/Parse/empty_text"
// instead of "Table/Parse/3" or a dump of the parameter's bytes.
//
//   INSTANTIATE_TEST_SUITE_P(Table, Parse, ::testing::Values(...),
//                            [](const auto& info) { return test::caseName(info.param.input); });

#include <QString>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorvan::test {

// Letters and digits stay; every other run of characters becomes one '_'. GoogleTest accepts
// nothing else in a name, and refuses an empty one, which becomes "empty".
inline std::string caseName(std::string_view text)
{
    std::string out;
    if (text.size() > 1 && text[0] == '-' && text[1] >= '0' && text[1] <= '9') {
        out = "minus";
    }
    bool gap = false;
    for (const char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!keep) {
            gap = !out.empty();
            continue;
        }
        if (gap) {
            out += '_';
            gap = false;
        }
        out += c;
    }
    return out.empty() ? std::string("empty") : out;
}

inline std::string caseName(const QString& text)
{
    return caseName(text.toStdString());
}

inline std::string caseName(const char* text)
{
    return caseName(std::string_view(text));
}

inline std::string caseName(bool value)
{
    return value ? "true" : "false";
}

// Numbers as they print; a minus sign reads "minus".
template <typename T>
requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) std::string
    caseName(T value)
{
    return caseName(std::string_view(std::to_string(value)));
}

template <typename T> std::string caseName(const std::optional<T>& value)
{
    return value ? caseName(*value) : std::string("none");
}

// Several parts joined with '_', each made readable as above; numbers given as they print.
template <typename... Parts> std::string caseName(const Parts&... parts) requires(sizeof...(Parts) > 1)
{
    std::string out;
    ((out += (out.empty() ? "" : "_") + caseName(parts)), ...);
    return out;
}

} // namespace quorvan::test
