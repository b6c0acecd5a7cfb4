#include "foundation/utils/json_input.h"

namespace quorvan {

bool jsonNestingWithin(std::string_view text, int limit)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > limit) {
                return false;
            }
            break;
        case ']':
        case '}':
            // Unbalanced closers are bad syntax; the parser refuses them.
            depth = depth > 0 ? depth - 1 : 0;
            break;
        default:
            break;
        }
    }
    return true;
}

bool jsonInputReadable(std::string_view text, std::size_t maxBytes)
{
    return text.size() <= maxBytes && text.find('\0') == std::string_view::npos && jsonNestingWithin(text);
}

} // namespace quorvan
