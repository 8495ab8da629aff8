#include "server/names.h"

#include <stdexcept>

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uspoof.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace {

// Longer texts are refused before they are read: 20 characters, each decomposed as far as
// they go with marks on, and spaces around them fit many times over.
constexpr std::size_t MAX_BYTES = 1024;

// Fills out by call(buffer, capacity, status), an ICU function that answers the length it
// needs when the buffer is too small; false when it fails otherwise.
template <typename Call>
bool icu_string(std::u16string* out, Call call)
{
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = call(out->data(), static_cast<std::int32_t>(out->size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out->resize(static_cast<std::size_t>(length));
        status = U_ZERO_ERROR;
        length = call(out->data(), length, &status);
    }
    if (U_FAILURE(status))
        return false;
    out->resize(static_cast<std::size_t>(length));
    return true;
}

std::u16string folded(const std::u16string& text)
{
    std::u16string out(text.size() + 8, u'\0');
    if (!icu_string(&out, [&](UChar* to, std::int32_t room, UErrorCode* status) {
            return u_strFoldCase(to, room, text.data(), static_cast<std::int32_t>(text.size()),
                                 U_FOLD_CASE_DEFAULT, status);
        }))
        throw std::runtime_error("cannot case-fold a name");
    return out;
}

// One checker for every thread: ICU makes its skeletons through a const one safely.
const USpoofChecker& spoof_checker()
{
    static const USpoofChecker* const checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        USpoofChecker* opened = uspoof_open(&status);
        return U_FAILURE(status) ? nullptr : opened;
    }();
    if (checker == nullptr)
        throw std::runtime_error("ICU's table of confusable characters cannot be read");
    return *checker;
}

std::u16string skeleton(const std::u16string& text)
{
    std::u16string out(text.size() * 2 + 8, u'\0');
    if (!icu_string(&out, [&](UChar* to, std::int32_t room, UErrorCode* status) {
            return uspoof_getSkeleton(&spoof_checker(), 0, text.data(),
                                      static_cast<std::int32_t>(text.size()), to, room, status);
        }))
        throw std::runtime_error("cannot make a name's skeleton");
    return out;
}

std::string utf8_of(const std::u16string& text)
{
    std::string out(text.size() * 3, '\0');
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = 0;
    u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &length, text.data(),
                static_cast<std::int32_t>(text.size()), &status);
    if (U_FAILURE(status))
        throw std::runtime_error("cannot write a name in UTF-8");
    out.resize(static_cast<std::size_t>(length));
    return out;
}

bool is_letter(UChar32 c)
{
    switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
        return true;
    default:
        return false;
    }
}

bool is_mark(UChar32 c)
{
    const std::int8_t type = u_charType(c);
    return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK
           || type == U_ENCLOSING_MARK;
}

} // namespace

std::optional<Name> read_name(std::string_view utf8)
{
    if (utf8.empty() || utf8.size() > MAX_BYTES)
        return std::nullopt;
    // UTF-16 never needs more units than UTF-8 has bytes.
    std::u16string text(utf8.size(), u'\0');
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = 0;
    u_strFromUTF8(text.data(), static_cast<std::int32_t>(text.size()), &length, utf8.data(),
                  static_cast<std::int32_t>(utf8.size()), &status);
    if (U_FAILURE(status))
        return std::nullopt;
    text.resize(static_cast<std::size_t>(length));

    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status))
        throw std::runtime_error("ICU's normalisation data cannot be read");
    std::u16string composed(text.size() + 8, u'\0');
    if (!icu_string(&composed, [&](UChar* to, std::int32_t room, UErrorCode* status) {
            return unorm2_normalize(nfc, text.data(), static_cast<std::int32_t>(text.size()), to,
                                    room, status);
        }))
        return std::nullopt;

    // The name as shown: spaces at the ends dropped, a run of them made one, and every other
    // character one a board can show and tell apart.
    std::u16string shown;
    int characters = 0;
    bool space_waits = false;
    bool after_letter = false; // a combining mark may follow here
    for (std::int32_t at = 0; at < static_cast<std::int32_t>(composed.size());) {
        UChar32 c;
        U16_NEXT(composed.data(), at, static_cast<std::int32_t>(composed.size()), c);
        if (c == u' ') {
            space_waits = !shown.empty();
            after_letter = false;
            continue;
        }
        // Default-ignorable characters show nothing, though some (the Hangul fillers) are
        // letters.
        if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
            return std::nullopt;
        if (is_letter(c)) {
            after_letter = true;
        } else if (is_mark(c)) {
            if (!after_letter)
                return std::nullopt;
        } else if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER || c == u'-' || c == u'_'
                   || c == u'.') {
            after_letter = false;
        } else {
            return std::nullopt;
        }
        if (space_waits) {
            shown += u' ';
            ++characters;
            space_waits = false;
        }
        UChar units[2];
        std::int32_t size = 0;
        U16_APPEND_UNSAFE(units, size, c);
        shown.append(units, static_cast<std::size_t>(size));
        if (++characters > MAX_NAME_CHARACTERS)
            return std::nullopt;
    }
    if (shown.empty())
        return std::nullopt;
    // Folded before the skeleton, whose table maps lower case letters, and after it, where
    // the table answers some in upper case ("0" becomes "O").
    return Name{utf8_of(shown), utf8_of(folded(skeleton(folded(shown))))};
}
