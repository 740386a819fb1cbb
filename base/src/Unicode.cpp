/*
 * Normalizes, compares, counts and cuts UTF-8 text through ICU. Comparison brings both sides to
 * NFC and then works on plain bytes, while counting and cutting share one walk over grapheme
 * boundaries that reports byte offsets into the caller's text. The walk uses a break iterator kept
 * per thread, which holds the current text and position, so a visitor must not start a second
 * walk. ICU failures come out as an Error with the code unicode_failed.
 */
#include "base/Unicode.h"

#include "base/Error.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace base::unicode {

namespace {

const icu::Normalizer2& nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !normalizer)
        throw Error("unicode_failed", "Unicode normalization is not available.");
    return *normalizer;
}

// ICU puts U+FFFD in place of ill-formed bytes here, so nfc returns text for broken input instead
// of failing.
icu::UnicodeString fromUtf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// Grapheme iterators are costly to create; each thread keeps one.
icu::BreakIterator& graphemeIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !made)
            throw Error("unicode_failed", "Unicode text segmentation is not available.");
        return made;
    }();
    return *iterator;
}

// Walks cluster boundaries over UTF-8 directly (UText), so byte offsets come back unchanged.
template <typename Visit>
void forEachBoundary(std::string_view text, Visit visit) {
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status))
        throw Error("unicode_failed", "Unicode text segmentation failed.");
    icu::BreakIterator& iterator = graphemeIterator();
    // Setting the text also puts the iterator back at its start, so the first next() gives the end
    // of the first cluster and offset 0 is not visited.
    iterator.setText(utext, status);
    if (U_FAILURE(status)) {
        utext_close(utext);
        throw Error("unicode_failed", "Unicode text segmentation failed.");
    }
    // For the bytes 65 CC 81 78 (e, a combining acute accent, x) the visitor gets 3 and then 4.
    for (int32_t boundary = iterator.next(); boundary != icu::BreakIterator::DONE; boundary = iterator.next()) {
        if (!visit(static_cast<std::size_t>(boundary)))
            break;
    }
    utext_close(utext);
}

} // namespace

std::string nfc(std::string_view text) {
    const icu::Normalizer2& normalizer = nfcNormalizer();
    UErrorCode status = U_ZERO_ERROR;
    if (isValidUtf8(text) &&
        normalizer.isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), status) &&
        U_SUCCESS(status))
        return std::string(text);
    // The check above may have left a failure in status, and ICU calls do nothing when handed one.
    status = U_ZERO_ERROR;
    const icu::UnicodeString normalized = normalizer.normalize(fromUtf8(text), status);
    if (U_FAILURE(status))
        throw Error("unicode_failed", "Unicode normalization failed.");
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b)
        return true;
    // C3 A9 and 65 CC 81 both spell an e with an acute accent, and both normalize to C3 A9.
    return nfc(a) == nfc(b);
}

int canonicalCompare(std::string_view a, std::string_view b) {
    // UTF-8 byte order equals scalar-value order for well-formed text.
    const int order = nfc(a).compare(nfc(b));
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

std::size_t graphemeCount(std::string_view text) {
    if (text.empty())
        return 0;
    std::size_t count = 0;
    forEachBoundary(text, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

// The result is a view into the caller's storage and lives no longer than it. With the bytes 65 CC
// 81 78 and a limit of 1, the first boundary is 3, so the three bytes of the accented e come back.
std::string_view prefixGraphemes(std::string_view text, std::size_t maxClusters) {
    if (maxClusters == 0)
        return text.substr(0, 0);
    // Every cluster is at least one byte long, so a short enough text is whole.
    if (text.size() <= maxClusters)
        return text;
    std::size_t end = text.size();
    std::size_t seen = 0;
    forEachBoundary(text, [&](std::size_t boundary) {
        if (++seen == maxClusters) {
            end = boundary;
            return false;
        }
        return true;
    });
    return text.substr(0, end);
}

bool isValidUtf8(std::string_view text) {
    int32_t i = 0;
    const auto length = static_cast<int32_t>(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    while (i < length) {
        UChar32 c;
        // U8_NEXT moves i past what it read and sets c negative for an ill-formed sequence,
        // including one cut off by the end.
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

} // namespace base::unicode
