/*
 * Parses JSON under limits, in two stages. A scan without recursion first refuses text that is too
 * long, too deeply nested or holds a NUL; then the library's event parser drives a builder that
 * counts members and elements and refuses repeated names. An event that returns false stops the
 * parser, and the builder keeps the reason. Either refusal reaches the caller as a discarded
 * value.
 */
#include "foundation/utils/json_input.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvan {

namespace {

// Builds the value from the parser's events, as the library's own builder does, but counts the
// members and elements against the limit and fills an object by appending. The library's
// `ordered_json` looks for each new member among those already there (quadratic in a wide object);
// here each object's names are compared once, sorted, when it closes.
template <class Json> class LimitedBuilder {
  public:
    using string_t = typename Json::string_t;
    using object_t = typename Json::object_t;
    using array_t = typename Json::array_t;

    explicit LimitedBuilder(std::size_t maxItems) : m_itemsLeft(maxItems) {}

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool value) { return place(Json(value)); }
    bool number_integer(typename Json::number_integer_t value) { return place(Json(value)); }
    bool number_unsigned(typename Json::number_unsigned_t value) { return place(Json(value)); }
    bool number_float(typename Json::number_float_t value, const string_t&) { return place(Json(value)); }
    bool string(string_t& value) { return place(Json(std::move(value))); }
    bool binary(typename Json::binary_t& value) { return place(Json::binary(std::move(value))); }

    bool start_object(std::size_t)
    {
        if (!place(Json(Json::value_t::object))) {
            return false;
        }
        // The new container was just placed, so m_last points at it where it lies in the tree;
        // later events fill it there.
        m_open.push_back(m_last);
        return true;
    }

    bool key(string_t& name)
    {
        // A member is counted at its name and an element at its placing, the root not at all:
        // {"a":[1,2]} takes three items.
        if (!takeItem()) {
            return false;
        }
        auto* members = m_open.back()->template get_ptr<object_t*>();
        if constexpr (kOrdered) {
            // Names given twice are found when the object closes.
            static_cast<typename object_t::Container&>(*members).emplace_back(std::move(name), Json());
            // The value comes with the next event. This pointer holds until then, as the object
            // gains no further member before its value is placed.
            m_member = &members->back().second;
        } else {
            // A sorted map finds a repeated name while inserting, so it is refused here without
            // waiting for the end of the object.
            const auto [at, added] = members->emplace(std::move(name), Json());
            if (!added) {
                m_failure = kTwice;
                return false;
            }
            m_member = &at->second;
        }
        return true;
    }

    bool end_object()
    {
        if constexpr (kOrdered) {
            const auto* members = m_open.back()->template get_ptr<const object_t*>();
            // Sorting pointers brings equal names side by side and leaves the members in the order
            // of the text. Names b, a, b sort to a, b, b, and the neighbouring pair is refused.
            std::vector<const string_t*> names;
            names.reserve(members->size());
            for (const auto& member : *members) {
                names.push_back(&member.first);
            }
            std::sort(names.begin(), names.end(), [](const auto* a, const auto* b) { return *a < *b; });
            if (std::adjacent_find(names.begin(), names.end(),
                                   [](const auto* a, const auto* b) { return *a == *b; }) != names.end()) {
                m_failure = kTwice;
                return false;
            }
        }
        m_open.pop_back();
        return true;
    }

    bool start_array(std::size_t)
    {
        if (!place(Json(Json::value_t::array))) {
            return false;
        }
        m_open.push_back(m_last);
        return true;
    }

    bool end_array()
    {
        m_open.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e)
    {
        m_failure = e.what();
        return false;
    }

    Json take() { return std::move(m_root); }
    // Why the text was refused.
    const std::string& failure() const { return m_failure; }

  private:
    // True for an object type other than the default map of nlohmann::json; the builder then
    // treats it as a sequence of pairs that can be appended to.
    static constexpr bool kOrdered = !std::is_same_v<object_t, typename nlohmann::json::object_t>;
    static constexpr const char* kTwice = "an object names a member twice";

    bool takeItem()
    {
        if (m_itemsLeft == 0) {
            m_failure = "more members and elements than allowed";
            return false;
        }
        --m_itemsLeft;
        return true;
    }

    // Puts a value where the text has it: the root, the next element of the open array, or the
    // member whose name came last.
    bool place(Json value)
    {
        if (m_open.empty()) {
            m_root = std::move(value);
            m_last = &m_root;
            return true;
        }
        Json* container = m_open.back();
        if (container->is_array()) {
            // Checked before the element is added, so an array cannot grow past the limit.
            if (!takeItem()) {
                return false;
            }
            auto* elements = container->template get_ptr<array_t*>();
            elements->push_back(std::move(value));
            m_last = &elements->back();
            return true;
        }
        *m_member = std::move(value);
        // No item is taken here, since the member's name already paid for it.
        m_last = m_member;
        return true;
    }

    std::size_t m_itemsLeft;
    Json m_root;
    // The containers still open, outermost first. The pointers stay good although arrays move
    // their elements when they grow: a container gains a new element only after the child open
    // inside it has closed and left this list. In [[1],[2]] the first inner array is popped before
    // the second is added.
    std::vector<Json*> m_open;
    Json* m_member = nullptr;
    Json* m_last = nullptr;
    std::string m_failure;
};

} // namespace

bool jsonNestingWithin(std::string_view text, int limit)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    // Brackets inside strings do not count, so strings are tracked along with their escapes: in
    // "a\"[" the escaped quote does not end the string and the bracket is skipped. Going byte by
    // byte is enough for UTF-8, whose multi-byte characters contain no ASCII bytes.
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
            // The limit itself is still allowed: with a limit of 2, [[1]] passes and [[[ is
            // refused at its third bracket.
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
    // The length is compared first, so text over the limit is refused without being scanned.
    return text.size() <= maxBytes && text.find('\0') == std::string_view::npos && jsonNestingWithin(text);
}

template <class Json> Json parseJsonInput(std::string_view text, JsonLimits limits, std::string* failure)
{
    // This must come before the parser, which would take a NUL for the end of the input. The
    // nesting limit applied is the default one, as JsonLimits carries none.
    if (!jsonInputReadable(text, limits.maxBytes)) {
        if (failure) {
            *failure = "too long, too deeply nested or holds a NUL byte";
        }
        return Json(Json::value_t::discarded);
    }
    LimitedBuilder<Json> builder(limits.maxItems);
    // The parser is strict by default, so anything but whitespace after the value is an error too.
    // A half-built tree stays in the builder and is dropped with it.
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
        if (failure) {
            *failure = builder.failure();
        }
        return Json(Json::value_t::discarded);
    }
    return builder.take();
}

// The template's body is in this source file, so each JSON type that callers use needs an
// instantiation here and its extern declaration in the header; another type would fail to link.
template nlohmann::json parseJsonInput<nlohmann::json>(std::string_view, JsonLimits, std::string*);
template nlohmann::ordered_json parseJsonInput<nlohmann::ordered_json>(std::string_view, JsonLimits,
                                                                       std::string*);

} // namespace quorvan
